import asyncio
import json
import logging
import math
import subprocess
import sys
import threading
import types

import numpy as np
import pytest
import pytest_asyncio

import fresh_python

from tarnvale.backends.backend_manager import BackendManager, MockQuantumBackend
from tarnvale.core import qubit_vault as qv
from tarnvale.core.barrier_crosser import BarrierCrosser
from tarnvale.core.qubit_vault import (
    ConnectionPool,
    DatabaseConfig,
    Metrics,
    MockPineconeIndex,
    QueryMode,
    QueryResult,
    QubitVault,
)
from tarnvale.core.superposition_keeper import StateStatus

from fakes.pinecone_grpc import FakePineconeService, install

KEY = "pc-secret-key-0123"
VAULT_LOGGER = qv.__name__


def cfg(**kw):
    kw.setdefault("use_mock_pinecone", True)
    return DatabaseConfig(KEY, **kw)


@pytest.fixture
def clock_start():
    return 1_000_000.0


class Str(str):
    pass


class ScriptedIndex:
    """An index client that answers every query with the matches it was given."""

    def __init__(self, matches):
        self.matches = matches
        self.queries = []
        self.upserts = []

    def query(self, **kwargs):
        self.queries.append(kwargs)
        return {"matches": self.matches}

    def upsert(self, vectors):
        self.upserts.append(vectors)


async def started(config, manager=None):
    vault = QubitVault(config, manager)
    await vault.initialize()
    return vault


# Records -----------------------------------------------------------------------------------


def test_config_defaults_and_equality():
    c = DatabaseConfig("k")
    assert (c.pinecone_index_name, c.pinecone_dimension, c.use_mock_pinecone, c.quantum_sdk, c.outcome_memo_ttl,
            c.default_coherence_time, c.decoherence_check_interval, c.max_quantum_states) == (
        "quantum-vectors", 768, False, "mock", 300, 1000.0, 60, 1000)
    other = DatabaseConfig("k")
    assert c == other
    other.max_retries = 4
    assert c != other
    with pytest.raises(TypeError):
        DatabaseConfig()


def test_config_never_shows_its_keys():
    c = DatabaseConfig("pc-AAAA", quantum_api_key="q-BBBB", ionq_api_key="ionq-CCCC")
    text = repr(c) + str(c)
    assert not any(secret in text for secret in ("pc-AAAA", "q-BBBB", "ionq-CCCC"))
    assert "pinecone_index_name='quantum-vectors'" in text


def test_small_records():
    a, b = QueryResult("x", np.ones(3), 0.5), QueryResult("x", np.ones(3), 0.5)
    assert (a.metadata, a.quantum_enhanced, a.execution_time_ms, a.source) == ({}, False, 0.0, "classical")
    assert a.metadata is not b.metadata
    # Records holding equal arrays compare equal instead of raising.
    assert a == b and a != QueryResult("x", np.zeros(3), 0.5)
    assert QueryMode("exploratory") is QueryMode.EXPLORATORY and QueryMode.PRECISE != "precise"
    with pytest.raises(ValueError):
        QueryMode("fast")
    m = Metrics()
    assert (m.total_queries, m.error_count, m.avg_latency_ms, m.p95_latency_ms) == (0, 0, 0.0, 0.0)


def _run_fresh(*programs):
    """Runs each program in a fresh interpreter on this tree, all at once; their last JSON lines."""
    procs = []
    for code in programs:
        argv, env = fresh_python.command(code)
        procs.append(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env))
    outputs = []
    for proc in procs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        outputs.append(json.loads(out.strip().splitlines()[-1]))
    return outputs


def test_loading_the_vault_sets_up_root_logging_and_nothing_else():
    fresh, configured = _run_fresh(
        "import json, logging, sys\n"
        "import tarnvale.core, tarnvale.backends\n"
        "from tarnvale.core import CorrelationGroups, BarrierCrosser, SuperpositionKeeper\n"
        "root = logging.getLogger()\n"
        "before = [len(root.handlers), root.level, 'tarnvale.core.qubit_vault' in sys.modules]\n"
        "from tarnvale.core import QubitVault\n"
        "after = [len(root.handlers), root.level]\n"
        "lazy = [m for m in ('pinecone', 'tarnvale.backends.google_vendor_bridge',\n"
        "                     'tarnvale.backends.ibm_vendor_bridge') if m in sys.modules]\n"
        "print(json.dumps([before, after, lazy]))\n",
        # An application that set up logging first keeps its set-up.
        "import json, logging\n"
        "logging.basicConfig(level=logging.ERROR)\n"
        "import tarnvale.core.qubit_vault\n"
        "root = logging.getLogger()\n"
        "print(json.dumps([len(root.handlers), root.level]))\n")
    assert fresh == [[0, logging.WARNING, False], [1, logging.INFO], []]
    assert configured == [1, logging.ERROR]


# In-memory index ---------------------------------------------------------------------------


def record(i, values, **metadata):
    return {"id": i, "values": list(values), "metadata": metadata}


def test_mock_index_answers_exact_cosine_top_k_from_its_records():
    rng = np.random.default_rng(3)
    data = rng.standard_normal((300, 16))
    index = MockPineconeIndex()
    index.upsert(vectors=[record(f"r{i}", row.tolist(), n=i) for i, row in enumerate(data)])
    q = rng.standard_normal(16)
    cos = data @ q / (np.linalg.norm(data, axis=1) * np.linalg.norm(q))
    expected = np.argsort(-cos, kind="stable")[:7]
    matches = index.query(vector=q.tolist(), top_k=7)["matches"]
    assert [m["id"] for m in matches] == [f"r{i}" for i in expected]
    assert [m["score"] for m in matches] == pytest.approx(cos[expected], abs=1e-5)
    first = matches[0]
    assert list(first) == ["id", "score", "values", "metadata"]
    assert first["values"] == data[expected[0]].tolist() and first["metadata"] == {"n": int(expected[0])}
    # A match is the service's copy: changing it leaves the stored record alone.
    first["metadata"]["n"] = -1
    assert index.vectors[first["id"]]["metadata"] == {"n": int(expected[0])}


@pytest.mark.parametrize("stored, top_k, count", [(0, 10, 0), (3, 3, 3), (3, 10, 3), (12, 20, 12), (30, 25, 25),
                                                  (5, 0, 0), (5, -1, 0), (5, 2.7, 2)])
def test_mock_index_match_counts(stored, top_k, count):
    index = MockPineconeIndex()
    index.upsert(vectors=[record(f"r{i}", [1.0, float(i)]) for i in range(stored)])
    assert len(index.query(vector=[1.0, 0.0], top_k=top_k)["matches"]) == count


