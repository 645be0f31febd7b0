"""Keras, HuggingFace and dataset-service sources through `DatasetLoader.load`."""

import contextlib
import logging
import socket
import sys
import threading
import time
import types

import datasets as hf
import numpy as np
import pandas as pd
import pytest
from PIL import Image

import fresh_python
from fakes.dataset_service import DatasetService, dataset_service  # noqa: F401  (fixture)
from tarnvale.data import loaders
from tarnvale.data.device_link import BASE_URL_SETTING, BackendAPIClient, DatasetServiceError
from tarnvale.data.loaders import (BackendAPISourceAdapter, DatasetConfig, DatasetLoader, DatasetSource,
                                   HuggingFaceSourceAdapter, KerasSourceAdapter)

SPLIT = {"train": 0.7, "val": 0.15, "test": 0.15}


def _load(source, params, split=None, name="set"):
    return DatasetLoader.load(DatasetConfig(name, source, params, split_config=split))


def _cause(source, params, split=None):
    with pytest.raises(RuntimeError) as info:
        _load(source, params, split)
    return info.value.__cause__


def _permuted_cut(x, y, sizes):
    order = np.random.RandomState(42).permutation(len(x))
    out, start = [], 0
    for size in sizes:
        out.append((x[order[start:start + size]], y[order[start:start + size]]))
        start += size
    return out


def test_default_registry_order():
    assert DatasetLoader.get_registered_sources() == [DatasetSource.KERAS, DatasetSource.HUGGINGFACE,
                                                      DatasetSource.BACKEND_API, DatasetSource.LOCAL_FILES]
    kinds = [type(a) for a in DatasetLoader._adapters.values()]
    assert kinds == [KerasSourceAdapter, HuggingFaceSourceAdapter, BackendAPISourceAdapter,
                     loaders.LocalFilesSourceAdapter]


# -- Keras ---------------------------------------------------------------------------------

@pytest.fixture
def keras_module(monkeypatch):
    rng = np.random.default_rng(0)
    arrays = ((rng.integers(0, 255, (40, 4, 4)), rng.integers(0, 10, 40)),
              (rng.integers(0, 255, (10, 4, 4)), rng.integers(0, 10, 10)))
    module = types.ModuleType("tensorflow.keras.datasets.tinyset")
    module.load_data = lambda: arrays
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module.__name__, arrays


def test_keras_without_split_keeps_arrays(keras_module, caplog):
    path, ((x_train, y_train), (x_test, y_test)) = keras_module
    with caplog.at_level(logging.INFO, logger="tarnvale.data.loaders"):
        data = _load(DatasetSource.KERAS, {"dataset_module": path}, split={}, name="mnist")
    assert data.x_train is x_train and data.y_train is y_train and data.x_test is x_test and data.x_val is None
    assert data.name == "mnist"
    assert data.metadata == {"source": "keras", "module": path, "original_train_size": 40}
    assert f"Loaded Keras dataset module: {path}" in caplog.messages
    assert "Loaded Keras dataset: train=(40, 4, 4), test=(10, 4, 4)" in caplog.messages


@pytest.mark.parametrize("split, sizes, original", [
    (SPLIT, (35, 7, 8), 50),
    ({"train": 0.8, "test": 0.2}, (40, None, 10), 40),
])
def test_keras_pooled_split(keras_module, split, sizes, original):
    path, ((x_train, y_train), (x_test, y_test)) = keras_module
    data = _load(DatasetSource.KERAS, {"dataset_module": path}, split)
    x_all, y_all = np.concatenate([x_train, x_test]), np.concatenate([y_train, y_test])
    expected = _permuted_cut(x_all, y_all, [s or 0 for s in sizes])
    for (xs, ys), (x_want, y_want), size in zip([(data.x_train, data.y_train), (data.x_val, data.y_val),
                                                 (data.x_test, data.y_test)], expected, sizes):
        if size is None:
            assert xs is None
        else:
            assert np.array_equal(xs, x_want) and np.array_equal(ys, y_want)
    assert data.metadata["original_train_size"] == original


