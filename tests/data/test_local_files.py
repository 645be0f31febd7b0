"""The local-files adapter end to end through `DatasetLoader.load`."""

import logging
import os

import h5py
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from PIL import Image

from tarnvale.data.loaders import Dataset, DatasetConfig, DatasetLoader, DatasetSource, LocalFilesSourceAdapter

SPLIT = {"train": 0.6, "val": 0.2, "test": 0.2}


def _load(params, split=None):
    return DatasetLoader.load(DatasetConfig("local", DatasetSource.LOCAL_FILES, params, split_config=split))


def _cause(params, split=None):
    with pytest.raises(RuntimeError) as info:
        _load(params, split)
    return info.value.__cause__


def _assert_split_of(dataset, x, y):
    expected = LocalFilesSourceAdapter()._apply_split_config(x, y, SPLIT)
    for got, want in zip([dataset.x_train, dataset.y_train, dataset.x_val, dataset.y_val, dataset.x_test,
                          dataset.y_test], expected):
        assert np.array_equal(got, want)


@pytest.mark.parametrize("params, message", [
    ({}, "LocalFilesSourceAdapter requires 'format' in source_params. Supported formats: "
         "['numpy', 'csv', 'images', 'hdf5', 'parquet']"),
    ({"format": "NumPy"}, "Unsupported format: NumPy. Supported formats: ['numpy', 'csv', 'images', 'hdf5', 'parquet']"),
    ({"format": "numpy", "data_file": "", "train_data": "a.npy"},
     "NumPy format requires 'train_data' and 'train_labels' paths, or a single 'data_file' (.npz archive)"),
    ({"format": "csv", "train_file": "a.csv", "label_column": 0},
     "CSV format requires 'train_file' and 'label_column' in source_params"),
    ({"format": "hdf5", "hdf5_file": ""}, "HDF5 format requires 'hdf5_file' in source_params"),
    ({"format": "images", "image_dir": "x"}, "Images format requires 'image_dir' and 'labels_file' in source_params"),
    ({"format": "parquet", "label_column": "y"}, "Parquet format requires 'train_file' and 'label_column' in source_params"),
])
def test_parameter_errors(params, message):
    cause = _cause(params)
    assert type(cause) is ValueError and str(cause) == message


def test_handler_missing_for_extended_format():
    class More(LocalFilesSourceAdapter):
        SUPPORTED_FORMATS = LocalFilesSourceAdapter.SUPPORTED_FORMATS + ["tsv"]

    with pytest.raises(ValueError, match="^Format handler not implemented: tsv$"):
        More().load(DatasetConfig("d", DatasetSource.LOCAL_FILES, {"format": "tsv"}))
    with pytest.raises(TypeError, match="'cache_dir'"):
        More().load(DatasetConfig("d", DatasetSource.LOCAL_FILES, {}), cache_dir=1)


# -- NumPy ---------------------------------------------------------------------------------

@pytest.fixture
def npy(tmp_path):
    rng = np.random.default_rng(0)
    arrays = {"x_train": rng.normal(size=(20, 3)), "y_train": np.arange(20), "x_val": rng.normal(size=(4, 3)),
              "y_val": np.arange(4), "x_test": rng.normal(size=(5, 3)), "y_test": np.arange(5)}
    paths = {}
    for name, array in arrays.items():
        paths[name] = str(tmp_path / f"{name}.npy")
        np.save(paths[name], array)
    return arrays, paths


def test_numpy_pairs(npy):
    arrays, paths = npy
    base = {"format": "numpy", "train_data": paths["x_train"], "train_labels": paths["y_train"]}
    plain = _load(base)
    assert np.array_equal(plain.x_train, arrays["x_train"]) and plain.x_val is None and plain.x_test is None
    assert plain.metadata == {"source": "local_files", "format": "numpy", "train_data": paths["x_train"],
                              "train_labels": paths["y_train"]}
    both = {**base, "val_data": paths["x_val"], "val_labels": paths["y_val"], "test_data": paths["x_test"],
            "test_labels": paths["y_test"]}
    kept = _load(both, SPLIT)
    assert np.array_equal(kept.x_val, arrays["x_val"]) and np.array_equal(kept.y_test, arrays["y_test"])
    recut = _load({**base, "val_data": paths["x_val"], "val_labels": paths["y_val"]}, SPLIT)
    _assert_split_of(recut, arrays["x_train"], arrays["y_train"])
    lone = _load({**base, "val_data": paths["x_val"]})
    assert lone.x_val is None