def test_mock_index_upsert_replaces_by_id_and_stores_a_copy():
    index = MockPineconeIndex()
    index.upsert(vectors=[])
    assert index.vectors == {}
    first, later = record("a", [1.0, 0.0], v=1), record("a", [0.0, 1.0], v=2)
    index.upsert(vectors=[first, record("b", [1.0, 1.0])])
    index.upsert(vectors=[later])
    assert index.vectors["a"] == later and index.vectors["a"] is not later and len(index.vectors) == 2
    top = index.query(vector=[0.0, 1.0], top_k=1, include_metadata=True)["matches"][0]
    assert (top["id"], top["score"], top["metadata"]) == ("a", pytest.approx(1.0), {"v": 2})
    index.upsert(vectors=[{"id": "c", "values": [2.0, 2.0], "metadata": None}])
    assert index.query(vector=[1.0, 1.0], top_k=1)["matches"][0]["metadata"] == {}


def test_mock_index_bad_input():
    index = MockPineconeIndex()
    with pytest.raises(TypeError, match="'vectors'"):
        index.upsert(vectors=(record("a", [1.0]),))
    with pytest.raises(KeyError):
        index.upsert(vectors=[record("a", [1.0, 0.0]), {"values": [0.0, 1.0]}, record("c", [1.0, 1.0])])
    assert list(index.vectors) == ["a"]  # the records before the bad one stay
    for bad in ([record("x", [1.0, 2.0, 3.0])], [record("x", [math.nan, 1.0])], [record("x", ["a", "b"])],
                [record("x", ["1", "0"])]):  # numeric text too: it would be stored and answered as text
        with pytest.raises(ValueError):
            index.upsert(vectors=bad)
    assert list(index.vectors) == ["a"]
    with pytest.raises(TypeError, match="'vector'"):
        index.query(vector=(1.0, 0.0), top_k=1)
    with pytest.raises(TypeError, match="'top_k'"):
        index.query(vector=[1.0, 0.0], top_k="1")
    with pytest.raises(ValueError):
        index.query(vector=[1.0], top_k=1)


# Connection pool ---------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_pool_mock_index_needs_no_package_key_or_environment(monkeypatch):
    monkeypatch.setitem(sys.modules, "pinecone", None)
    monkeypatch.delenv("PINECONE_ENVIRONMENT", raising=False)
    pool = ConnectionPool(DatabaseConfig("", use_mock_pinecone=True, enable_quantum=False), BackendManager())
    with pytest.raises(RuntimeError, match="Pinecone client not initialized"):
        pool.get_pinecone_client()
    await pool.initialize()
    first = pool.get_pinecone_client()
    assert isinstance(first, MockPineconeIndex) and first.vectors == {}
    await pool.initialize()
    assert pool.get_pinecone_client() is not first
    assert pool.get_quantum_backend() is None  # nothing registered without quantum
    with pytest.raises(TypeError, match="'name'"):
        pool.get_quantum_backend(Str("mock_simulator"))


@pytest.mark.asyncio
@pytest.mark.parametrize("key, environment, message", [
    ("k", "us-east-1", "Pinecone package is required. Install it with: pip install pinecone"),
    ("", None, "Pinecone package is required"),  # the import comes first
])
async def test_pool_reports_a_missing_pinecone_package(monkeypatch, caplog, key, environment, message):
    monkeypatch.setitem(sys.modules, "pinecone", None)
    pool = ConnectionPool(cfg(use_mock_pinecone=False, pinecone_environment=environment), BackendManager())
    pool.config.pinecone_api_key = key
    with caplog.at_level(logging.ERROR, logger=VAULT_LOGGER), pytest.raises(ImportError, match=message) as info:
        await pool.initialize()
    assert isinstance(info.value.__context__, ImportError)
    assert caplog.messages == [f"Failed to initialize connection pool: {info.value}"]
    assert pool._pinecone_client is None


@pytest.mark.asyncio
@pytest.mark.parametrize("key, environment, env_var, message", [
    ("", None, None, "PINECONE_API_KEY is required"),
    (KEY, None, None, "PINECONE_ENVIRONMENT is required"),
    (KEY, "", "", "PINECONE_ENVIRONMENT is required"),
])
async def test_pool_needs_key_and_environment(monkeypatch, caplog, key, environment, env_var, message):
    service = install(monkeypatch, FakePineconeService())
    if env_var is None:
        monkeypatch.delenv("PINECONE_ENVIRONMENT", raising=False)
    else:
        monkeypatch.setenv("PINECONE_ENVIRONMENT", env_var)
    pool = ConnectionPool(DatabaseConfig(key, pinecone_environment=environment), BackendManager())
    with caplog.at_level(logging.ERROR, logger=VAULT_LOGGER), pytest.raises(ValueError, match=message):
        await pool.initialize()
    assert [m.split(":")[0] for m in caplog.messages] == ["Failed to initialize Pinecone",
                                                          "Failed to initialize connection pool"]
    assert service.calls == [] and pool.backend_manager.list_backends() == []


@pytest.mark.asyncio
async def test_pool_creates_the_serverless_index_in_the_environment_region(monkeypatch, caplog):
    service = install(monkeypatch, FakePineconeService())
    monkeypatch.setenv("PINECONE_ENVIRONMENT", "eu-west-1")
    config = DatabaseConfig(KEY, pinecone_environment="", pinecone_index_name="vecs", pinecone_dimension=4,
                            pinecone_metric="dotproduct")
    pool = ConnectionPool(config, BackendManager())
    with caplog.at_level(logging.INFO, logger=VAULT_LOGGER):
        await pool.initialize()
    names = [name for name, _ in service.calls]
    assert names == ["PineconeGRPC", "list_indexes", "create_index", "Index"]
    assert service.calls[0][1] == {"api_key": KEY}
    created = service.calls[2][1]
    assert (created["name"], created["dimension"], created["metric"]) == ("vecs", 4, "dotproduct")
    assert (created["spec"].cloud, created["spec"].region) == ("aws", "eu-west-1")
    assert pool.get_pinecone_client() is service.indexes["vecs"]
    assert "Pinecone initialized with environment: eu-west-1" in caplog.messages
    assert "Pinecone index 'vecs' created successfully" in caplog.messages
    assert not any(KEY in m for m in caplog.messages)


@pytest.mark.asyncio
async def test_pool_opens_an_existing_index_without_creating_it(monkeypatch, caplog):
    service = install(monkeypatch, FakePineconeService(existing={"quantum-vectors": (3, "cosine")}))
    pool = ConnectionPool(DatabaseConfig(KEY, pinecone_environment="us-east-1", enable_quantum=False),
                          BackendManager())
    with caplog.at_level(logging.INFO, logger=VAULT_LOGGER):
        await pool.initialize()
    assert [name for name, _ in service.calls] == ["PineconeGRPC", "list_indexes", "Index"]
    assert "Using existing Pinecone index: quantum-vectors" in caplog.messages


@pytest.mark.asyncio
async def test_pinecone_errors_are_logged_without_the_key(monkeypatch, caplog):
    def refusing_client(api_key=None, **kwargs):
        raise PermissionError(f"API key {api_key} rejected")

    monkeypatch.setattr("pinecone.grpc.PineconeGRPC", refusing_client)
    vault = QubitVault(DatabaseConfig(KEY, pinecone_environment="us-east-1"))
    with caplog.at_level(logging.DEBUG), pytest.raises(PermissionError):
        await vault.initialize()
    assert len(caplog.messages) == 3 and all("API key *** rejected" in m for m in caplog.messages)
    assert not any(KEY in m for m in caplog.messages)