@pytest.mark.parametrize("module, message", [
    ("os", "tensorflow.keras.datasets or keras.datasets"),
    ("tensorflow.keras.datasets.mnist.os", "tensorflow.keras.datasets or keras.datasets"),
    ("keras.datasets", "tensorflow.keras.datasets or keras.datasets"),
    ("xkeras.datasets.mnist", "tensorflow.keras.datasets or keras.datasets"),
    ("", "dataset_module required in source_params. Example: 'tensorflow.keras.datasets.fashion_mnist'"),
])
def test_keras_module_refused_before_import(monkeypatch, module, message):
    imported = []
    monkeypatch.setattr(loaders.importlib, "import_module", lambda name: imported.append(name))
    cause = _cause(DatasetSource.KERAS, {"dataset_module": module})
    assert type(cause) is ValueError and message in str(cause) and imported == []


def test_keras_failures(monkeypatch, keras_module):
    cause = _cause(DatasetSource.KERAS, {"dataset_module": "keras.datasets.no_such_set_here"})
    assert type(cause) is ImportError and isinstance(cause.__cause__, ImportError)
    assert str(cause) == ("Failed to import keras.datasets.no_such_set_here. "
                          "Make sure TensorFlow is installed: pip install tensorflow")
    path, arrays = keras_module
    sys.modules[path].load_data = lambda: arrays[0]
    cause = _cause(DatasetSource.KERAS, {"dataset_module": path})
    assert type(cause) is RuntimeError and str(cause).startswith("Failed to load Keras dataset: ")
    assert cause.__cause__ is not None
    with pytest.raises(TypeError, match="'cache_dir'"):
        KerasSourceAdapter().load(DatasetConfig("d", DatasetSource.KERAS, {"dataset_module": path}), 5)


def test_keras_listing():
    listing = KerasSourceAdapter().list_datasets()
    assert [entry["name"] for entry in listing] == ["mnist", "fashion_mnist", "cifar10", "cifar100"]
    assert list(listing[2]) == ["name", "source", "module", "description", "num_classes", "input_shape"]
    assert listing[2]["input_shape"] == (32, 32, 3) and listing[3]["num_classes"] == 100
    assert {entry["source"] for entry in listing} == {"keras"}


# -- HuggingFace ---------------------------------------------------------------------------

@pytest.fixture
def hf_calls(monkeypatch):
    """Hands `result` to the adapter in place of a Hub download, recording the call."""
    calls = []

    def use(result):
        def fake(*args, **kwargs):
            calls.append((args, kwargs))
            return result

        monkeypatch.setattr(loaders, "hf_load_dataset", fake)
        return calls

    return use


def _images_dict(n_train=12, n_test=4):
    rng = np.random.default_rng(1)
    features = hf.Features({"image": hf.Image(), "label": hf.ClassLabel(names=["a", "b", "c"])})

    def split(n):
        pixels = rng.integers(0, 255, (n, 5, 6, 3), dtype=np.uint8)
        return hf.Dataset.from_dict({"image": [Image.fromarray(p) for p in pixels], "label": list(range(n)) and
                                     [i % 3 for i in range(n)]}, features=features), pixels

    (train, train_px), (test, test_px) = split(n_train), split(n_test)
    return hf.DatasetDict({"train": train, "test": test}), train_px, test_px


def test_hf_image_column_stacked(hf_calls):
    result, train_px, test_px = _images_dict()
    calls = hf_calls(result)
    data = _load(DatasetSource.HUGGINGFACE, {"dataset_name": "tiny", "revision": "r1"})
    assert calls == [(("tiny",), {"name": None, "revision": "r1", "cache_dir": None, "trust_remote_code": False})]
    assert np.array_equal(data.x_train, train_px) and np.array_equal(data.x_test, test_px)
    assert list(data.y_train) == [i % 3 for i in range(12)] and data.x_val is None
    assert data.metadata == {"source": "huggingface", "dataset_name": "tiny", "config_name": None,
                             "revision": "r1", "splits": ["train", "test"]}
    resplit = _load(DatasetSource.HUGGINGFACE, {"dataset_name": "tiny"}, SPLIT)
    pool_x, pool_y = np.concatenate([train_px, test_px]), np.array([i % 3 for i in range(12)] + [i % 3 for i in range(4)])
    expected = _permuted_cut(pool_x, pool_y, (11, 2, 3))
    for (xs, ys), (x_want, y_want) in zip([(resplit.x_train, resplit.y_train), (resplit.x_val, resplit.y_val),
                                           (resplit.x_test, resplit.y_test)], expected):
        assert np.array_equal(xs, x_want) and np.array_equal(ys, y_want)


