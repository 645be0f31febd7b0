"""Dataset configuration, container, split routine and the loader registry."""

import logging

import numpy as np
import pytest

import fresh_python
from tarnvale.data import loaders
from tarnvale.data.loaders import (Dataset, DatasetConfig, DatasetLoader, DatasetSource, LocalFilesSourceAdapter,
                                   SourceAdapter)


class _Stub(SourceAdapter):
    def __init__(self, result=None, error=None, listing=None):
        self.result, self.error, self.listing, self.calls = result, error, listing, []

    def load(self, config, cache_dir=None):
        self.calls.append((config, cache_dir))
        if self.error:
            raise self.error
        return self.result

    def list_datasets(self):
        if isinstance(self.listing, Exception):
            raise self.listing
        return self.listing or []


# -- configuration -------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    (dict(name="", source="keras"), "Dataset name cannot be empty"),
    (dict(name=None, source=DatasetSource.KERAS), "Dataset name cannot be empty"),
    (dict(name="d", source="keras"), "Invalid source type: keras"),
    (dict(name="d", source=DatasetSource.KERAS, split_config={"train": 0.5, "val": 0.3}),
     "Split ratios must sum to 1.0, got 0.8"),
    (dict(name="d", source=DatasetSource.KERAS, split_config={"train": 0.7, "val": 0.15, "test": 0.15, "x": 0.05}),
     "Split ratios must sum to 1.0, got 1.05"),
    (dict(name="d", source=DatasetSource.KERAS, split_config={"train": 1, "val": 1}),
     "Split ratios must sum to 1.0, got 2"),
])
def test_config_refusals(kwargs, message):
    with pytest.raises(ValueError) as info:
        DatasetConfig(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("split, part", [
    ({"train": 0.5, "val": -0.3, "test": 0.8}, "val"),  # sums to 1: the parts would overlap
    ({"train": 1.5, "val": -0.5}, "val"),
    ({"train": -0.2, "val": 0.2, "test": 1.0}, "train"),
    ({"train": float("nan"), "val": 0.3}, "train"),
    ({"train": float("inf"), "val": -float("inf"), "test": 1.0}, "train"),
])
def test_negative_or_non_finite_split_ratios_are_refused(split, part):
    with pytest.raises(ValueError, match=f"^Split ratio '{part}' must be a finite number of at least 0, got "):
        DatasetConfig("d", DatasetSource.LOCAL_FILES, split_config=split)
    x = np.arange(10)
    with pytest.raises(ValueError, match=f"^Split ratio '{part}' must be"):
        LocalFilesSourceAdapter()._apply_split_config(x, x, split)


def test_a_negative_ratio_never_gives_overlapping_parts_through_the_loader(tmp_path):
    np.save(tmp_path / "x.npy", np.arange(10).reshape(5, 2))
    np.save(tmp_path / "y.npy", np.arange(5))
    params = {"format": "numpy", "train_data": str(tmp_path / "x.npy"), "train_labels": str(tmp_path / "y.npy")}
    config = DatasetConfig("d", DatasetSource.LOCAL_FILES, params, split_config={"train": 0.5, "val": 0.5})
    config.split_config = {"train": 0.5, "val": -0.3, "test": 0.8}  # later assignments are not validated
    with pytest.raises(RuntimeError, match="Split ratio 'val' must be a finite number"):
        DatasetLoader.load(config)


@pytest.mark.parametrize("split", [None, {}, {"train": 1}, {"train": 0.7, "val": 0.15, "test": 0.15},
                                   {"train": 0.33, "val": 0.33, "test": 0.33}])
def test_config_accepts(split):
    config = DatasetConfig("d", DatasetSource.LOCAL_FILES, None, {"p": 1}, split)
    assert config.source_params == {} and config.split_config == split and config.preprocessing == {"p": 1}
    other = DatasetConfig("d", DatasetSource.LOCAL_FILES)
    assert other.source_params is not DatasetConfig("d", DatasetSource.LOCAL_FILES).source_params
    assert str(DatasetSource.KERAS) == "DatasetSource.KERAS" and DatasetSource("keras") is DatasetSource.KERAS


def test_config_text_masks_secrets():
    params = {"dataset_id": "mnist", "api_key": "K-123", "jwt_token": "J-456", "db_password": "P", "ClientSecret": "S"}
    config = DatasetConfig("d", DatasetSource.BACKEND_API, params, cache_dir="/c")
    text = repr(config)
    for secret in ("K-123", "J-456", "P'", "S'"):
        assert secret not in text
    assert text == ("DatasetConfig(name='d', source=<DatasetSource.BACKEND_API: 'backend_api'>, source_params="
                    "{'dataset_id': 'mnist', 'api_key': '***', 'jwt_token': '***', 'db_password': '***', "
                    "'ClientSecret': '***'}, preprocessing=None, split_config=None, cache_dir='/c')")
    assert config.source_params["api_key"] == "K-123"
    assert config == DatasetConfig("d", DatasetSource.BACKEND_API, dict(params), cache_dir="/c")


@pytest.mark.parametrize("params, shown", [
    ({"apikey": "S1"}, {"apikey": "***"}),
    ({"X-Api-Key": "S1"}, {"X-Api-Key": "***"}),
    ({"pwd": "S1", "db_passwd": "S2"}, {"pwd": "***", "db_passwd": "***"}),
    ({"authorization": "Bearer S1"}, {"authorization": "***"}),
    ({"headers": {"Authorization": "Bearer S1", "Accept": "json"}}, {"headers": {"Authorization": "***",
                                                                                 "Accept": "json"}}),
    ({"credentials": {"user": "u", "key": "S1"}}, {"credentials": "***"}),
    ({"url": "https://h/data?token=S1&page=2"}, {"url": "https://h/data?token=***&page=2"}),
    ({"mirrors": ["https://h/d?key=S1", "http://h/d?a=1&Signature=S2#x"]},
     {"mirrors": ["https://h/d?key=***", "http://h/d?a=1&Signature=***#x"]}),
    ({"url": "https://u:S1@h/d?api_key=S2"}, {"url": "https://u:***@h/d?api_key=***"}),
    # Names that only look alike stay shown: the keys of HDF5 arrays, an author.
    ({"train_data_key": "x", "author": "me", "url": "https://h/d?monkey=1"},
     {"train_data_key": "x", "author": "me", "url": "https://h/d?monkey=1"}),
])
def test_config_text_masks_secret_names_and_url_values(params, shown):
    config = DatasetConfig("d", DatasetSource.BACKEND_API, params)
    assert f"source_params={shown!r}," in repr(config) and "S1" not in repr(config) and "S2" not in repr(config)
    assert config.source_params == params


# -- container -----------------------------------------------------------------------------

def test_dataset_figures_and_text():
    data = Dataset("demo", np.zeros((8, 4)), np.array([0, 1] * 4), x_test=np.ones((2, 4)), y_test=np.array([1, 0]))
    assert repr(data) == "Dataset(name='demo', samples=10, classes=2, input_shape=(4,), splits=(train=8, test=2))"
    assert str(data) == repr(data)
    assert data.has_split("test") and not data.has_split("val") and not data.has_split("Train")
    with pytest.raises(ValueError, match="^Validation split not available$"):
        data.get_split("val")
    with pytest.raises(ValueError) as info:
        data.get_split("Train")
    assert str(info.value) == "Invalid split: Train. Must be 'train', 'val', or 'test'"
    data.x_test = None
    assert data.num_samples == 8 and repr(data).endswith("splits=(train=8))")

    images = Dataset("i", np.zeros((3, 28, 28)), np.array([[0, 1], [1, 0], [0, 1]]))
    assert images.input_shape == (28, 28) and images.num_features == 784 and images.num_classes == 2
    flat = Dataset("f", np.arange(100), np.arange(100))
    assert flat.input_shape == () and flat.num_features == 1 and "input_shape=()" in repr(flat)


def test_dataset_half_splits_and_metadata():
    x = np.zeros((4, 2))
    y = np.arange(4)
    data_only = Dataset("a", x, y, x_val=np.zeros((3, 2)))
    assert data_only.has_split("val") and data_only.get_split("val")[1] is None and data_only.num_samples == 7
    labels_only = Dataset("b", x, y, y_val=np.array([7, 8]))
    assert not labels_only.has_split("val") and labels_only.num_samples == 4 and labels_only.num_classes == 6
    empty = {}
    assert Dataset("c", x, y, metadata=empty).metadata is not empty
    filled = {"k": 1}
    assert Dataset("c", x, y, metadata=filled).metadata is filled


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(x_train=np.zeros(10), y_train=np.zeros(9)), ValueError,
     "Training data and labels must have same length: 10 vs 9"),
    (dict(x_val=np.zeros(3), y_val=np.zeros(2)), ValueError,
     "Validation data and labels must have same length: 3 vs 2"),
    (dict(x_test=np.zeros(1), y_test=np.zeros(2)), ValueError, "Test data and labels must have same length: 1 vs 2"),
    (dict(name=None), TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (dict(metadata=[1]), TypeError, "Argument 'metadata' has incorrect type (expected dict, got list)"),
])
def test_dataset_checks(kwargs, error, message):
    base = dict(name="d", x_train=np.zeros(4), y_train=np.zeros(4))
    with pytest.raises(error) as info:
        Dataset(**{**base, **kwargs})
    assert str(info.value) == message