class StubDevice:
    """Stands in for an IonQ SDK device: records its arguments, can fail to start."""

    failure = None
    instances = []

    def __init__(self, api_key, target="simulator", noise_model=None):
        self.api_key, self.target = api_key, target
        StubDevice.instances.append(self)

    async def initialize(self):
        if self.failure is not None:
            raise self.failure

    async def close(self):
        pass

    def is_available(self):
        return True


@pytest.fixture
def ionq_modules(monkeypatch):
    """Device modules that are missing (None) or stubbed, as a test sets them."""
    StubDevice.instances = []

    def set_module(sdk, failure="missing"):
        name, cls = {"cirq": ("tarnvale.backends.google_vendor_bridge", "CirqVendorSdkDevice"),
                     "qiskit": ("tarnvale.backends.ibm_vendor_bridge", "QiskitVendorSdkDevice")}[sdk]
        if failure == "missing":
            monkeypatch.setitem(sys.modules, name, None)
            return
        module = types.ModuleType(name)
        setattr(module, cls, type(cls, (StubDevice,), {"failure": failure}))
        monkeypatch.setitem(sys.modules, name, module)

    return set_module


@pytest.mark.asyncio
@pytest.mark.parametrize("sdk, key, module, default, message", [
    ("mock", "k", None, "mock_simulator", "Initialized mock quantum backend"),
    ("cirq", None, None, "mock_simulator", "Initialized mock quantum backend"),
    ("Cirq", "k", None, "mock_simulator", None),
    ("cirq", "k", "missing", "mock_simulator", "cirq-ionq not installed, falling back to mock"),
    ("qiskit", "k", "missing", "mock_simulator", "qiskit-ionq not installed, falling back to mock"),
    ("cirq", "k", ImportError("no cirq_ionq"), "mock_simulator", "cirq-ionq not installed, falling back to mock"),
    ("qiskit", "k", RuntimeError("bad key"), "mock_simulator", "Failed to initialize quantum backends: bad key"),
    ("cirq", "k", "stub", "ionq_cirq", "Initialized Cirq-IonQ backend: qpu.aria-1"),
    ("qiskit", "k", "stub", "ionq_qiskit", "Initialized Qiskit-IonQ backend: qpu.aria-1"),
])
async def test_pool_device_set_up(ionq_modules, caplog, sdk, key, module, default, message):
    if module is not None:
        ionq_modules(sdk if sdk in ("cirq", "qiskit") else "cirq", None if module == "stub" else module)
    manager = BackendManager()
    config = cfg(quantum_sdk=sdk, quantum_api_key="", ionq_api_key=key, ionq_target="qpu.aria-1")
    with caplog.at_level(logging.INFO, logger=VAULT_LOGGER):
        await ConnectionPool(config, manager).initialize()
    assert manager.default_backend_name == default
    assert isinstance(manager.get_backend(None), MockQuantumBackend) == (default == "mock_simulator")
    vault_lines = [r.message for r in caplog.records if r.name == VAULT_LOGGER]
    device_lines = [m for m in vault_lines if "backend" in m.lower() or "mock" in m]
    assert device_lines == ([message] if message else [])
    listing = {entry["name"]: entry["metadata"]["description"] for entry in manager.list_backends()}
    assert listing["mock_simulator" if default == "mock_simulator" else default] == (
        "Mock simulator for testing" if default == "mock_simulator" else f"IonQ qpu.aria-1 via {sdk.capitalize()}")
    if module not in (None, "missing"):
        # The SDK device got the effective key and target, and stays registered after a fallback.
        device = StubDevice.instances[-1]
        assert (device.api_key, device.target) == ("k", "qpu.aria-1") and f"ionq_{sdk}" in listing


@pytest.mark.asyncio
async def test_target_is_used_unchanged_unless_it_is_simulator(ionq_modules):
    ionq_modules("cirq", None)
    manager = BackendManager()
    config = cfg(quantum_sdk="cirq", quantum_api_key="q", quantum_target="qpu.forte-1", ionq_target="qpu.aria-1")
    await ConnectionPool(config, manager).initialize()
    device = manager.get_backend(None)
    assert (device.api_key, device.target) == ("q", "qpu.forte-1")


@pytest.mark.asyncio
async def test_a_device_refusing_its_target_falls_back_to_mock(caplog):
    manager = BackendManager()
    config = cfg(quantum_sdk="cirq", quantum_api_key="ionq-key-0123456789", quantum_target=None)
    with caplog.at_level(logging.ERROR, logger=VAULT_LOGGER):
        await ConnectionPool(config, manager).initialize()
    assert manager.default_backend_name == "mock_simulator" and len(manager.list_backends()) == 1
    assert caplog.messages[0].startswith("Failed to initialize quantum backends: ")
    assert "target" in caplog.messages[0]


@pytest.mark.asyncio
async def test_pool_close_closes_the_registry_and_drops_the_index(caplog):
    manager = BackendManager()
    pool = ConnectionPool(cfg(), manager)
    with caplog.at_level(logging.INFO, logger=VAULT_LOGGER):
        await pool.close()  # never initialised: no error
    assert caplog.messages[0] == "Closing connection pool"
    await pool.initialize()
    device = manager.get_backend(None)
    await pool.close()
    assert pool._pinecone_client is None and not device.is_available() and manager.list_backends() == []


# Lifecycle ---------------------------------------------------------------------------------


def count_calls(monkeypatch, obj, name):
    calls = []
    original = getattr(obj, name)

    async def counted(*args, **kwargs):
        calls.append(args)
        return await original(*args, **kwargs)

    monkeypatch.setattr(obj, name, counted)
    return calls


@pytest.mark.asyncio
async def test_start_and_stop(monkeypatch, caplog):
    vault = QubitVault(cfg(), backend_manager=None)
    pool_starts = count_calls(monkeypatch, vault.pool, "initialize")
    with caplog.at_level(logging.INFO, logger=VAULT_LOGGER):
        await vault.close()  # not started: nothing at all
        assert caplog.messages == []
        await vault.initialize()
        await vault.initialize()
    assert len(pool_starts) == 1 and caplog.messages.count("Quantum database initialized successfully") == 1
    assert isinstance(vault.barrier_crosser, BarrierCrosser)
    assert vault.barrier_crosser.quantum_backend is vault.backend_manager.get_backend(None)
    task = vault.superposition_keeper._decoherence_task
    await vault.close()
    assert not vault._initialized and task.done() and vault.backend_manager.list_backends() == []


@pytest.mark.asyncio
async def test_connect_closes_after_the_block_even_on_error():
    vault = QubitVault(cfg())
    async with vault.connect() as entered:
        assert entered is vault and vault._initialized
    assert not vault._initialized
    with pytest.raises(LookupError):
        async with vault.connect():
            raise LookupError("body")
    assert not vault._initialized


@pytest.mark.asyncio
async def test_connect_does_not_close_after_a_failed_start(monkeypatch):
    monkeypatch.setitem(sys.modules, "pinecone", None)
    vault = QubitVault(cfg(use_mock_pinecone=False))
    closes = count_calls(monkeypatch, vault, "close")
    with pytest.raises(ImportError):
        async with vault.connect():
            pytest.fail("the body must not run")
    assert closes == [] and vault.superposition_keeper._decoherence_task is None