@pytest.mark.parametrize("columns, expected", [
    (["image", "label"], ("image", "label")),
    (["premise", "hypothesis", "label", "idx"], ("premise", "label")),
    (["x", "y"], ("x", "y")),
    (["text"], ("text", "text")),
    (["target", "sentence", "labels"], ("sentence", "labels")),
])
def test_hf_column_detection(columns, expected, caplog):
    split = hf.Dataset.from_dict({name: [1, 2] for name in columns})
    with caplog.at_level(logging.INFO, logger="tarnvale.data.loaders"):
        found = HuggingFaceSourceAdapter()._detect_columns(hf.DatasetDict({"test": split, "train": split}))
    assert found == expected
    assert caplog.messages == [f"Detected columns: data='{expected[0]}', label='{expected[1]}'"]


def test_hf_splits_and_errors(hf_calls):
    rng = np.random.default_rng(2)

    def split(n):
        return hf.Dataset.from_dict({"x": rng.normal(size=n), "y": rng.integers(0, 2, n)})

    three = hf.DatasetDict({"train": split(20), "validation": split(5), "test": split(6), "extra": split(2)})
    hf_calls(three)
    data = _load(DatasetSource.HUGGINGFACE, {"dataset_name": "n"}, SPLIT)
    assert np.array_equal(data.x_val, np.array(three["validation"]["x"]))
    assert data.metadata["splits"] == ["train", "validation", "test", "extra"]
    two = hf.DatasetDict({"train": split(20), "validation": split(5)})
    hf_calls(two)
    pooled = _load(DatasetSource.HUGGINGFACE, {"dataset_name": "n"}, SPLIT)
    assert len(pooled.x_train) + len(pooled.x_val) + len(pooled.x_test) == 25
    hf_calls(hf.DatasetDict({"validation": split(3), "test": split(3)}))
    cause = _cause(DatasetSource.HUGGINGFACE, {"dataset_name": "n"})
    assert str(cause) == "Failed to load HuggingFace dataset 'n': No 'train' split found in HuggingFace dataset"
    cause = _cause(DatasetSource.HUGGINGFACE, {})
    assert str(cause) == "dataset_name required in source_params. Example: {'dataset_name': 'fashion_mnist'}"


def test_hf_fast_columns_equal_numpy_over_lazy_column():
    frame = {"f32": np.linspace(0, 1, 50, dtype=np.float32), "i8": np.arange(50, dtype=np.int8),
             "u32": np.arange(50, dtype=np.uint32), "flag": np.arange(50) % 2 == 0,
             "word": [f"w{i}" for i in range(50)], "nulls": [None] + list(range(49))}
    split = hf.Dataset.from_dict(frame).select(range(49, -1, -1))
    for column in frame:
        values = loaders._column_values(split, column)
        assert isinstance(values, np.ndarray) == (column != "nulls"), column
        fast, slow = np.array(values), np.array(split[column])
        assert fast.dtype == slow.dtype and np.array_equal(fast, slow), column
    assert loaders._column_values({"a": [1]}, "a") == [1]


def test_hf_conversion_fallbacks(caplog):
    adapter = HuggingFaceSourceAdapter()
    array = np.zeros(3)
    assert adapter._convert_data_column(array) is array
    with caplog.at_level(logging.WARNING, logger="tarnvale.data.loaders"):
        ragged = adapter._convert_data_column([[1, 2], [3]])
    assert ragged.dtype == object and caplog.messages[0].startswith("Failed to convert data column to numpy: ")
    listing = adapter.list_datasets()
    assert [e["name"] for e in listing] == ["fashion_mnist", "mnist", "cifar10", "cifar100", "imdb", "glue"]
    listing[0]["tasks"].append("x")
    assert adapter.list_datasets()[0]["tasks"] == ["image-classification"]