# -- split routine -------------------------------------------------------------------------

@pytest.mark.parametrize("n, split, sizes", [
    (10, {}, (7, None, 3)),
    (10, {"train": 0.7, "val": 0.15, "test": 0.15}, (7, 1, 2)),
    (100, {"train": 0.7, "val": 0.15, "test": 0.15}, (70, 15, 15)),
    (3, {"train": 0.7, "val": 0.15, "test": 0.15}, (2, 0, 1)),
    (1000, {"train": 0.8, "val": 0.2}, (800, 200, None)),
    (10, {"train": 1.0}, (10, None, None)),
    (10, {"val": 0.5, "test": 0.5}, (7, 3, None)),
    (0, {"train": 0.7, "val": 0.15, "test": 0.15}, (0, 0, None)),
])
def test_split_sizes_follow_numpy_permutation(n, split, sizes):
    x = np.arange(n * 2).reshape(n, 2)
    y = np.arange(n) * 10
    global_state = np.random.get_state()[1].copy()
    parts = LocalFilesSourceAdapter()._apply_split_config(x, y, split)
    assert np.array_equal(np.random.get_state()[1], global_state)
    order = np.random.RandomState(42).permutation(n)
    start = 0
    for (xs, ys), size in zip([parts[0:2], parts[2:4], parts[4:6]], sizes):
        if size is None:
            assert xs is None and ys is None
            continue
        assert np.array_equal(xs, x[order[start:start + size]]) and np.array_equal(ys, y[order[start:start + size]])
        start += size