def test_numpy_errors(npy, tmp_path):
    arrays, paths = npy
    missing = str(tmp_path / "nope.npy")
    cause = _cause({"format": "numpy", "train_data": paths["x_train"], "train_labels": missing})
    assert type(cause) is FileNotFoundError and str(cause) == f"File not found: {missing}"
    cause = _cause({"format": "numpy", "train_data": tmp_path / "x.npy", "train_labels": "y"})
    assert type(cause) is TypeError and "'file_path'" in str(cause)
    np.save(tmp_path / "obj.npy", np.array([{"a": 1}], dtype=object), allow_pickle=True)
    cause = _cause({"format": "numpy", "train_data": str(tmp_path / "obj.npy"), "train_labels": paths["y_train"]})
    assert type(cause) is ValueError and "pickle" in str(cause)


def test_numpy_archive(npy, tmp_path):
    arrays, paths = npy
    archive = str(tmp_path / "all.npz")
    np.savez(archive, x_train=arrays["x_train"], y_train=arrays["y_train"], x_val=arrays["x_val"], extra=np.zeros(1))
    data = _load({"format": "numpy", "data_file": archive, "train_data": "ignored"}, SPLIT)
    assert np.array_equal(data.x_train, arrays["x_train"]) and np.array_equal(data.x_val, arrays["x_val"])
    assert data.y_val is None and data.x_test is None
    assert data.metadata == {"source": "local_files", "format": "numpy_archive", "archive_path": archive}
    np.savez(tmp_path / "bad.npz", x_train=np.zeros(1), labels=np.zeros(1))
    cause = _cause({"format": "numpy", "data_file": str(tmp_path / "bad.npz")})
    assert str(cause) == "Archive must contain 'x_train' and 'y_train'. Found keys: ['x_train', 'labels']"
    cause = _cause({"format": "numpy", "data_file": str(tmp_path / "none.npz")})
    assert type(cause) is FileNotFoundError and str(cause).startswith("Archive file not found: ")


# -- CSV -----------------------------------------------------------------------------------

@pytest.fixture
def csv_files(tmp_path):
    rng = np.random.default_rng(1)
    frames = {}
    for name, n in (("train", 30), ("val", 5), ("test", 6)):
        frame = pd.DataFrame({"a": rng.normal(size=n), "label": rng.integers(0, 3, n), "b": rng.integers(0, 9, n),
                              "c": rng.normal(size=n)})
        frame.to_csv(tmp_path / f"{name}.csv", sep=";", index=False)
        frames[name] = frame
    return frames, {name: str(tmp_path / f"{name}.csv") for name in frames}


def test_csv_end_to_end(csv_files, caplog):
    frames, paths = csv_files
    params = {"format": "csv", "train_file": paths["train"], "label_column": "label", "sep": ";"}
    with caplog.at_level(logging.INFO, logger="tarnvale.data.loaders"):
        data = _load(params)
    assert f"Loading CSV: {paths['train']}" in caplog.messages
    direct = pd.read_csv(paths["train"], sep=";")
    assert np.array_equal(data.x_train, direct[["a", "b", "c"]].to_numpy())
    assert np.array_equal(data.y_train, direct["label"].to_numpy()) and data.x_val is None
    assert data.metadata == {"source": "local_files", "format": "csv", "train_file": paths["train"],
                             "label_column": "label"}
    ordered = _load({**params, "feature_columns": ["c", "label"], "val_file": paths["val"],
                     "test_file": paths["test"]}, SPLIT)
    assert np.array_equal(ordered.x_train, direct[["c", "label"]].to_numpy())
    assert np.array_equal(ordered.x_test, pd.read_csv(paths["test"], sep=";")[["c", "label"]].to_numpy())
    recut = _load({**params, "val_file": paths["val"], "header": 0.0}, SPLIT)
    _assert_split_of(recut, direct[["a", "b", "c"]].to_numpy(), direct["label"].to_numpy())