def test_hf_real_load_dataset_on_local_csv_folder(tmp_path, monkeypatch):
    # A local folder needs no Hub: make sure the library never tries one.
    for name in ("HF_HUB_OFFLINE", "HF_DATASETS_OFFLINE"):
        monkeypatch.setattr(hf.config, name, True)
        monkeypatch.setenv(name, "1")
    folder = tmp_path / "hub"
    folder.mkdir()
    rng = np.random.default_rng(3)
    frames = {}
    for split, n in (("train", 30), ("test", 10)):
        frames[split] = pd.DataFrame({"sentence": [f"s{i}" for i in range(n)], "label": rng.integers(0, 2, n),
                                      "score": rng.normal(size=n)})
        frames[split].to_csv(folder / f"{split}.csv", index=False)
    data = HuggingFaceSourceAdapter().load(
        DatasetConfig("local", DatasetSource.HUGGINGFACE, {"dataset_name": str(folder)}), str(tmp_path / "cache"))
    assert list(data.x_train) == list(frames["train"]["sentence"]) and data.x_train.dtype.kind == "U"
    assert np.array_equal(data.y_test, frames["test"]["label"].to_numpy())
    assert data.metadata["splits"] == ["train", "test"]


def test_hf_missing_library():
    code = (
        "import sys\n"
        "sys.modules['datasets'] = None\n"
        "from tarnvale.data import loaders as L\n"
        "print(L.HF_AVAILABLE, len(L.DatasetLoader.get_registered_sources()), len(L.HuggingFaceSourceAdapter().list_datasets()))\n"
        "try:\n"
        "    L.HuggingFaceSourceAdapter().load(L.DatasetConfig('d', L.DatasetSource.HUGGINGFACE))\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = fresh_python.run(code, check=True).stdout.strip().splitlines()
    assert out == ["False 4 6", "HuggingFace datasets library is required. Install with: pip install datasets"]


# -- dataset service -----------------------------------------------------------------------

def _arrays(n, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, 3)), rng.integers(0, 4, n)


def test_service_split_mapping(dataset_service):
    splits = {"train": _arrays(20, 0), "validation": _arrays(4, 1), "extra": _arrays(2, 2), "test": _arrays(5, 3)}
    dataset_service.add("ds-1", splits, name="remote", metadata={"owner": "me"})
    config = DatasetConfig("named", DatasetSource.BACKEND_API, {"dataset_id": "ds-1"}, split_config=SPLIT)
    config.name = ""  # later assignments are not validated
    data = DatasetLoader.load(config)
    assert data.name == "remote"
    for attr, key in (("x_train", "train"), ("x_val", "validation"), ("x_test", "test")):
        assert np.array_equal(getattr(data, attr), splits[key][0])
    assert data.metadata == {"source": "backend_api", "dataset_id": "ds-1", "backend_source": "upload",
                             "description": "remote data", "backend_metadata": {"owner": "me"}}
    paths = [path for _, path, _ in dataset_service.requests]
    assert paths[-4:] == [f"/api/v1/datasets/ds-1/splits/{s}" for s in ("train", "validation", "extra", "test")]
    dataset_service.add("ds-2", {"val": _arrays(3, 4), "train": _arrays(6, 5)})
    assert np.array_equal(_load(DatasetSource.BACKEND_API, {"dataset_id": "ds-2"}).x_val, _arrays(3, 4)[0])


def test_service_split_config_keeps_service_test(dataset_service, caplog):
    splits = {"train": _arrays(20, 0), "test": _arrays(5, 3)}
    dataset_service.add("ds", splits, listed_splits=None)
    with caplog.at_level(logging.INFO, logger="tarnvale.data.loaders"):
        data = _load(DatasetSource.BACKEND_API, {"dataset_id": "ds"}, SPLIT)
    assert "No validation split found, applying split_config to training data" in caplog.messages
    expected = _permuted_cut(*splits["train"], (14, 3))
    assert np.array_equal(data.x_train, expected[0][0]) and np.array_equal(data.x_val, expected[1][0])
    assert np.array_equal(data.x_test, splits["test"][0])
    dataset_service.add("only", {"train": _arrays(20, 0)})
    alone = _load(DatasetSource.BACKEND_API, {"dataset_id": "only"}, SPLIT)
    assert (len(alone.x_train), len(alone.x_val), len(alone.x_test)) == (14, 3, 3)


@pytest.mark.parametrize("fault", [500, 404, "truncated", "pickled"])
def test_service_failed_split_warned_and_skipped(dataset_service, caplog, fault):
    dataset_service.add("ds", {"train": _arrays(8, 0), "validation": _arrays(2, 1), "test": _arrays(3, 2)})
    dataset_service.fail("ds", "test", fault)
    with caplog.at_level(logging.WARNING, logger="tarnvale.data.loaders"):
        data = _load(DatasetSource.BACKEND_API, {"dataset_id": "ds"})
    assert data.x_test is None and len(data.x_val) == 2
    [line] = caplog.messages
    assert line.startswith("Failed to download test split: ") and "/api/v1/datasets/ds/splits/test" in line