class CountingManager(BackendManager):
    def __init__(self):
        super().__init__()
        self.registrations = []

    def register_backend(self, name, backend, set_as_default=False, metadata=None):
        self.registrations.append(name)
        super().register_backend(name, backend, set_as_default, metadata)


@pytest.mark.asyncio
async def test_concurrent_first_calls_share_one_start(monkeypatch):
    manager = CountingManager()
    vault = QubitVault(cfg(), manager)
    pool_starts = count_calls(monkeypatch, vault.pool, "initialize")
    v = np.arange(1.0, 5.0)
    await asyncio.gather(vault.initialize(), vault.insert("a", v), vault.query(v), vault.initialize(),
                         vault.insert_batch([{"id": "b", "vector": -v}]))
    assert len(pool_starts) == 1 and manager.registrations == ["mock_simulator"]
    # The index the records went to is the one that answers.
    assert {r.id for r in await vault.query(v, top_k=5)} == {"a", "b"}
    await vault.close()


@pytest.mark.asyncio
async def test_concurrent_callers_share_a_failed_start(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "pinecone", None)
    vault = QubitVault(cfg(use_mock_pinecone=False))
    pool_starts = count_calls(monkeypatch, vault.pool, "initialize")
    with caplog.at_level(logging.ERROR, logger=VAULT_LOGGER):
        outcomes = await asyncio.gather(vault.initialize(), vault.query(np.ones(2)), return_exceptions=True)
    assert len(pool_starts) == 1 and all(isinstance(o, ImportError) for o in outcomes)
    assert [m.split(":")[0] for m in caplog.messages] == ["Failed to initialize connection pool",
                                                          "Failed to initialize database"]
    assert vault.metrics.total_queries == vault.metrics.error_count == 0


class FlakyManager(BackendManager):
    """A registry whose first default-device lookup fails."""

    failures = 1

    def get_backend(self, name=None):
        if self.failures:
            self.failures -= 1
            raise RuntimeError("registry unavailable")
        return super().get_backend(name)


@pytest.mark.asyncio
async def test_a_failed_start_undoes_what_it_started(caplog):
    manager = FlakyManager()
    vault = QubitVault(cfg(), manager)
    with caplog.at_level(logging.ERROR, logger=VAULT_LOGGER), pytest.raises(RuntimeError, match="unavailable"):
        await vault.initialize()
    first_task = vault.superposition_keeper._decoherence_task
    assert first_task.done() and not vault._initialized
    assert vault.pool._pinecone_client is None and manager.list_backends() == []
    assert caplog.messages == ["Failed to initialize database: registry unavailable"]
    await vault.initialize()
    assert vault._initialized and not vault.superposition_keeper._decoherence_task.done()
    assert [e["name"] for e in manager.list_backends()] == ["mock_simulator"]
    await vault.close()


@pytest.mark.asyncio
async def test_a_cancelled_caller_leaves_the_start_to_the_others():
    vault = QubitVault(cfg())
    first = asyncio.ensure_future(vault.initialize())
    second = asyncio.ensure_future(vault.initialize())
    await asyncio.sleep(0)
    first.cancel()
    await second
    assert first.cancelled() and vault._initialized
    await vault.close()


@pytest.mark.asyncio
async def test_no_default_device_means_no_tunneling_engine():
    vault = await started(cfg(enable_quantum=False))
    assert vault.barrier_crosser is None
    await vault.close()


@pytest.mark.asyncio
async def test_a_failed_close_is_logged_and_keeps_the_vault_started(monkeypatch, caplog):
    vault = await started(cfg())

    async def failing_close():
        raise OSError("disk gone")

    monkeypatch.setattr(vault.pool, "close", failing_close)
    with caplog.at_level(logging.ERROR, logger=VAULT_LOGGER):
        assert await vault.close() is None
    assert caplog.messages == ["Error closing database: disk gone"] and vault._initialized


@pytest.mark.asyncio
async def test_a_closed_vault_restarts_on_the_next_query(monkeypatch):
    vault = await started(cfg())
    await vault.insert("a", np.ones(3))
    await vault.query(np.ones(3))
    await vault.close()
    pool_starts = count_calls(monkeypatch, vault.pool, "initialize")
    # The cache went with the closed vault: the new in-memory index holds nothing yet.
    assert await vault.query(np.ones(3)) == [] and len(pool_starts) == 1
    assert vault.metrics.total_queries == 2 and vault.metrics.cache_hits == 0 and vault._initialized
    await vault.close()


# Insertion ---------------------------------------------------------------------------------


@pytest_asyncio.fixture
async def fake_vault(monkeypatch):
    """A started vault on the fake Pinecone service (3 dimensions)."""
    service = install(monkeypatch, FakePineconeService(existing={"quantum-vectors": (3, "cosine")}))
    vault = await started(DatabaseConfig(KEY, pinecone_environment="us-east-1"))
    vault.service = service
    yield vault
    await vault.close()


def upserts(vault):
    return [kwargs["vectors"] for name, kwargs in vault.service.calls if name == "upsert"]


@pytest.mark.asyncio
async def test_insert_writes_one_record_and_a_state_per_record_with_contexts(fake_vault):
    v, meta = np.array([1.0, 2.0, 3.0]), {"k": 1}
    await fake_vault.insert("a", v, contexts=[("x", 0.7), ("y", 0.3)], metadata=meta)
    await fake_vault.insert("b", v, contexts=[], metadata={})
    await fake_vault.insert("c", v, coherence_time=5)
    [[a], [b], [c]] = upserts(fake_vault)
    assert a == {"id": "a", "values": [1.0, 2.0, 3.0], "metadata": meta} and a["metadata"] is not meta
    assert b["metadata"] == {} and c["metadata"] == {}
    keeper = fake_vault.superposition_keeper
    state = keeper.states["a"]
    assert list(keeper.states) == ["a"] and np.array_equal(state.vector, v) and state.vector is not v
    assert state.contexts == [("x", 0.5), ("y", 0.5)] and state.coherence_time == 1000.0


@pytest.mark.asyncio
@pytest.mark.parametrize("kwargs, expected", [({"coherence_time": 0.0}, 250.0), ({"coherence_time": 5}, 5.0),
                                              ({"coherence_time": None}, 250.0)])
async def test_insert_coherence_time(kwargs, expected):
    vault = await started(cfg(default_coherence_time=250.0))
    await vault.insert("a", np.ones(2), contexts=[("x", 1.0)], **kwargs)
    assert vault.superposition_keeper.states["a"].coherence_time == expected
    vault.config.enable_superposition = False
    await vault.insert("b", np.ones(2), contexts=[("x", 1.0)])
    assert "b" not in vault.superposition_keeper.states
    await vault.close()