def test_split_options():
    adapter = LocalFilesSourceAdapter()
    x, y = np.arange(10), np.arange(10)
    same = adapter._apply_split_config(x, y, None, shuffle=True)
    assert len(same) == 4 and same[0] is x and same[1] is y and same[2:] == (None, None)
    plain = adapter._apply_split_config(x, y, {"train": 0.5}, shuffle=False)
    assert np.shares_memory(plain[0], x) and list(plain[0]) == [0, 1, 2, 3, 4]
    seeded = adapter._apply_split_config(x, y, {"train": 1.0}, random_seed=7.9)
    assert list(seeded[0]) == list(np.random.RandomState(7).permutation(10))
    with pytest.raises(TypeError, match="'split_config'"):
        adapter._apply_split_config(x, y, [("train", 1.0)])
    with pytest.raises(TypeError, match="'random_seed'"):
        adapter._apply_split_config(x, y, {}, random_seed="42")


# -- registry ------------------------------------------------------------------------------

def test_registry_after_import_and_changes(registry, caplog):
    assert registry.get_registered_sources()[-1] is DatasetSource.LOCAL_FILES
    assert isinstance(registry._adapters[DatasetSource.LOCAL_FILES], LocalFilesSourceAdapter)
    before = registry.get_registered_sources()
    replacement = _Stub(result="anything")
    with caplog.at_level(logging.INFO, logger="tarnvale.data.loaders"):
        registry.register_adapter(DatasetSource.LOCAL_FILES, replacement)
        assert registry.get_registered_sources() == before
        assert registry.load(DatasetConfig("d", DatasetSource.LOCAL_FILES)) == "anything"
        registry.unregister_adapter(DatasetSource.LOCAL_FILES)
        registry.unregister_adapter(DatasetSource.LOCAL_FILES)
    lines = [r.getMessage() for r in caplog.records]
    assert lines.count("Unregistered adapter for source: local_files") == 1
    assert "Registered adapter for source: local_files" in lines
    registry.get_registered_sources().append(DatasetSource.KERAS)
    assert DatasetSource.LOCAL_FILES not in registry.get_registered_sources()