class _Recording(BackendAPIClient):
    made: list = []

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.kwargs, self.closed = kwargs, 0
        _Recording.made.append(self)

    def close(self):
        self.closed += 1
        super().close()


def test_service_client_lifecycle(dataset_service, monkeypatch, caplog):
    from tarnvale.data import device_link

    monkeypatch.setattr(device_link, "BackendAPIClient", _Recording)
    _Recording.made = []
    dataset_service.add("ds", {"train": _arrays(5, 0)})
    _load(DatasetSource.BACKEND_API, {"dataset_id": "ds"})
    _cause(DatasetSource.BACKEND_API, {"dataset_id": "missing"})
    made = _Recording.made
    assert [c.closed for c in made] == [1, 1]
    assert made[0].kwargs == {"base_url": dataset_service.base_url, "api_key": None, "jwt_token": None}
    supplied = _Recording(base_url=dataset_service.base_url)
    with caplog.at_level(logging.INFO, logger="tarnvale.data.loaders"):
        _load(DatasetSource.BACKEND_API, {"dataset_id": "ds", "api_client": supplied, "base_url": "http://x"})
        _cause(DatasetSource.BACKEND_API, {"dataset_id": "missing", "api_client": supplied})
    assert supplied.closed == 0 and not any(m.startswith("Created BackendAPIClient") for m in caplog.messages)
    # A base_url key holding None reaches the client as None, which then uses the setting.
    _load(DatasetSource.BACKEND_API, {"dataset_id": "ds", "base_url": None})
    assert _Recording.made[-1].kwargs["base_url"] is None and _Recording.made[-1].closed == 1


def test_service_keys_never_shown(monkeypatch, caplog):
    service = DatasetService(api_key="KEY-SECRET-1", jwt_token="JWT-SECRET-2").start()
    try:
        monkeypatch.setenv(BASE_URL_SETTING, service.base_url)
        service.add("ds", {"train": _arrays(6, 0)})
        service.fail("ds", "train", 503)
        params = {"dataset_id": "ds", "api_key": "KEY-SECRET-1", "jwt_token": "JWT-SECRET-2"}
        config = DatasetConfig("d", DatasetSource.BACKEND_API, params)
        with caplog.at_level(logging.DEBUG):
            with pytest.raises(RuntimeError) as info:
                DatasetLoader.load(config)
        service.fail("ds", "train", None)
        with caplog.at_level(logging.DEBUG):
            DatasetLoader.load(config)
        client = BackendAPIClient(base_url="http://user:pw-SECRET@127.0.0.1:1/x", api_key="KEY-SECRET-1",
                                  jwt_token="JWT-SECRET-2")
        shown = [caplog.text, repr(config), repr(client), str(info.value), str(info.value.__cause__)]
        assert not [text for text in shown if "SECRET" in text]
        headers = service.requests[-1][2]
        assert headers["x-api-key"] == "KEY-SECRET-1" and headers["authorization"] == "Bearer JWT-SECRET-2"
        wrong = {**params, "api_key": "other"}
        cause = _cause(DatasetSource.BACKEND_API, wrong)
        assert "401" in str(cause)
    finally:
        service.stop()


def test_service_ids_cannot_change_the_path(dataset_service):
    dataset_service.add("a/../b", {"train": _arrays(3, 0)})
    client = BackendAPIClient()
    assert client.get_dataset("a/../b").id == "a/../b"
    x, _ = client.download_dataset_data(dataset_id="a/../b", split="train", format="numpy")
    assert x.shape == (3, 3)
    assert dataset_service.requests[-1][1] == "/api/v1/datasets/a%2F..%2Fb/splits/train"
    with pytest.raises(ValueError):
        client.download_dataset_data(dataset_id="a/../b", split="train", format="csv")
    # Whole dot segments would be resolved by a server against the rest of the path.
    sent = len(dataset_service.requests)
    for dataset_id, split in (("..", "train"), (".", "train"), ("a/../b", ".."), ("a/../b", "")):
        with pytest.raises(ValueError, match="cannot be"):
            client.download_dataset_data(dataset_id=dataset_id, split=split)
    with pytest.raises(ValueError, match="cannot be"):
        client.get_dataset("..")
    assert len(dataset_service.requests) == sent
    client.close()
    client.close()
    with pytest.raises(RuntimeError, match="closed"):
        client.get_dataset("x")