@pytest.mark.parametrize("kwargs, name", [
    ({"id": Str("a")}, "id"), ({"id": None}, "id"), ({"contexts": ("x",)}, "contexts"),
    ({"coherence_time": "5"}, "coherence_time"), ({"metadata": []}, "metadata"),
])
def test_insert_refuses_wrong_types_at_the_call(kwargs, name):
    vault = QubitVault(cfg())
    args = {"id": "a", "vector": np.ones(2), **kwargs}
    with pytest.raises(TypeError, match=f"'{name}'"):
        vault.insert(**args)
    with pytest.raises(TypeError, match="'vectors'"):
        vault.insert_batch(({"id": "a", "vector": np.ones(2)},))
    assert vault.metrics == Metrics() and not vault._initialized


@pytest.mark.asyncio
async def test_insert_batch_makes_one_index_call(fake_vault, caplog):
    v = np.array([1.0, 0.0, 0.0])
    with caplog.at_level(logging.INFO, logger=VAULT_LOGGER):
        await fake_vault.insert_batch([])
        await fake_vault.insert_batch([{"id": "a", "vector": v, "metadata": None},
                                       {"id": "b", "vector": v, "contexts": [("x", 1.0)]},
                                       {"id": "c", "vector": v}])
    assert upserts(fake_vault)[0] == []
    records = upserts(fake_vault)[1]
    assert [r["metadata"] for r in records] == [None, {}, {}]
    assert list(fake_vault.superposition_keeper.states) == ["b"]
    assert [m.split(" in ")[0] for m in caplog.messages if m.startswith("Batch")] == [
        "Batch inserted 0 vectors", "Batch inserted 3 vectors"]


@pytest.mark.asyncio
async def test_a_failed_insert_is_counted_once_and_creates_no_state(fake_vault, caplog):
    v = np.ones(3)
    with caplog.at_level(logging.ERROR, logger=VAULT_LOGGER):
        with pytest.raises(KeyError):
            await fake_vault.insert_batch([{"id": "a", "vector": v, "contexts": [("x", 1)]}, {"id": "b"},
                                           {"id": "c", "vector": v}])
        with pytest.raises(ValueError, match="dimension"):  # the service refuses a 2-d vector
            await fake_vault.insert("d", np.ones(2), contexts=[("x", 1)])
    # The batch never reached the index; the refused record got no state.
    assert [[r["id"] for r in call] for call in upserts(fake_vault)] == [["d"]]
    assert fake_vault.superposition_keeper.states == {}
    assert fake_vault.metrics.error_count == 2
    assert caplog.messages[0] == "Batch insert failed: 'vector'"
    assert caplog.messages[1].startswith("Failed to insert d: Vector dimension 2")


# Query road --------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_vault_on_ten_thousand_vectors(clock):
    n, dim = 10_000, 768
    rng = np.random.default_rng(42)
    data = rng.standard_normal((n, dim))
    with_state = set(range(0, n, 20))  # every 20th record was inserted with a context
    config = cfg(max_quantum_states=n, default_coherence_time=3_600_000.0)
    vault = QubitVault(config)
    await vault.insert_batch([
        {"id": f"v{i}", "vector": data[i], "metadata": {"i": i},
         **({"contexts": [("news", 0.6), ("sport", 0.4)]} if i in with_state else {})}
        for i in range(n)])
    assert vault.get_stats()["quantum_states"] == len(with_state)

    for i in range(0, 10_000, 100):
        results = await vault.query(data[i], top_k=5)
        assert len(results) == 5 and results[0].id == f"v{i}"
        assert results[0].score == pytest.approx(1.0, abs=1e-6) and results[0].metadata == {"i": i}
        assert [r.score for r in results] == sorted((r.score for r in results), reverse=True)
        assert all(r.source == "classical" and not r.quantum_enhanced for r in results)

    clock.advance(1)
    query = data[40] + 0.5 * data[60]
    results = await vault.query(query, context="news", top_k=10)
    assert [r.id for r in results][:2] == ["v40", "v60"]
    for r in results:
        i = int(r.id[1:])
        cosine = query @ data[i] / (np.linalg.norm(query) * np.linalg.norm(data[i]))
        if i in with_state:
            assert (r.source, r.quantum_enhanced) == ("quantum", True)
            stored = vault.superposition_keeper.states[r.id].vector
            assert np.array_equal(r.vector, stored) and r.vector is not stored
            assert r.score == pytest.approx(cosine, abs=1e-12)
        else:
            assert (r.source, r.quantum_enhanced) == ("classical", False)
            assert r.score == pytest.approx(cosine, abs=1e-5) and r.vector.shape == (dim,)
    assert vault.superposition_keeper.states["v40"].measurement_count == 1

    again = await vault.query(query, context="news", top_k=10)
    assert again is results
    m = vault.get_metrics()
    assert (m.total_queries, m.quantum_queries, m.cache_hits, m.cache_misses, m.error_count) == (102, 1, 1, 101, 0)
    assert m.active_quantum_states == len(with_state) and m.p95_latency_ms == m.p99_latency_ms == 0.0
    stats = vault.get_stats()
    assert stats == {
        "total_vectors": "N/A",
        "quantum_states": len(with_state),
        "metrics": {"total_queries": 102, "quantum_queries": 1, "cache_hits": 1, "cache_hit_rate": 1 / 102,
                    "avg_latency_ms": m.avg_latency_ms, "error_count": 0},
        "config": {"quantum_enabled": True, "superposition_enabled": True, "tunneling_enabled": True},
    }
    await vault.close()


@pytest.mark.asyncio
async def test_query_road_on_the_pinecone_service(fake_vault):
    rows = {"a": np.array([1.0, 0.0, 0.0]), "b": np.array([1.0, 1.0, 0.0]), "c": np.array([0.0, 0.0, 1.0])}
    await fake_vault.insert_batch([{"id": k, "vector": v, "metadata": {"name": k},
                                    **({"contexts": [("x", 1.0)]} if k == "b" else {})} for k, v in rows.items()])
    q = np.array([1.0, 0.2, 0.0])
    plain = await fake_vault.query(q, top_k=2)
    [(_, asked)] = [call for call in fake_vault.service.calls if call[0] == "query"]
    assert (asked["top_k"], asked["include_values"], asked["include_metadata"]) == (4, False, True)
    # The service sends no values unless asked: classical hits carry empty vectors.
    assert [(r.id, r.metadata, r.vector.size) for r in plain] == [("a", {"name": "a"}, 0), ("b", {"name": "b"}, 0)]
    rescored = await fake_vault.query(q, context="x", top_k=2)
    assert [(r.id, r.source, r.vector.size) for r in rescored] == [("a", "classical", 0), ("b", "quantum", 3)]
    assert rescored[1].score == pytest.approx(q @ rows["b"] / (np.linalg.norm(q) * np.linalg.norm(rows["b"])))


def match(i, score, values=(1.0, 0.0), **metadata):
    return {"id": i, "score": score, "values": list(values), "metadata": metadata}


async def scripted_vault(matches, **config):
    vault = await started(cfg(**config))
    index = ScriptedIndex(matches)
    vault.pool._pinecone_client = index
    return vault, index