def test_csv_header_row_and_text(tmp_path):
    (tmp_path / "h.csv").write_text("comment line\nname,label\nalpha,x\nbeta,y\n")
    data = _load({"format": "csv", "train_file": str(tmp_path / "h.csv"), "label_column": "label", "header": 1.0})
    assert data.y_train.dtype == object and list(data.y_train) == ["x", "y"]
    assert data.x_train.shape == (2, 1) and list(data.x_train[:, 0]) == ["alpha", "beta"]


@pytest.mark.parametrize("extra, error, text", [
    ({"header": None}, TypeError, "'header'"),
    ({"feature_columns": ("a",)}, TypeError, "'feature_columns'"),
    ({"label_column": 3}, TypeError, "'label_column'"),
    ({"sep": None}, TypeError, "'sep'"),
    ({"label_column": "nope"}, ValueError,
     "Label column 'nope' not found in CSV. Available columns: ['a', 'label', 'b', 'c']"),
    ({"feature_columns": ["a", "zz"]}, ValueError, "Feature columns not found: {'zz'}"),
])
def test_csv_errors(csv_files, extra, error, text):
    params = {"format": "csv", "train_file": csv_files[1]["train"], "label_column": "label", "sep": ";", **extra}
    cause = _cause(params)
    assert type(cause) is error and text in str(cause)


# -- HDF5 ----------------------------------------------------------------------------------

def test_hdf5_saved_archive_and_custom_keys(tmp_path):
    rng = np.random.default_rng(2)
    saved = Dataset("s", rng.normal(size=(10, 2)), np.arange(10), rng.normal(size=(3, 2)), np.arange(3),
                    rng.normal(size=(4, 2)), np.arange(4), metadata={"source": "mine", "note": "n"})
    path = str(tmp_path / "s.h5")
    saved.save(path, "hdf5")
    data = _load({"format": "hdf5", "hdf5_file": path}, SPLIT)
    assert np.array_equal(data.x_val, saved.x_val) and np.array_equal(data.y_test, saved.y_test)
    assert data.metadata == {"source": "local_files", "note": "n", "format": "hdf5", "hdf5_file": path}

    custom = tmp_path / "c.h5"
    with h5py.File(custom, "w") as handle:
        handle["features"] = rng.normal(size=(10, 2))
        handle["targets"] = np.arange(10)
        handle["x_val"] = np.zeros((2, 2))
        features, targets = handle["features"][()], handle["targets"][()]
    data = _load({"format": "hdf5", "hdf5_file": custom, "train_data_key": "features",
                  "train_labels_key": "targets"})
    assert np.array_equal(data.x_train, features) and data.x_val is None
    assert data.metadata == {"source": "local_files", "format": "hdf5", "hdf5_file": custom}
    recut = _load({"format": "hdf5", "hdf5_file": str(custom), "train_data_key": "features",
                   "train_labels_key": "targets"}, SPLIT)
    _assert_split_of(recut, features, targets)
    cause = _cause({"format": "hdf5", "hdf5_file": str(custom)})
    assert str(cause) == ("Training data keys not found in HDF5 file. Expected: 'x_train', 'y_train'. "
                          "Available keys: ['features', 'targets', 'x_val']")
    cause = _cause({"format": "hdf5", "hdf5_file": str(tmp_path / "none.h5")})
    assert type(cause) is FileNotFoundError and str(cause) == f"HDF5 file not found: {tmp_path / 'none.h5'}"


def _other_file(folder):
    path = str(folder / "other.h5")
    with h5py.File(path, "w") as other:
        other["data"] = np.arange(8)
    return path


def _external_storage(folder, handle):
    secret = folder / "secret.bin"
    secret.write_bytes(np.arange(8, dtype="<i8").tobytes())
    handle.create_dataset("x_train", shape=(8,), dtype="<i8", external=[(str(secret), 0, 64)])