def test_service_timeout(dataset_service):
    dataset_service.add("ds", {"train": _arrays(3, 0)})
    dataset_service.fail("ds", "train", None, delay=0.6)  # twice the client's time limit
    client = BackendAPIClient(timeout=0.3)
    with pytest.raises(RuntimeError, match="unreachable"):
        client.download_dataset_data(dataset_id="ds", split="train")


@pytest.mark.parametrize("same_origin", [False, True])
def test_service_credentials_follow_redirects_only_home(dataset_service, same_origin):
    other = DatasetService().start()
    try:
        target = dataset_service if same_origin else other
        target.add("moved", {"train": _arrays(3, 0)})
        dataset_service.redirect_path(r"/api/v1/datasets/ds", f"{target.base_url}/datasets/moved")
        client = BackendAPIClient(api_key="KEY-1", jwt_token="JWT-2")
        assert client.get_dataset("ds").id == "moved"
        _, path, headers = target.requests[-1]
        assert path == "/api/v1/datasets/moved"
        sent = {headers.get("x-api-key"), headers.get("authorization")}
        assert sent == ({"KEY-1", "Bearer JWT-2"} if same_origin else {None})
    finally:
        other.stop()


@pytest.mark.parametrize("call", [
    lambda client: client.list_datasets(),
    lambda client: _load(DatasetSource.BACKEND_API, {"dataset_id": "ds", "api_client": client}),
])
def test_service_timeout_bounds_the_whole_request(dataset_service, call):
    # One byte every half second never lets a single read wait 2 s.
    dataset_service.trickle_path(r"/api/v1/datasets(/ds)?", 0.5)
    client = BackendAPIClient(timeout=2)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="no whole answer within 2 s"):
        call(client)
    assert time.monotonic() - start < 5


