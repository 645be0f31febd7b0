"""The built-in adapters registered as the loader module loads."""

import json

import numpy as np
import pytest

import fresh_python
from tarnvale.data import loaders
from tarnvale.data.loaders import DatasetConfig, DatasetLoader, DatasetSource, LocalFilesSourceAdapter

BUILT_IN = [(DatasetSource.KERAS, loaders.KerasSourceAdapter), (DatasetSource.HUGGINGFACE, loaders.HuggingFaceSourceAdapter),
            (DatasetSource.BACKEND_API, loaders.BackendAPISourceAdapter),
            (DatasetSource.LOCAL_FILES, LocalFilesSourceAdapter)]


def test_import_registers_four_in_order():
    code = (
        "import logging, json\n"
        "records = []\n"
        "class Keep(logging.Handler):\n"
        "    def emit(self, record):\n"
        "        records.append(record.getMessage())\n"
        "log = logging.getLogger('tarnvale.data.loaders')\n"
        "log.setLevel(logging.INFO); log.addHandler(Keep())\n"
        "from tarnvale.data.loaders import DatasetLoader\n"
        "print(json.dumps([records, [[s.value, type(a).__name__] for s, a in DatasetLoader._adapters.items()]]))\n"
    )
    records, entries = json.loads(fresh_python.run(code, check=True).stdout.strip().splitlines()[-1])
    assert records == [f"Registered adapter for source: {v}" for v in ("keras", "huggingface", "backend_api",
                                                                           "local_files")]
    assert entries == [[source.value, cls.__name__] for source, cls in BUILT_IN]


def test_one_object_serves_every_load(registry, tmp_path, monkeypatch):
    served = []
    original = LocalFilesSourceAdapter.load

    def recording(self, config, cache_dir=None):
        served.append(self)
        return original(self, config, cache_dir)

    monkeypatch.setattr(LocalFilesSourceAdapter, "load", recording)
    np.save(tmp_path / "x.npy", np.zeros((4, 2)))
    np.save(tmp_path / "y.npy", np.zeros(4))
    config = DatasetConfig("d", DatasetSource.LOCAL_FILES, {"format": "numpy", "train_data": str(tmp_path / "x.npy"),
                                                            "train_labels": str(tmp_path / "y.npy")})
    DatasetLoader.load(config)
    DatasetLoader.load(config)
    assert served[0] is served[1] is DatasetLoader._adapters[DatasetSource.LOCAL_FILES]


def test_swapped_adapter_put_back_in_place(registry):
    class Mine(LocalFilesSourceAdapter):
        pass

    before = dict(DatasetLoader._adapters)
    mine = Mine()
    DatasetLoader.register_adapter(DatasetSource.HUGGINGFACE, mine)
    assert DatasetLoader._adapters[DatasetSource.HUGGINGFACE] is mine
    assert DatasetLoader.get_registered_sources() == [source for source, _ in BUILT_IN]
    loaders._register_default_adapters()
    after = DatasetLoader._adapters
    assert list(after) == [source for source, _ in BUILT_IN]
    for source, cls in BUILT_IN:
        assert type(after[source]) is cls and after[source] is not before[source]


def test_failing_registration_fails_the_import():
    code = (
        "import logging, sys\n"
        "original = logging.Logger.info\n"
        "def info(self, msg, *args, **kwargs):\n"
        "    if msg == 'Registered adapter for source: backend_api':\n"
        "        raise RuntimeError('registration broke')\n"
        "    return original(self, msg, *args, **kwargs)\n"
        "logging.Logger.info = info\n"
        "try:\n"
        "    import tarnvale.data.loaders\n"
        "except RuntimeError as exc:\n"
        "    print('failed:', exc)\n"
        "print('tarnvale.data.loaders' in sys.modules)\n"
    )
    out = fresh_python.run(code, check=True).stdout.strip().splitlines()
    assert out == ["failed: registration broke", "False"]