@pytest.mark.asyncio
async def test_ranking_path_sorts_cuts_and_deduplicates():
    matches = [match("a", 0.2), match("b", 0.9), match("c", 0.5), match("b", 0.1), match("d", 0.5),
               {"id": "e"}]
    vault, index = await scripted_vault(matches)
    results = await vault.query(np.array([1.0, 0.0]), top_k=3.7)
    assert index.queries == [{"vector": [1.0, 0.0], "top_k": 6, "include_metadata": True}]
    assert [(r.id, r.score) for r in results] == [("b", 0.9), ("c", 0.5), ("d", 0.5)]
    assert all(r.execution_time_ms == 0.0 and r.source == "classical" for r in results)
    bare = await vault.query(np.array([0.0, 1.0]), top_k=10)
    assert [r.id for r in bare] == ["b", "c", "d", "a", "e"]  # the duplicate "b" went after ranking
    assert (bare[-1].score, bare[-1].metadata, bare[-1].vector.shape) == (0.0, {}, (0,))
    await vault.close()


@pytest.mark.asyncio
async def test_rescoring_path_measures_the_first_top_k_in_index_order(clock):
    matches = [match("a", 0.9), match("b", 0.8), match("c", 0.7), match("d", 0.6), match("z", 0.5)]
    vault, index = await scripted_vault(matches)
    keeper = vault.superposition_keeper
    stored = {"a": np.array([0.0, 1.0]), "c": np.array([1.0, 0.0]), "d": np.array([1.0, 1.0]),
              "z": np.zeros(2)}
    for sid, vector in stored.items():
        await keeper.create_superposition(sid, [vector], ["x"], coherence_time=10_000 if sid != "a" else 100)
    clock.advance(1)  # "a" decoheres
    results = await vault.query(np.array([1.0, 0.0]), context="anything", top_k=3)
    assert [(r.id, r.source, r.score) for r in results] == [
        ("a", "classical", 0.9), ("b", "classical", 0.8), ("c", "quantum", 1.0)]
    assert np.array_equal(results[2].vector, stored["c"]) and results[2].vector is not stored["c"]
    assert results[2].quantum_enhanced
    assert "a" not in keeper.states and keeper.states["d"].measurement_count == 0
    zero = await vault.query(np.array([1.0, 0.0]), context="anything", top_k=5)
    assert zero[4].id == "z" and zero[4].score == 0.0 and zero[4].source == "quantum"
    assert vault.metrics.quantum_queries == 2
    await vault.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("context, superposition", [(None, True), ("", True), ("x", False)])
async def test_ranking_path_without_context_or_superposition(context, superposition):
    vault, _ = await scripted_vault([match("a", 0.1), match("b", 0.9)], enable_superposition=superposition)
    await vault.superposition_keeper.create_superposition("a", [np.ones(2)], ["x"])
    results = await vault.query(np.ones(2), context=context, top_k=2)
    assert [r.id for r in results] == ["b", "a"] and vault.metrics.quantum_queries == 0
    await vault.close()


@pytest.mark.asyncio
async def test_cache_serves_non_empty_answers_only():
    vault, index = await scripted_vault([match("a", 0.5)])
    q = np.ones(2)
    first = await vault.query(q)
    latency = vault.metrics.avg_latency_ms
    assert await vault.query(q) is first and len(index.queries) == 1
    assert vault.metrics.avg_latency_ms == latency
    # Different mode: same answer, second entry.
    other = await vault.query(q, mode=QueryMode.PRECISE)
    assert other == first and other is not first and len(vault._cache) == 2
    # Equal values in another dtype make another key.
    await vault.query(q.astype(np.float32))
    assert len(index.queries) == 3
    index.matches = []
    for _ in range(2):
        assert await vault.query(np.zeros(2)) == []
    assert len(index.queries) == 5
    m = vault.metrics
    assert (m.total_queries, m.cache_hits, m.cache_misses) == (6, 1, 5)
    await vault.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("matches, error, logged", [
    ([{"score": 1.0}], KeyError, "Query failed: 'id'"),
    (None, TypeError, "Query failed: "),
    ((match("a", 1.0),), TypeError, "Query failed: Expected list, got tuple"),
    ([match("a", 1.0, values=(1.0, 0.0, 0.0))], ValueError, "Query failed: "),
])
async def test_query_failures_are_counted_and_logged(caplog, matches, error, logged):
    vault, _ = await scripted_vault(matches)
    await vault.superposition_keeper.create_superposition("a", [np.ones(3)], ["x"])
    with caplog.at_level(logging.ERROR, logger=VAULT_LOGGER), pytest.raises(error):
        await vault.query(np.ones(2), context="x")
    assert caplog.messages[0].startswith(logged)
    m = vault.metrics
    assert (m.total_queries, m.cache_misses, m.error_count, len(vault._cache)) == (1, 1, 1, 0)
    await vault.close()


@pytest.mark.parametrize("kwargs, name", [({"context": Str("x")}, "context"), ({"top_k": "3"}, "top_k"),
                                          ({"enable_tunneling": 1}, "enable_tunneling"),
                                          ({"timeout_ms": "1"}, "timeout_ms")])
def test_query_refuses_wrong_types_at_the_call(kwargs, name):
    vault = QubitVault(cfg())
    with pytest.raises(TypeError, match=f"'{name}'"):
        vault.query(np.ones(2), **kwargs)
    assert vault.metrics == Metrics()


# Cache, metrics and devices ----------------------------------------------------------------


def test_cache_time_to_live(clock):
    vault = QubitVault(cfg(outcome_memo_ttl=300))
    stored = [QueryResult("a", np.ones(1), 1.0)]
    vault._add_to_cache("k", stored)
    clock.advance(299.999)
    assert vault._get_from_cache("k") is stored
    clock.advance(0.001)
    assert vault._get_from_cache("k") is None and "k" not in vault._cache
    assert vault._get_cache_key() == str(hash("()"))
    with pytest.raises(TypeError, match="'result'"):
        vault._add_to_cache("k", tuple(stored))


def test_cache_capacity_evicts_the_oldest_entry(clock):
    vault = QubitVault(cfg())
    vault._add_to_cache("tie-first", [])
    vault._add_to_cache("tie-second", [])
    for i in range(998):
        clock.advance(1)
        vault._add_to_cache(f"k{i}", [])
    vault._add_to_cache("k0", [1])  # refreshing a key evicts nothing
    assert len(vault._cache) == 1000
    vault._add_to_cache("new", [])
    assert len(vault._cache) == 1000 and "tie-first" not in vault._cache and "tie-second" in vault._cache


def test_latency_average_and_hit_rate():
    vault = QubitVault(cfg())
    assert vault.get_stats()["metrics"]["cache_hit_rate"] == 0.0
    vault._update_latency_metrics(100)
    vault._update_latency_metrics(200)
    assert vault.metrics.avg_latency_ms == pytest.approx(29.0)
    vault.metrics.total_queries, vault.metrics.cache_hits = 4, 2
    assert vault.get_stats()["metrics"]["cache_hit_rate"] == 0.5
    with pytest.raises(TypeError):
        vault._update_latency_metrics("fast")