@pytest.fixture
def trickling_peer():
    """A TCP peer on 127.0.0.1 that answers any connection with one byte every half second, as a
    slow FTP server sends its greeting; yields the port and the list of connections taken."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.2)
    accepted, done = [], threading.Event()

    def serve():
        while not done.is_set():
            try:
                accepted.append(listener.accept()[0])
            except OSError:
                pass
            for peer in list(accepted):
                with contextlib.suppress(OSError):
                    peer.send(b"2")
            done.wait(0.3)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1], accepted
    done.set()
    thread.join()
    for peer in accepted:
        peer.close()
    listener.close()


@pytest.mark.timeout(30)
def test_service_redirect_leaving_http_is_refused_within_the_limit(dataset_service, trickling_peer):
    # urllib follows a redirect to ftp, whose handler bounds each read but not the whole request.
    port, accepted = trickling_peer
    dataset_service.add("ds", {"train": _arrays(3, 0)})
    dataset_service.redirect_path(r"/api/v1/datasets/ds(/splits/train)?", f"ftp://127.0.0.1:{port}/data.npz")
    client = BackendAPIClient(timeout=2)
    start = time.monotonic()
    with pytest.raises(DatasetServiceError, match="to a URL of scheme 'ftp'; only http and https redirects") as info:
        client.download_dataset_data(dataset_id="ds", split="train")
    assert info.value.status == 302
    cause = _cause(DatasetSource.BACKEND_API, {"dataset_id": "ds", "api_client": client})
    assert isinstance(cause, DatasetServiceError) and time.monotonic() - start < 2
    assert accepted == []


@pytest.mark.parametrize("ending", ["\n", "\r\n"], ids=["newline", "crlf"])
@pytest.mark.parametrize("field", ["api_key", "jwt_token"])
@pytest.mark.parametrize("as_bytes, refusal", [(False, "{field} holds a line break"),
                                               (True, "Argument '{field}' has incorrect type (expected str, got bytes)")],
                         ids=["text", "bytes"])
def test_service_secret_with_a_line_break_never_shown(dataset_service, caplog, field, ending, as_bytes, refusal):
    # A key read from a file keeps its line break (and, read in binary mode, is bytes, which
    # http.client quotes as they are); no header can carry it.
    secret = "sk-live-0123456789" + ending
    secret = secret.encode() if as_bytes else secret
    dataset_service.add("ds", {"train": _arrays(3, 0)})
    shown = []
    with caplog.at_level(logging.DEBUG):
        try:
            client = BackendAPIClient(**{field: secret})
            shown.append(repr(client))
            client.get_dataset("ds")
        except Exception as exc:
            shown.append(str(exc))
        config = DatasetConfig("d", DatasetSource.BACKEND_API, {"dataset_id": "ds", field: secret})
        with pytest.raises(RuntimeError) as info:
            DatasetLoader.load(config)
    shown += [repr(config), str(info.value), str(info.value.__cause__), caplog.text]
    shown += [record.getMessage() for record in caplog.records]
    assert len(shown) > 5 and not [text for text in shown if "0123456789" in text]
    assert refusal.format(field=field) in str(info.value)
    assert dataset_service.requests == []


def test_service_url_credentials_masked(caplog):
    # No port: urllib reads "pw...@127.0.0.1" as one and refuses it, quoting it in its error.
    params = {"dataset_id": "ds", "base_url": "http://alice:pw-SECRET@127.0.0.1/api",
              "mirrors": ["https://bob:SECRET-2@127.0.0.1:1/x"]}
    config = DatasetConfig("d", DatasetSource.BACKEND_API, params)
    with caplog.at_level(logging.DEBUG), pytest.raises(RuntimeError) as info:
        DatasetLoader.load(config)
    assert isinstance(info.value.__cause__, DatasetServiceError)
    shown = [repr(config), caplog.text, str(info.value), str(info.value.__cause__)]
    assert not [text for text in shown if "SECRET" in text]
    assert "'http://alice:***@127.0.0.1/api'" in repr(config) and "'https://bob:***@127.0.0.1:1/x'" in repr(config)


@pytest.mark.parametrize("path, answer", [
    ("/api/v1/datasets/ds", [{"id": "ds"}]),
    ("/api/v1/datasets/ds", "ds"),
    ("/api/v1/datasets/ds", 3),
    ("/api/v1/datasets/ds", {"id": "ds", "name": "n", "splits": 2}),
    ("/api/v1/datasets", 7),
    ("/api/v1/datasets", {"datasets": "ds"}),
    ("/api/v1/datasets", {"datasets": [["ds"]]}),
    ("/api/v1/datasets", ["ds"]),
])
def test_service_answers_of_the_wrong_shape(dataset_service, path, answer):
    dataset_service.add("ds", {"train": _arrays(3, 0)})
    dataset_service.json_path(path, answer)
    client = BackendAPIClient()
    call = client.list_datasets if path.endswith("datasets") else lambda: client.get_dataset("ds")
    with pytest.raises(DatasetServiceError, match="malformed answer"):
        call()


def test_service_listing(dataset_service, monkeypatch, caplog):
    dataset_service.add("ds", {"train": _arrays(3, 0)}, name="first", num_classes=4)
    [entry] = BackendAPISourceAdapter().list_datasets()
    assert entry == {"name": "first", "id": "ds", "source": "upload", "description": "first data",
                     "num_samples": 3, "num_classes": 4, "splits": ["train"]}
    assert DatasetLoader.list_available_datasets(DatasetSource.BACKEND_API)["backend_api"] == [entry]
    dataset_service.fail_path("/api/v1/datasets", 500)
    with caplog.at_level(logging.WARNING, logger="tarnvale.data.loaders"):
        assert BackendAPISourceAdapter().list_datasets() == []
    assert caplog.messages[0].startswith("Failed to list datasets from backend: ")
    monkeypatch.setenv(BASE_URL_SETTING, "http://127.0.0.1:9/api/v1")
    assert BackendAPISourceAdapter().list_datasets() == []


def test_service_missing_client_module():
    code = (
        "import sys\n"
        "sys.modules['tarnvale.data.device_link'] = None\n"
        "from tarnvale.data import loaders as L\n"
        "try:\n"
        "    L.BackendAPISourceAdapter().load(L.DatasetConfig('d', L.DatasetSource.BACKEND_API))\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "print(L.BackendAPISourceAdapter().list_datasets())\n"
    )
    out = fresh_python.run(code, check=True).stdout.strip().splitlines()
    assert out == ["device_link module is required for BackendAPISourceAdapter. "
                   "Ensure device_link is available in tarnvale.data/", "[]"]