def _virtual(folder, handle):
    layout = h5py.VirtualLayout(shape=(8,), dtype="<i8")
    layout[:] = h5py.VirtualSource(_other_file(folder), "data", shape=(8,))
    handle.create_virtual_dataset("x_train", layout)


def _external_link(folder, handle):
    handle["x_train"] = h5py.ExternalLink(_other_file(folder), "/data")


def _soft_link_through_external_group(folder, handle):
    handle["far"] = h5py.ExternalLink(_other_file(folder), "/")
    handle["x_train"] = h5py.SoftLink("/far/data")


@pytest.mark.parametrize("build", [_external_storage, _virtual, _external_link, _soft_link_through_external_group])
@pytest.mark.parametrize("read", [Dataset.load, lambda path: _load({"format": "hdf5", "hdf5_file": path})])
def test_hdf5_data_from_other_files_refused(tmp_path, build, read):
    path = str(tmp_path / "hostile.h5")
    with h5py.File(path, "w") as handle:
        build(tmp_path, handle)
        handle["y_train"] = np.arange(8)
    with pytest.raises((ValueError, RuntimeError)) as info:
        read(path)
    error = info.value.__cause__ if type(info.value) is RuntimeError else info.value
    assert type(error) is ValueError and "'x_train'" in str(error) and path in str(error)


# -- images --------------------------------------------------------------------------------

@pytest.fixture
def image_dir(tmp_path):
    folder = tmp_path / "img"
    folder.mkdir()
    rng = np.random.default_rng(4)
    pixels = {}
    for index in range(4):
        name = f"p{index}.png"
        pixels[name] = rng.integers(0, 256, size=(6, 8, 3), dtype=np.uint8)
        Image.fromarray(pixels[name]).save(folder / name)
    return folder, pixels


def _labels(tmp_path, rows):
    path = tmp_path / "labels.csv"
    pd.DataFrame(rows, columns=["filename", "label", "extra"]).to_csv(path, index=False)
    return str(path)


def test_images_rgb_gray_and_size(tmp_path, image_dir, caplog):
    folder, pixels = image_dir
    labels = _labels(tmp_path, [("p0.png", "cat", 1), ("missing.png", "dog", 2), ("p2.png", "dog", 3)])
    with caplog.at_level(logging.WARNING, logger="tarnvale.data.loaders"):
        rgb = _load({"format": "images", "image_dir": str(folder), "labels_file": labels})
    assert caplog.messages == [f"Image not found: {os.path.join(str(folder), 'missing.png')}, skipping"]
    assert rgb.x_train.shape == (2, 6, 8, 3) and np.array_equal(rgb.x_train[1], pixels["p2.png"])
    assert list(rgb.y_train) == ["cat", "dog"]
    assert rgb.metadata == {"source": "local_files", "format": "images", "image_dir": str(folder),
                            "labels_file": labels, "image_size": None, "color_mode": "rgb"}
    gray = _load({"format": "images", "image_dir": str(folder), "labels_file": labels, "color_mode": "grayscale",
                  "image_size": (4, 3)})
    with Image.open(folder / "p0.png") as image:
        expected = np.array(image.convert("L").resize((4, 3)))
    assert gray.x_train.shape == (2, 3, 4) and np.array_equal(gray.x_train[0], expected)
    kept = _load({"format": "images", "image_dir": str(folder), "labels_file": labels, "color_mode": "RGB"})
    assert kept.x_train.shape == (2, 6, 8, 3)


def test_images_all_missing_and_split(tmp_path, image_dir):
    folder, _ = image_dir
    none = _load({"format": "images", "image_dir": str(folder),
                  "labels_file": _labels(tmp_path, [("a.png", 0, 0), ("b.png", 1, 0)])})
    assert none.x_train.shape == (0,) and none.y_train.shape == (0,)
    rows = [(f"p{i % 4}.png", i % 2, 0) for i in range(10)]
    data = _load({"format": "images", "image_dir": str(folder), "labels_file": _labels(tmp_path, rows)}, SPLIT)
    assert (len(data.x_train), len(data.x_val), len(data.x_test)) == (6, 2, 2)