@pytest.mark.asyncio
async def test_decoherence_sweep_in_a_running_vault(clock):
    vault = await started(cfg(decoherence_check_interval=0.001, default_coherence_time=1000.0))
    await vault.insert("a", np.ones(2), contexts=[("x", 1.0)])
    await vault.insert("b", np.ones(2), contexts=[("x", 1.0)], coherence_time=60_000)
    state = vault.superposition_keeper.states["a"]
    clock.advance(2)  # past "a"'s coherence time only
    for _ in range(5000):  # the sweep wakes every millisecond
        if "a" not in vault.superposition_keeper.states:
            break
        await asyncio.sleep(0.001)
    assert list(vault.superposition_keeper.states) == ["b"] and state.status is StateStatus.DECOHERED
    assert vault.get_metrics().active_quantum_states == 1
    await vault.close()


@pytest.mark.asyncio
async def test_groups_and_device_switching(caplog):
    manager = BackendManager()
    other = MockQuantumBackend(name="other", max_qubits=5)
    manager.register_backend("other", other)
    vault = await started(cfg(), manager)
    group = vault.create_entangled_group("g", ["a", "b"], 1)
    assert group is vault.correlation_groups.get_group("g") and group.correlation_strength == 1.0
    assert vault.create_entangled_group("h", ["c"]).correlation_strength == 0.85
    with pytest.raises(TypeError, match="'entity_ids'"):
        vault.create_entangled_group("g", ("a",))
    assert [b["name"] for b in vault.list_backends()] == ["other", "mock_simulator"]
    with caplog.at_level(logging.INFO, logger=VAULT_LOGGER):
        vault.switch_backend("other")
    assert vault.barrier_crosser.quantum_backend is other and "Switched to backend: other" in caplog.messages
    before = vault.barrier_crosser
    with pytest.raises(ValueError):
        vault.switch_backend("missing")
    assert vault.barrier_crosser is before
    await vault.close()
    manager.register_backend("late", MockQuantumBackend(name="late"))
    manager.get_backend = lambda name=None: None
    vault.switch_backend("late")  # no device handed out: the crosser stays
    assert vault.barrier_crosser is before
    manager.list_backends = lambda: ()
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        vault.list_backends()


# Stale and aliased answers ------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("batch", [False, True], ids=["insert", "insert_batch"])
async def test_a_record_replaced_without_contexts_loses_its_old_state(batch):
    vault = await started(cfg())
    await vault.insert("c", np.array([0.0, 0.0, 0.0, 1.0]), contexts=[("science", 1.0)])
    await vault.insert("d", np.array([0.0, 0.0, 1.0, 1.0]), contexts=[("science", 1.0)])
    if batch:
        await vault.insert_batch([{"id": "c", "vector": np.array([1.0, 0.0, 0.0, 0.0])}])
    else:
        await vault.insert("c", np.array([1.0, 0.0, 0.0, 0.0]))
    results = {r.id: r for r in await vault.query(np.array([0.0, 0.0, 0.0, 1.0]), context="science")}
    assert results["c"].source == "classical" and results["c"].score == pytest.approx(0.0, abs=1e-6)
    assert np.array_equal(results["c"].vector, [1.0, 0.0, 0.0, 0.0])
    assert results["d"].source == "quantum" and set(vault.superposition_keeper.states) == {"d"}
    await vault.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("batch", [False, True], ids=["insert", "insert_batch"])
async def test_stored_records_do_not_alias_the_callers_objects(batch):
    vault = await started(cfg())
    buf = np.array([0.0, 0.0, 0.0, 1.0])
    meta = {"tags": ["x"], "source": {"name": "a"}}
    if batch:
        await vault.insert_batch([{"id": "a", "vector": buf, "contexts": [("ctx", 1.0)], "metadata": meta}])
    else:
        await vault.insert("a", buf, contexts=[("ctx", 1.0)], metadata=meta)
    buf[:] = [1.0, 0.0, 0.0, 0.0]
    meta["tags"].append("y")
    meta["source"]["name"] = "b"
    [quantum] = await vault.query(np.array([0.0, 0.0, 0.0, 1.0]), context="ctx", top_k=1)
    assert (quantum.source, quantum.score) == ("quantum", pytest.approx(1.0))
    assert np.array_equal(quantum.vector, [0.0, 0.0, 0.0, 1.0])
    assert quantum.metadata == {"tags": ["x"], "source": {"name": "a"}}
    # Changing an answer changes nothing stored.
    quantum.vector[:] = 5.0
    quantum.metadata["tags"].append("z")
    [again] = await vault.query(np.array([0.0, 0.0, 1.0, 1.0]), context="ctx", top_k=1)
    assert np.array_equal(again.vector, [0.0, 0.0, 0.0, 1.0]) and again.metadata["tags"] == ["x"]
    [classical] = await vault.query(np.array([0.0, 0.0, 1.0, 1.0]), top_k=1)
    classical.metadata["source"]["name"] = "c"
    assert vault.pool.get_pinecone_client().vectors["a"]["metadata"] == {"tags": ["x"], "source": {"name": "a"}}
    await vault.close()


@pytest.mark.asyncio
async def test_a_cache_hit_is_still_the_same_list_object():
    vault = await started(cfg())
    await vault.insert("a", np.ones(3))
    first = await vault.query(np.ones(3))
    assert await vault.query(np.ones(3)) is first
    await vault.close()
    assert vault._cache == {}


Q = np.array([1.0, 0.0])


async def query_then_close(vault):
    answer = await vault.query(Q, context="x")
    await vault.close()
    return answer


async def query_while_closing(vault):
    # The query runs while close waits for the keeper.
    _, answer = await asyncio.gather(vault.close(), vault.query(Q, context="x"))
    return answer


async def query_across_a_restart(vault):
    await vault.superposition_keeper._lock.acquire()  # the query waits in its measurement
    query = asyncio.ensure_future(vault.query(Q, context="x"))
    await asyncio.sleep(0)
    await vault.close()
    await vault.initialize()
    vault.superposition_keeper._lock.release()
    return await query


@pytest.mark.asyncio
@pytest.mark.parametrize("old_answer", [query_then_close, query_while_closing, query_across_a_restart])
async def test_close_forgets_answers_about_records_the_next_start_does_not_hold(old_answer):
    vault = await started(cfg())
    await vault.insert("old", Q, contexts=[("x", 1.0)])
    assert [r.id for r in await old_answer(vault)] == ["old"]
    await vault.insert("new", Q)
    assert [r.id for r in await vault.query(Q, context="x")] == ["new"]
    await vault.close()


@pytest.mark.asyncio
async def test_queries_of_another_dtype_or_shape_do_not_share_a_cached_answer():
    vault = await started(cfg())
    await vault.insert("a", np.array([1.0, 0.0]))
    await vault.insert("b", np.array([0.0, 1.0]))
    ints = np.array([1, 0], dtype=np.int64)
    assert [r.id for r in await vault.query(ints)] == ["a", "b"]
    # Same bytes, other values: 4.9e-324 and 0.
    assert [r.id for r in await vault.query(ints.view(np.float64))] == ["a", "b"]
    assert vault.metrics.cache_hits == 0
    assert [r.id for r in await vault.query(np.array([0.0, 1.0]))] == ["b", "a"]
    with pytest.raises(ValueError, match="flat"):
        await vault.query(np.array([[0.0, 1.0]]))
    assert vault.metrics.cache_hits == 0
    await vault.close()


