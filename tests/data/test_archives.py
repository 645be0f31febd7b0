"""Dataset archive files: npz and HDF5 round trips, refusals and atomic replacement."""

import logging
import os

import h5py
import numpy as np
import pytest

from tarnvale.data.loaders import Dataset


def _dataset(**extra):
    rng = np.random.default_rng(3)
    return Dataset("d", rng.normal(size=(8, 3)), np.arange(8) % 2, x_test=rng.normal(size=(2, 3)),
                   y_test=np.array([1, 0]), metadata={"rate": 0.5, "label": "abc", "sizes": [1, 2]}, **extra)


def _tree(folder):
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}


@pytest.mark.parametrize("fmt, filename", [("npz", "d.npz"), ("hdf5", "d.h5"), ("hdf5", "d.hdf5")])
def test_round_trip(tmp_path, fmt, filename, caplog):
    original = _dataset()
    path = str(tmp_path / filename)
    with caplog.at_level(logging.INFO, logger="tarnvale.data.loaders"):
        original.save(path, fmt)
    assert caplog.messages == [f"Saved dataset to {path}"]
    loaded = Dataset.load(path)
    assert loaded.name == "d" and loaded.x_val is None and loaded.y_val is None
    for entry in ("x_train", "y_train", "x_test", "y_test"):
        assert np.array_equal(getattr(loaded, entry), getattr(original, entry))
    if fmt == "npz":
        assert loaded.metadata == {}
        assert sorted(np.load(path).files) == ["x_test", "x_train", "y_test", "y_train"]
    else:
        assert loaded.metadata["rate"] == 0.5 and loaded.metadata["label"] == "abc"
        assert np.array_equal(loaded.metadata["sizes"], [1, 2])
        with h5py.File(path, "r") as handle:
            assert list(handle) == ["x_test", "x_train", "y_test", "y_train"]
            assert handle["x_train"].compression == "gzip"
    assert os.listdir(tmp_path) == [filename]


def test_training_only_and_subclass(tmp_path):
    class Mine(Dataset):
        pass

    for fmt, name in (("npz", "t.npz"), ("hdf5", "t.h5")):
        Dataset("t", np.zeros((3, 1)), np.zeros(3)).save(str(tmp_path / name), fmt)
        loaded = Mine.load(str(tmp_path / name))
        assert type(loaded) is Mine and loaded.x_val is None and loaded.x_test is None and loaded.y_test is None


def test_extension_rules(tmp_path):
    data = _dataset()
    data.save(str(tmp_path / "d.h5"))
    assert sorted(os.listdir(tmp_path)) == ["d.h5.npz"]
    assert Dataset.load(str(tmp_path / "d.h5.npz")).name == "d.h5"
    data.save(str(tmp_path / "data.tar.npz"))
    assert Dataset.load(str(tmp_path / "data.tar.npz")).name == "data.tar"
    data.save(str(tmp_path / "h.npz"), "hdf5")
    # Read as an npz archive by its name, and refused, never unpickled.
    with pytest.raises(ValueError, match="pickled"):
        Dataset.load(str(tmp_path / "h.npz"))
    for bad, text in (("D.NPZ", "Unsupported file format: .NPZ"), ("noext", "Unsupported file format: "),
                      (".npz", "Unsupported file format: ")):
        with pytest.raises(ValueError) as info:
            Dataset.load(str(tmp_path / bad))
        assert str(info.value) == text
    for fmt in ("h5", "NPZ", "HDF5"):
        with pytest.raises(ValueError) as info:
            data.save(str(tmp_path / "x"), fmt)
        assert str(info.value) == f"Unsupported format: {fmt}. Use 'npz' or 'hdf5'"
    with pytest.raises(TypeError, match="'path'"):
        data.save(tmp_path / "p.npz")
    with pytest.raises(TypeError, match="'path'"):
        Dataset.load(tmp_path / "p.npz")


@pytest.mark.parametrize("fmt, kwargs, entry", [
    ("npz", dict(x_val=np.zeros((2, 3))), "y_val"),
    ("hdf5", dict(x_val=np.zeros((2, 3))), "y_val"),
    ("npz", dict(x_val=np.array([{"a": 1}, None], dtype=object), y_val=np.zeros(2)), "x_val"),
])
def test_unloadable_entries_refused_before_writing(tmp_path, fmt, kwargs, entry):
    path = str(tmp_path / ("d.npz" if fmt == "npz" else "d.h5"))
    _dataset().save(path, fmt)
    before = _tree(tmp_path)
    with pytest.raises(ValueError, match=f"'{entry}'"):
        _dataset(**kwargs).save(path, fmt)
    assert _tree(tmp_path) == before


def test_failed_hdf5_write_leaves_existing_file(tmp_path):
    path = str(tmp_path / "d.h5")
    _dataset().save(path, "hdf5")
    before = _tree(tmp_path)
    broken = _dataset()
    broken.metadata["bad"] = None
    with pytest.raises(TypeError):
        broken.save(path, "hdf5")
    assert _tree(tmp_path) == before
    assert Dataset.load(path).metadata["label"] == "abc"


def test_hdf5_save_replaces_whole_content(tmp_path):
    path = str(tmp_path / "d.h5")
    _dataset(x_val=np.zeros((1, 3)), y_val=np.zeros(1)).save(path, "hdf5")
    Dataset("d", np.zeros((2, 1)), np.zeros(2)).save(path, "hdf5")
    with h5py.File(path, "r") as handle:
        assert list(handle) == ["x_train", "y_train"] and len(handle.attrs) == 0


def test_missing_required_entry(tmp_path):
    np.savez(tmp_path / "bad.npz", x_train=np.zeros(2))
    with pytest.raises(KeyError):
        Dataset.load(str(tmp_path / "bad.npz"))