@pytest.mark.parametrize("name", ["../outside.png", "/etc/hostname", "sub/../../outside.png", "link.png"])
def test_images_outside_folder_refused(tmp_path, image_dir, name):
    folder, pixels = image_dir
    Image.fromarray(pixels["p0.png"]).save(tmp_path / "outside.png")
    os.symlink(tmp_path / "outside.png", folder / "link.png")
    labels = _labels(tmp_path, [("p0.png", 0, 0), (name, 1, 0)])
    cause = _cause({"format": "images", "image_dir": str(folder), "labels_file": labels})
    assert type(cause) is ValueError and name in str(cause)


def test_images_of_different_sizes_need_image_size(tmp_path, image_dir):
    folder, pixels = image_dir
    Image.fromarray(pixels["p1.png"][:5, :7]).save(folder / "small.png")
    labels = _labels(tmp_path, [("p0.png", 0, 0), ("small.png", 1, 0), ("p2.png", 0, 0)])
    params = {"format": "images", "image_dir": str(folder), "labels_file": labels}
    cause = _cause(params)
    assert type(cause) is ValueError
    assert str(cause) == ("Images have different sizes (width x height): 8x6 (p0.png), 7x5 (small.png); set "
                          "source_params['image_size'] = (width, height) to resize every image to one size")
    assert _load({**params, "image_size": (4, 3)}).x_train.shape == (3, 3, 4, 3)


def test_images_errors(tmp_path, image_dir):
    folder, _ = image_dir
    cause = _cause({"format": "images", "image_dir": str(tmp_path / "no"), "labels_file": "x"})
    assert type(cause) is FileNotFoundError and str(cause) == f"Image directory not found: {tmp_path / 'no'}"
    (tmp_path / "bad.csv").write_text("file,label\na,1\n")
    cause = _cause({"format": "images", "image_dir": str(folder), "labels_file": str(tmp_path / "bad.csv")})
    assert str(cause) == "Labels CSV must contain 'filename' and 'label' columns"


# -- Parquet -------------------------------------------------------------------------------

def test_parquet_end_to_end(tmp_path):
    rng = np.random.default_rng(5)
    paths = {}
    for name, n in (("train", 20), ("val", 4)):
        table = pa.table({"x1": rng.normal(size=n), "kind": [f"k{i % 3}" for i in range(n)],
                          "x2": rng.integers(0, 5, n)})
        paths[name] = str(tmp_path / f"{name}.parquet")
        pq.write_table(table, paths[name])
    direct = pq.read_table(paths["train"]).to_pandas()
    data = _load({"format": "parquet", "train_file": paths["train"], "label_column": "kind"})
    assert data.y_train.dtype == object and list(data.y_train) == list(direct["kind"])
    assert np.array_equal(data.x_train, direct[["x1", "x2"]].to_numpy())
    assert data.metadata == {"source": "local_files", "format": "parquet", "train_file": paths["train"],
                             "label_column": "kind"}
    recut = _load({"format": "parquet", "train_file": paths["train"], "label_column": "x2",
                   "feature_columns": ["x2", "x1"], "val_file": paths["val"]}, SPLIT)
    _assert_split_of(recut, direct[["x2", "x1"]].to_numpy(), direct["x2"].to_numpy())
    cause = _cause({"format": "parquet", "train_file": paths["train"], "label_column": "y"})
    assert str(cause) == ("Label column 'y' not found in Parquet file. Available columns: ['x1', 'kind', 'x2']")
    cause = _cause({"format": "parquet", "train_file": paths["train"], "label_column": "kind",
                    "feature_columns": ["p", "q"]})
    assert str(cause) in ("Feature columns not found: {'p', 'q'}", "Feature columns not found: {'q', 'p'}")
    cause = _cause({"format": "parquet", "train_file": str(tmp_path / "n.parquet"), "label_column": "kind"})
    assert type(cause) is FileNotFoundError and str(cause).startswith("Parquet file not found: ")
    listing = LocalFilesSourceAdapter().list_datasets()
    listing.append(1)
    assert LocalFilesSourceAdapter().list_datasets() == []