@pytest.mark.asyncio
async def test_an_object_array_query_is_cached_by_its_values():
    # Such an array's bytes are the addresses of its elements: these keep their addresses while
    # their values change (as freed floats' addresses are reused by new ones).
    vault = await started(cfg())
    await vault.insert("a", np.array([1.0, 0.0]))
    await vault.insert("b", np.array([0.0, 1.0]))
    first, second = np.array(1.0), np.array(0.0)
    query = np.empty(2, dtype=object)
    query[0], query[1] = first, second
    assert [r.id for r in await vault.query(query)] == ["a", "b"]
    first[...], second[...] = 0.0, 1.0
    answer = await vault.query(query)
    assert [r.id for r in answer] == ["b", "a"]
    assert await vault.query(query) is answer  # unchanged values still hit
    await vault.close()


@pytest.mark.asyncio
async def test_replacing_a_state_at_capacity_evicts_no_other_record():
    vault = await started(cfg(max_quantum_states=3))
    for sid in "abc":
        await vault.insert(sid, np.ones(3), contexts=[("x", 1.0)])
    await vault.insert("c", np.ones(3), contexts=[("x", 1.0)])
    assert sorted(vault.superposition_keeper.states) == ["a", "b", "c"]
    await vault.close()


# Hostile inputs ----------------------------------------------------------------------------


NOT_NUMBERS = [np.array(["1", "0"]), np.array([1.0, 0.0], dtype=object), [1.0, 0.0], np.array([b"1", b"0"])]


@pytest.mark.asyncio
@pytest.mark.parametrize("batch", [False, True], ids=["insert", "insert_batch"])
@pytest.mark.parametrize("vector", NOT_NUMBERS, ids=["str", "object", "list", "bytes"])
async def test_vectors_that_are_not_numbers_are_refused(caplog, batch, vector):
    vault = await started(cfg())
    with caplog.at_level(logging.ERROR, logger=VAULT_LOGGER), pytest.raises(TypeError, match="vector of record 's'"):
        if batch:
            await vault.insert_batch([{"id": "a", "vector": np.ones(2)},
                                      {"id": "s", "vector": vector, "contexts": [("x", 1.0)]}])
        else:
            await vault.insert("s", vector, contexts=[("x", 1.0)])
    assert vault.pool.get_pinecone_client().vectors == {} and vault.superposition_keeper.states == {}
    assert vault.metrics.error_count == 1
    await vault.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("metadata", [["tag"], "note", 3])
async def test_insert_batch_refuses_metadata_that_is_not_a_dict(metadata):
    vault = await started(cfg())
    with pytest.raises(TypeError, match="metadata of record 'b'"):
        await vault.insert_batch([{"id": "a", "vector": np.ones(2)},
                                  {"id": "b", "vector": np.ones(2), "metadata": metadata}])
    assert vault.pool.get_pinecone_client().vectors == {} and vault.metrics.error_count == 1
    await vault.close()


@pytest.mark.asyncio
async def test_huge_top_k_and_surrogate_ids_at_the_vault():
    vault = await started(cfg())
    await vault.insert("a", np.array([1.0, 0.0]))
    await vault.insert("b", np.array([0.0, 1.0]))
    assert [r.id for r in await vault.query(np.array([1.0, 0.0]), top_k=2**62)] == ["a", "b"]
    with pytest.raises(ValueError, match=r"id 'c\\ud800'"):
        await vault.insert("c\ud800", np.array([1.0, 1.0]))
    assert set(vault.pool.get_pinecone_client().vectors) == {"a", "b"}
    await vault.close()


def test_mock_index_queries_see_each_upsert_whole():
    # Each upsert moves every row and adds one that becomes the best match; a match's score must
    # come from the values and metadata it is given with.
    def angle(record_id, round_no):
        if record_id[0] == "n":  # the newest row points at the query, the one before away from it
            return 0.0 if record_id == f"n{round_no}" else math.pi
        return math.pi / 2 * (0.1 + 0.8 * ((round_no * 13 + int(record_id[1:])) % 64) / 64)

    def batch(round_no):
        ids = [f"n{round_no - 1}"] * (round_no > 0) + [f"k{i}" for i in range(64)] + [f"n{round_no}"]
        return [{"id": i, "values": [math.cos(angle(i, round_no)), math.sin(angle(i, round_no))],
                 "metadata": {"round": round_no}} for i in ids]

    index = MockPineconeIndex()
    index.upsert(vectors=batch(0))
    errors, stop = [], threading.Event()

    def writer():
        for round_no in range(1, 800):
            if stop.is_set():
                return
            index.upsert(vectors=batch(round_no))

    def reader():
        try:
            while not stop.is_set():
                for match in index.query(vector=[1.0, 0.0], top_k=8)["matches"]:
                    expected = math.cos(angle(match["id"], match["metadata"]["round"]))
                    assert match["values"][0] == pytest.approx(expected, abs=1e-12)
                    assert match["score"] == pytest.approx(expected, abs=1e-6)
        except Exception as exc:  # surfaced below
            errors.append(exc)
            stop.set()

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    threads[0].join(timeout=60)
    stop.set()
    for t in threads[1:]:
        t.join(timeout=30)
    assert errors == []


@pytest.mark.asyncio
@pytest.mark.parametrize("contexts", ["science", [("science",)], ["sc"], ("science", 1.0), [("a", 1.0), "b"]])
async def test_contexts_that_are_not_a_list_of_pairs_are_refused(fake_vault, caplog, contexts):
    v = np.ones(3)
    with caplog.at_level(logging.ERROR, logger=VAULT_LOGGER), pytest.raises(TypeError, match="record 'b'"):
        await fake_vault.insert_batch([{"id": "a", "vector": v, "contexts": [("x", 1.0)]},
                                       {"id": "b", "vector": v, "contexts": contexts}])
    assert upserts(fake_vault) == [] and fake_vault.superposition_keeper.states == {}
    assert fake_vault.metrics.error_count == 1
    if type(contexts) is list:
        with pytest.raises(TypeError, match="record 'b'"):
            fake_vault.insert("b", v, contexts=contexts)
    assert upserts(fake_vault) == []


@pytest.mark.asyncio
@pytest.mark.parametrize("vector", [
    np.array([0, 100], dtype=np.int8),          # int8 products overflow
    np.array([True, True]),
    np.array([3e38, 3e38], dtype=np.float32),   # float32 squares overflow
    np.array([1, 2], dtype=np.uint8),
])
async def test_context_scores_are_computed_in_double_whatever_the_stored_dtype(vector):
    vault = await started(cfg())
    await vault.insert("a", vector, contexts=[("x", 1.0)])
    [result] = await vault.query(vector, context="x", top_k=1)
    assert result.source == "quantum" and result.score == pytest.approx(1.0, abs=1e-12)
    await vault.close()