def test_unregistered_source_message(registry):
    registry._adapters.clear()
    registry.register_adapter(DatasetSource.HUGGINGFACE, _Stub())
    registry.register_adapter(DatasetSource.LOCAL_FILES, _Stub())
    with pytest.raises(ValueError) as info:
        registry.load(DatasetConfig("d", DatasetSource.KERAS))
    assert str(info.value) == ("No adapter registered for source: DatasetSource.KERAS. Available sources: "
                               "[<DatasetSource.HUGGINGFACE: 'huggingface'>, <DatasetSource.LOCAL_FILES: 'local_files'>]")
    with pytest.raises(ValueError) as info:
        registry.list_available_datasets(DatasetSource.KERAS)
    assert str(info.value) == "No adapter registered for source: DatasetSource.KERAS"


@pytest.mark.parametrize("call_dir, config_dir, passed", [
    (None, "/cfg", "/cfg"), ("/call", "/cfg", "/call"), ("", "/cfg", "/cfg"), (None, None, None)])
def test_cache_dir_passed_on(registry, call_dir, config_dir, passed):
    stub = _Stub(result=1)
    registry.register_adapter(DatasetSource.KERAS, stub)
    registry.load(DatasetConfig("d", DatasetSource.KERAS, cache_dir=config_dir), call_dir)
    assert stub.calls[0][1] == passed


def test_adapter_errors_wrapped(registry, caplog):
    error = ValueError("bad thing")
    registry.register_adapter(DatasetSource.KERAS, _Stub(error=error))
    with caplog.at_level(logging.ERROR, logger="tarnvale.data.loaders"):
        with pytest.raises(RuntimeError) as info:
            registry.load(DatasetConfig("d", DatasetSource.KERAS))
    assert str(info.value) == "Failed to load dataset from keras: bad thing" and info.value.__cause__ is error
    assert "Failed to load dataset: bad thing" in caplog.messages
    with pytest.raises(TypeError, match="'cache_dir'"):
        registry.load(DatasetConfig("d", DatasetSource.KERAS), cache_dir=b"x")


def test_listing_survives_a_failing_adapter(registry, caplog):
    registry._adapters.clear()
    registry.register_adapter(DatasetSource.KERAS, _Stub(listing=OSError("down")))
    registry.register_adapter(DatasetSource.LOCAL_FILES, LocalFilesSourceAdapter())
    with caplog.at_level(logging.WARNING, logger="tarnvale.data.loaders"):
        assert registry.list_available_datasets() == {"keras": [], "local_files": []}
    assert "Failed to list datasets from keras: down" in caplog.messages
    with pytest.raises(OSError):
        registry.list_available_datasets(DatasetSource.KERAS)
    assert registry.list_available_datasets(DatasetSource.LOCAL_FILES) == {"local_files": []}


def test_abstract_adapter_needs_both_operations():
    class OnlyLoad(SourceAdapter):
        def load(self, config, cache_dir=None):
            return None

    with pytest.raises(TypeError):
        OnlyLoad()


@pytest.mark.parametrize("blocked, flag", [("h5py", "H5PY_AVAILABLE"), ("pandas", "PANDAS_AVAILABLE"),
                                           ("pyarrow", "PARQUET_AVAILABLE"), ("PIL", "PIL_AVAILABLE")])
def test_missing_optional_library(blocked, flag):
    code = (
        "import sys\n"
        f"sys.modules[{blocked!r}] = None\n"
        "from tarnvale.data import loaders as L\n"
        "import numpy as np\n"
        f"print(L.{flag}, [s.value for s in L.DatasetLoader.get_registered_sources()])\n"
        "cfgs = {'h5py': {'format': 'hdf5', 'hdf5_file': 'x.h5'}, 'pandas': {'format': 'csv'},\n"
        "        'pyarrow': {'format': 'parquet'}, 'PIL': {'format': 'images'}}\n"
        f"cfg = L.DatasetConfig('d', L.DatasetSource.LOCAL_FILES, cfgs[{blocked!r}])\n"
        "try:\n"
        "    L.DatasetLoader.load(cfg)\n"
        "except RuntimeError as e:\n"
        "    print(type(e.__cause__).__name__, e.__cause__)\n"
    )
    out = fresh_python.run(code, check=True).stdout.strip().splitlines()
    assert out[0].startswith("False [") and out[0].endswith("'local_files']")
    assert out[1].startswith("ImportError ") and "pip install" in out[1]
