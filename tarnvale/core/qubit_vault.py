"""The quantum-inspired vector database: `QubitVault` and its parts.

The vault writes records to a vector index (Pinecone, or the in-memory
`MockPineconeIndex`), keeps a superposition state for each record inserted with
contexts, and answers nearest-neighbour queries: from its result cache, else from
the index, re-scoring the candidates through their coherent states when a query
names a context. Its connection pool also puts one quantum device into the device
registry, on which the vault's tunneling engine runs.

Everything runs on the caller's event loop; index calls are ordinary blocking calls.
Times are wall-clock seconds (`_clock`), latencies milliseconds.
"""

from __future__ import annotations

import asyncio
import contextlib
import copy
import logging
import os
import threading
import time
from dataclasses import dataclass, field
from enum import Enum
from typing import Any, AsyncIterator, Coroutine, List, Optional

import numpy as np

from tarnvale.backends.backend_manager import BackendManager, MockQuantumBackend
from tarnvale.backends.device_contract import (  # noqa: F401  part of this module's namespace
    CircuitBuilder,
    ExecutionResult,
    QuantumCircuit,
    amplitude_encode_to_circuit,
)
from tarnvale.core.correlation_groups import CorrelationGroups
from tarnvale.core.superposition_keeper import QuantumState, StateStatus, SuperpositionKeeper  # noqa: F401
from tarnvale.core.barrier_crosser import BarrierCrosser

from tarnvale import _engine
from tarnvale._args import check_float, check_int, check_type, type_error
from tarnvale._redact import redact

# The database reports its progress at info level; an application that configured
# logging before this import keeps its own set-up.
logging.basicConfig(level=logging.INFO)
logger = logging.getLogger(__name__)

_clock = time.time

CACHE_CAPACITY = 1000
LATENCY_WEIGHT = 0.1


class QueryMode(Enum):
    PRECISE = "precise"
    BALANCED = "balanced"
    EXPLORATORY = "exploratory"


@dataclass
class DatabaseConfig:
    # Vector index
    pinecone_api_key: str = field(repr=False)
    pinecone_environment: Optional[str] = None
    pinecone_index_name: str = "quantum-vectors"
    pinecone_dimension: int = 768
    pinecone_metric: str = "cosine"
    use_mock_pinecone: bool = False
    # Quantum device
    quantum_backend_name: Optional[str] = None
    quantum_api_key: Optional[str] = field(default=None, repr=False)
    quantum_target: str = "simulator"
    quantum_sdk: str = "mock"
    ionq_api_key: Optional[str] = field(default=None, repr=False)
    ionq_target: str = "simulator"
    # Connection pool sizing
    max_connections: int = 50
    min_connections: int = 10
    connection_timeout: int = 30
    idle_timeout: int = 300
    # Feature switches and capacity
    enable_quantum: bool = True
    enable_superposition: bool = True
    enable_entanglement: bool = True
    enable_tunneling: bool = True
    max_quantum_states: int = 1000
    # Performance
    classical_candidate_pool: int = 1000
    quantum_batch_size: int = 50
    circuit_cache_size: int = 500
    outcome_memo_ttl: int = 300
    # Coherence
    default_coherence_time: float = 1000.0
    decoherence_check_interval: int = 60
    # Retries and jobs
    max_retries: int = 3
    retry_backoff_base: float = 1.0
    quantum_job_timeout: int = 120
    # Observability
    enable_metrics: bool = True
    enable_tracing: bool = True


_SECRET_FIELDS = ("pinecone_api_key", "quantum_api_key", "ionq_api_key")
# Shorter "keys" cannot be told from ordinary words in a message; real keys are far longer.
_MIN_MASKED_KEY = 8


def _redacted(config: Any, error: BaseException) -> str:
    """An exception's text with the configured API keys masked, for log lines."""
    keys = [getattr(config, name, None) for name in _SECRET_FIELDS]
    return redact(str(error), [key for key in keys if isinstance(key, str) and len(key) >= _MIN_MASKED_KEY])


@dataclass(eq=False)
class QueryResult:
    id: str
    vector: np.ndarray
    score: float
    metadata: dict = field(default_factory=dict)
    quantum_enhanced: bool = False
    execution_time_ms: float = 0.0
    source: str = "classical"

    def __eq__(self, other: object) -> bool:
        # Field by field, the vector by value: `==` on arrays has no single truth value.
        if other.__class__ is not self.__class__:
            return NotImplemented
        return ((self.id, self.score, self.metadata, self.quantum_enhanced, self.execution_time_ms, self.source)
                == (other.id, other.score, other.metadata, other.quantum_enhanced, other.execution_time_ms,
                    other.source)
                and np.array_equal(self.vector, other.vector))


def _check_contexts(record_id: Any, contexts: Any) -> None:
    """Contexts are a list of (context, weight) pairs; a string would otherwise become one context
    per character."""
    if contexts is None:
        return
    if type(contexts) is not list or not all(isinstance(pair, (tuple, list)) and len(pair) == 2
                                             for pair in contexts):
        raise TypeError(f"Contexts of record {record_id!r} must be a list of (context, weight) pairs, "
                        f"got {contexts!r}")


# numpy element kinds: those a record's vector may hold (booleans, integers, floats), and text.
_NUMBER_KINDS = "biuf"
_TEXT_KINDS = "SU"


def _check_vector(record_id: Any, vector: Any) -> None:
    """A record's vector is a numpy array of numbers: text or objects would be stored, then fail every
    query that measures them."""
    if not isinstance(vector, np.ndarray) or vector.dtype.kind not in _NUMBER_KINDS:
        kind = f"array of {vector.dtype}" if isinstance(vector, np.ndarray) else type(vector).__name__
        raise TypeError(f"The vector of record {record_id!r} must be a numpy array of numbers, got {kind}")


def _check_metadata(record_id: Any, metadata: Any) -> None:
    if metadata is not None and type(metadata) is not dict:
        raise TypeError(f"The metadata of record {record_id!r} must be a dict or None, got {type(metadata).__name__}")


def _classical_result(match: dict) -> QueryResult:
    """An index match as it stands, without a superposition state."""
    return QueryResult(id=match["id"], vector=np.array(match.get("values", [])), score=match.get("score", 0.0),
                       metadata=match.get("metadata", {}), quantum_enhanced=False, source="classical")


@dataclass
class Metrics:
    total_queries: int = 0
    quantum_queries: int = 0
    cache_hits: int = 0
    cache_misses: int = 0
    avg_latency_ms: float = 0.0
    p95_latency_ms: float = 0.0
    p99_latency_ms: float = 0.0
    active_quantum_states: int = 0
    decoherence_events: int = 0
    error_count: int = 0


# Connection pool ------------------------------------------------------------------------


class ConnectionPool:
    """The vault's index client and its device registration.

    The device is an IonQ device through Cirq or Qiskit when the configuration names
    that SDK and has a key, else (and after any failure of the IonQ set-up) the mock
    simulator. Pinecone and the IonQ device modules are imported only here, when used.
    """

    def __init__(self, config: DatabaseConfig, backend_manager: BackendManager):
        self.config = config
        self.backend_manager = backend_manager
        self._pinecone_client: Any = None
        self._lock = asyncio.Lock()
        self._connection_count = 0

    async def initialize(self) -> None:
        try:
            await self._init_pinecone()
            if self.config.enable_quantum:
                await self._init_quantum_backends()
            logger.info("Connection pool initialized successfully")
        except Exception as e:
            logger.error(f"Failed to initialize connection pool: {_redacted(self.config, e)}")
            raise

    async def _init_pinecone(self) -> None:
        config = self.config
        if config.use_mock_pinecone:
            logger.info("Using MockPineconeIndex for testing")
            self._pinecone_client = MockPineconeIndex()
            return
        try:
            from pinecone import ServerlessSpec
            from pinecone.grpc import PineconeGRPC

            environment = config.pinecone_environment or os.environ.get("PINECONE_ENVIRONMENT")
            if not config.pinecone_api_key:
                raise ValueError("PINECONE_API_KEY is required. Please set it in your .env file or DatabaseConfig.")
            if not environment:
                raise ValueError(
                    "PINECONE_ENVIRONMENT is required. Please set it in your .env file or DatabaseConfig.")
            client = PineconeGRPC(api_key=config.pinecone_api_key)
            logger.info(f"Pinecone initialized with environment: {environment}")
            name = config.pinecone_index_name
            existing = [index.name for index in client.list_indexes()]
            if name not in existing:
                logger.info(f"Creating Pinecone index: {name}")
                client.create_index(name=name, dimension=config.pinecone_dimension, metric=config.pinecone_metric,
                                    spec=ServerlessSpec(cloud="aws", region=environment))
                logger.info(f"Pinecone index '{name}' created successfully")
            else:
                logger.info(f"Using existing Pinecone index: {name}")
            self._pinecone_client = client.Index(name)
            logger.info("Pinecone connection established")
        except ImportError as e:
            raise ImportError("Pinecone package is required. Install it with: pip install pinecone") from e
        except Exception as e:
            logger.error(f"Failed to initialize Pinecone: {_redacted(config, e)}")
            raise

    async def _init_quantum_backends(self) -> None:
        config = self.config
        try:
            key = config.quantum_api_key or config.ionq_api_key
            target = config.quantum_target
            if target == "simulator":
                target = config.ionq_target
            sdk = config.quantum_sdk
            if sdk == "mock" or not key:
                await self._init_mock_backend()
                logger.info("Initialized mock quantum backend")
            elif sdk in ("cirq", "qiskit"):
                await self._init_ionq_device(sdk, key, target)
            else:
                await self._init_mock_backend()
        except Exception as e:
            logger.error(f"Failed to initialize quantum backends: {_redacted(config, e)}")
            await self._init_mock_backend()

    async def _init_ionq_device(self, sdk: str, key: str, target: Any) -> None:
        label, package = ("Cirq", "cirq-ionq") if sdk == "cirq" else ("Qiskit", "qiskit-ionq")
        try:
            # The device modules load their SDKs lazily too; import them only when asked for.
            if sdk == "cirq":
                from tarnvale.backends.google_vendor_bridge import CirqVendorSdkDevice as device_class
            else:
                from tarnvale.backends.ibm_vendor_bridge import QiskitVendorSdkDevice as device_class
            device = device_class(api_key=key, target=target)
            self.backend_manager.register_backend(f"ionq_{sdk}", device, set_as_default=True,
                                                  metadata={"description": f"IonQ {target} via {label}"})
            await device.initialize()
            logger.info(f"Initialized {label}-IonQ backend: {target}")
        except ImportError:
            logger.warning(f"{package} not installed, falling back to mock")
            await self._init_mock_backend()

    async def _init_mock_backend(self) -> None:
        device = MockQuantumBackend(name="mock_simulator", max_qubits=20, noise_level=0.0)
        self.backend_manager.register_backend("mock_simulator", device, set_as_default=True,
                                              metadata={"description": "Mock simulator for testing"})
        await device.initialize()

    def get_pinecone_client(self) -> Any:
        if self._pinecone_client is None:
            raise RuntimeError("Pinecone client not initialized")
        return self._pinecone_client

    def get_quantum_backend(self, name: Optional[str] = None) -> Any:
        check_type(name, "name", str, optional=True)
        return self.backend_manager.get_backend(name)

    async def close(self) -> None:
        logger.info("Closing connection pool")
        await self.backend_manager.close_all()
        self._pinecone_client = None


# The vault ------------------------------------------------------------------------------


class QubitVault:
    """The database facade, used from one event loop.

    Build it from a `DatabaseConfig` (``use_mock_pinecone=True`` keeps the index in memory;
    ``pinecone_dimension`` is the vector length) and use it as ``async with
    QubitVault(config).connect() as vault:``. `initialize`, `close`, `insert`, `insert_batch` and
    `query` are coroutines; the last three start the vault on first use. Concurrent first callers
    share one start.

    - ``await vault.insert(id, vector, contexts=None, coherence_time=None, metadata=None)``: stores
      one record; ``contexts``, a list of (name, weight) pairs, also gives it a superposition state.
    - ``await vault.insert_batch([{"id", "vector", "metadata", "contexts"}, ...])``: the same for
      many records in one index write.
    - ``await vault.query(vector, context=None, top_k=10)``: a list of `QueryResult` (id, vector,
      score = cosine similarity, metadata, source), nearest first. With a context, records holding
      a state for it are re-scored from that state and marked ``source="quantum"``; the order
      stays the index's. Answers are cached for ``config.outcome_memo_ttl`` seconds.
    - `get_stats`, `get_metrics`, `create_entangled_group`, `list_backends`, `switch_backend`: plain
      methods.

    Loading this module calls ``logging.basicConfig(level=logging.INFO)``; configure logging first
    to keep your own level.
    """

    def __init__(self, config: DatabaseConfig, backend_manager: Optional[BackendManager] = None):
        self.config = config
        self.backend_manager = backend_manager if backend_manager else BackendManager()
        self.pool = ConnectionPool(config, self.backend_manager)
        self.superposition_keeper = SuperpositionKeeper(config)
        self.correlation_groups = CorrelationGroups()
        self.barrier_crosser: Optional[BarrierCrosser] = None
        self.metrics = Metrics()
        self._initialized = False
        self._cache: dict[str, tuple[list, float]] = {}
        # Counts closes begun and ended: a query stores its answer only when none came in between.
        self._generation = 0
        self._starting: Optional[asyncio.Task] = None

    # Lifecycle ----------------------------------------------------------------------

    async def initialize(self) -> None:
        if self._initialized:
            return
        loop = asyncio.get_running_loop()
        start = self._starting
        if start is None or start.get_loop() is not loop:
            start = self._starting = loop.create_task(self._start())
            # Every caller may have gone (cancelled) by the time a failed start ends.
            start.add_done_callback(lambda task: task.cancelled() or task.exception())
        # A cancelled caller leaves the start running for the others.
        await asyncio.shield(start)

    async def _start(self) -> None:
        pool_started = keeper_started = False
        try:
            await self.pool.initialize()
            pool_started = True
            await self.superposition_keeper.start()
            keeper_started = True
            device = self.pool.get_quantum_backend()
            if device:
                self.barrier_crosser = BarrierCrosser(device)
            self._initialized = True
            logger.info("Quantum database initialized successfully")
        except BaseException as e:
            if isinstance(e, Exception):
                logger.error(f"Failed to initialize database: {_redacted(self.config, e)}")
            await self._undo_start(pool_started, keeper_started)
            raise
        finally:
            self._starting = None

    async def _undo_start(self, pool_started: bool, keeper_started: bool) -> None:
        # Leave nothing running behind a failed start, so that the next one begins clean.
        try:
            if keeper_started:
                await self.superposition_keeper.stop()
            if pool_started:
                await self.pool.close()
        except Exception as e:
            logger.error(f"Error undoing a failed start: {_redacted(self.config, e)}")

    async def close(self) -> None:
        start = self._starting
        if start is not None and start.get_loop() is asyncio.get_running_loop():
            # Let a start in flight finish, so that it does not leave a started vault behind.
            with contextlib.suppress(Exception):
                await asyncio.shield(start)
        if not self._initialized:
            return
        # Answers cached now, or computed while the vault closes, may name records that the next
        # start no longer holds.
        self._forget_answers()
        try:
            await self.superposition_keeper.stop()
            await self.pool.close()
            self._initialized = False
            logger.info("Quantum database closed")
        except Exception as e:
            logger.error(f"Error closing database: {_redacted(self.config, e)}")
        finally:
            self._forget_answers()

    def _forget_answers(self) -> None:
        self._generation += 1
        self._cache.clear()

    @contextlib.asynccontextmanager
    async def connect(self) -> AsyncIterator["QubitVault"]:
        await self.initialize()
        try:
            yield self
        finally:
            await self.close()

    # Insertion ----------------------------------------------------------------------

    def insert(self, id: str, vector: np.ndarray, contexts: Optional[list] = None,
               coherence_time: Optional[float] = None, metadata: Optional[dict] = None) -> Coroutine[Any, Any, None]:
        check_type(id, "id", str)
        check_type(contexts, "contexts", list, optional=True)
        _check_contexts(id, contexts)
        coherence_time = check_float(coherence_time, "coherence_time", optional=True)
        check_type(metadata, "metadata", dict, optional=True)
        return self._insert(id, vector, contexts, coherence_time, metadata)

    async def _insert(self, id: str, vector: np.ndarray, contexts: Optional[list], coherence_time: Optional[float],
                      metadata: Optional[dict]) -> None:
        if not self._initialized:
            await self.initialize()
        start = _clock()
        try:
            client = self.pool.get_pinecone_client()
            _check_vector(id, vector)
            # The index gets its own copy: later changes to the caller's dict must not reach it.
            record = {"id": id, "values": vector.tolist(), "metadata": copy.deepcopy(metadata) if metadata else {}}
            client.upsert(vectors=[record])
            await self._store_state(id, vector, contexts,
                                    coherence_time if coherence_time else self.config.default_coherence_time)
            duration_ms = (_clock() - start) * 1000
            logger.debug(f"Inserted {id} in {duration_ms:.2f}ms")
        except Exception as e:
            self.metrics.error_count += 1
            logger.error(f"Failed to insert {id}: {_redacted(self.config, e)}")
            raise

    async def _store_state(self, id: str, vector: np.ndarray, contexts: Optional[list],
                           coherence_time: Optional[float] = None) -> None:
        """Puts the record's state in step with the record just written to the index."""
        if contexts and self.config.enable_superposition:
            # The state gets its own copy, as the index does: a caller reusing its buffer must not
            # change what the vault answers.
            stored = np.array(vector, copy=True)
            await self.superposition_keeper.create_superposition(
                state_id=id,
                vectors=[stored] * len(contexts),
                contexts=[entry[0] for entry in contexts],
                coherence_time=coherence_time,
            )
        else:
            # The record was replaced without a state: an older one would answer for old values.
            await self.superposition_keeper.remove_state(id)

    def insert_batch(self, vectors: list) -> Coroutine[Any, Any, None]:
        check_type(vectors, "vectors", list)
        return self._insert_batch(vectors)

    async def _insert_batch(self, vectors: list) -> None:
        if not self._initialized:
            await self.initialize()
        start = _clock()
        try:
            client = self.pool.get_pinecone_client()
            records = []
            pending = []
            for item in vectors:
                id, vector = item["id"], item["vector"]
                metadata, contexts = item.get("metadata", {}), item.get("contexts")
                _check_vector(id, vector)
                _check_metadata(id, metadata)
                _check_contexts(id, contexts)
                records.append({"id": id, "values": vector.tolist(), "metadata": copy.deepcopy(metadata)})
                pending.append((id, vector, contexts))
            client.upsert(vectors=records)
            for id, vector, contexts in pending:
                await self._store_state(id, vector, contexts)
            duration_ms = (_clock() - start) * 1000
            logger.info(f"Batch inserted {len(vectors)} vectors in {duration_ms:.2f}ms")
        except Exception as e:
            self.metrics.error_count += 1
            logger.error(f"Batch insert failed: {_redacted(self.config, e)}")
            raise

    # Query road ---------------------------------------------------------------------

    def query(self, vector: np.ndarray, context: Optional[str] = None, mode: QueryMode = QueryMode.BALANCED,
              enable_tunneling: Optional[bool] = None, top_k: int = 10, timeout_ms: Optional[int] = None
              ) -> Coroutine[Any, Any, List[QueryResult]]:
        """The `top_k` nearest records; `mode`, `enable_tunneling` and `timeout_ms` change no answer."""
        check_type(context, "context", str, optional=True)
        if enable_tunneling is not None and type(enable_tunneling) is not bool:
            raise type_error("enable_tunneling", "bool", enable_tunneling)
        top_k = check_int(top_k, "top_k")
        check_int(timeout_ms, "timeout_ms", optional=True)
        return self._query(vector, context, mode, top_k)

    async def _query(self, vector: np.ndarray, context: Optional[str], mode: Any, top_k: int) -> List[QueryResult]:
        if not self._initialized:
            await self.initialize()
        start = _clock()
        generation = self._generation
        try:
            self.metrics.total_queries += 1
            # Equal bytes can hold other values (an int64 array and its float64 view) or another shape;
            # an object array's bytes are its elements' addresses, so it is keyed by their values.
            data = vector.tolist() if vector.dtype.hasobject else vector.tobytes()
            cache_key = self._get_cache_key(vector.dtype.str, vector.shape, data, context, mode, top_k)
            cached = self._get_from_cache(cache_key)
            if cached:
                self.metrics.cache_hits += 1
                return cached
            self.metrics.cache_misses += 1
            candidates = await self._classical_query(vector, top_k * 2)
            if context and self.config.enable_superposition:
                self.metrics.quantum_queries += 1
                results = await self._quantum_refined_query(vector, candidates, context, mode, top_k)
            else:
                results = self._rank_results(candidates, vector, top_k)
            results = self._post_process_results(results, vector)
            if generation == self._generation:
                self._add_to_cache(cache_key, results)
            self._update_latency_metrics((_clock() - start) * 1000)
            return results
        except Exception as e:
            self.metrics.error_count += 1
            logger.error(f"Query failed: {_redacted(self.config, e)}")
            raise

    async def _classical_query(self, vector: np.ndarray, top_k: int) -> Optional[list]:
        top_k = check_int(top_k, "top_k")
        client = self.pool.get_pinecone_client()
        answer = client.query(vector=vector.tolist(), top_k=top_k, include_metadata=True)
        matches = answer.get("matches", [])
        if matches is not None and type(matches) is not list:
            raise TypeError(f"Expected list, got {type(matches).__name__}")
        return matches

    async def _quantum_refined_query(self, query_vector: np.ndarray, candidates: list, context: Optional[str],
                                     mode: Any, top_k: int) -> List[QueryResult]:
        """Re-scores the first `top_k` candidates through their coherent states, in index order."""
        check_type(candidates, "candidates", list)
        check_type(context, "context", str, optional=True)
        top_k = check_int(top_k, "top_k")
        results = []
        for candidate in candidates[:top_k]:
            # Built first, so that a bad match fails before its state is measured.
            classical = _classical_result(candidate)
            id = classical.id
            quantum_vector = await self.superposition_keeper.measure_with_context(id, context)
            if quantum_vector is not None:
                score = self._calculate_similarity(query_vector, quantum_vector)
                # A copy: the caller may change its answer without changing the stored state.
                results.append(QueryResult(id=id, vector=np.array(quantum_vector, copy=True), score=score,
                                           metadata=classical.metadata, quantum_enhanced=True,
                                           source="quantum"))
            else:
                results.append(classical)
        return results

    def _rank_results(self, candidates: list, query_vector: np.ndarray, top_k: int) -> List[QueryResult]:
        check_type(candidates, "candidates", list)
        top_k = check_int(top_k, "top_k")
        results = [_classical_result(candidate) for candidate in candidates]
        results.sort(key=lambda result: result.score, reverse=True)  # stable: ties keep index order
        return results[:top_k]

    def _post_process_results(self, results: list, query_vector: np.ndarray) -> List[QueryResult]:
        check_type(results, "results", list)
        seen: set[str] = set()
        unique = []
        for result in results:
            if result.id not in seen:
                seen.add(result.id)
                unique.append(result)
        return unique

    def _calculate_similarity(self, v1: np.ndarray, v2: np.ndarray) -> float:
        # In double, as the index scores: products of int8, bool or large float32 entries overflow
        # in their own type.
        v1, v2 = np.asarray(v1, dtype=np.float64), np.asarray(v2, dtype=np.float64)
        dot = np.dot(v1, v2)
        norm = np.linalg.norm(v1) * np.linalg.norm(v2)
        if norm > 0:
            return float(dot / norm)
        return 0.0

    # Cache and metrics --------------------------------------------------------------

    def _get_cache_key(self, *args: Any) -> str:
        return str(hash(str(args)))

    def _get_from_cache(self, key: str) -> Optional[list]:
        check_type(key, "key", str)
        entry = self._cache.get(key)
        if entry is None:
            return None
        result, stored = entry
        if _clock() - stored < self.config.outcome_memo_ttl:
            return result
        del self._cache[key]
        return None

    def _add_to_cache(self, key: str, result: list) -> None:
        check_type(key, "key", str)
        check_type(result, "result", list)
        self._cache[key] = (result, _clock())
        if len(self._cache) > CACHE_CAPACITY:
            oldest = min(self._cache, key=lambda k: self._cache[k][1])  # first in insertion order on a tie
            del self._cache[oldest]

    def _update_latency_metrics(self, duration_ms: float) -> None:
        duration_ms = check_float(duration_ms, "duration_ms")
        self.metrics.avg_latency_ms = LATENCY_WEIGHT * duration_ms + (1 - LATENCY_WEIGHT) * self.metrics.avg_latency_ms

    def get_metrics(self) -> Metrics:
        self.metrics.active_quantum_states = self.superposition_keeper.get_active_count()
        return self.metrics

    def get_stats(self) -> dict[str, Any]:
        m = self.metrics
        return {
            "total_vectors": "N/A",
            "quantum_states": self.superposition_keeper.get_active_count(),
            "metrics": {
                "total_queries": m.total_queries,
                "quantum_queries": m.quantum_queries,
                "cache_hits": m.cache_hits,
                "cache_hit_rate": m.cache_hits / max(m.total_queries, 1),
                "avg_latency_ms": m.avg_latency_ms,
                "error_count": m.error_count,
            },
            "config": {
                "quantum_enabled": self.config.enable_quantum,
                "superposition_enabled": self.config.enable_superposition,
                "tunneling_enabled": self.config.enable_tunneling,
            },
        }

    # Groups and devices -------------------------------------------------------------

    def create_entangled_group(self, group_id: str, entity_ids: list, correlation_strength: float = 0.85) -> Any:
        check_type(group_id, "group_id", str)
        check_type(entity_ids, "entity_ids", list)
        strength = check_float(correlation_strength, "correlation_strength")
        return self.correlation_groups.create_entangled_group(group_id=group_id, entity_ids=entity_ids,
                                                              correlation_strength=strength)

    def list_backends(self) -> Optional[list]:
        listing = self.backend_manager.list_backends()
        if listing is not None and type(listing) is not list:
            raise TypeError(f"Expected list, got {type(listing).__name__}")
        return listing

    def switch_backend(self, backend_name: str) -> None:
        check_type(backend_name, "backend_name", str)
        self.backend_manager.set_default_backend(backend_name)
        device = self.pool.get_quantum_backend()
        if device:
            self.barrier_crosser = BarrierCrosser(device)
        logger.info(f"Switched to backend: {backend_name}")


# In-memory index ------------------------------------------------------------------------


class MockPineconeIndex:
    """An in-memory stand-in for a Pinecone index handle, answering like the service.

    `vectors` maps each id to a deep copy of the record as it was upserted, and matches hand out
    copies of values and metadata, so no caller's object reaches the store. Queries are exact top-k
    by cosine similarity over the stored values, on the engine's vector index (float32
    rows, ties to the earlier-inserted record); each match carries the record's values
    and metadata. The index takes its dimension from the first records stored. Calls may come
    from several threads: a query sees each upsert whole or not at all.
    """

    def __init__(self) -> None:
        self.vectors: dict[Any, dict] = {}
        self._index: Optional[_engine.VectorIndex] = None
        # The engine index and `vectors` change together: a query sees each upsert whole.
        self._lock = threading.Lock()

    def upsert(self, vectors: list) -> None:
        """Stores the records in order; a record without "id" or "values" stops there.

        The records before the bad one stay stored. Values that do not fit the index
        (another length, not numbers, NaN) refuse the call before anything is stored.
        """
        check_type(vectors, "vectors", list)
        ids: list = []
        values: list = []
        try:
            for record in vectors:
                record_id, record_values = record["id"], record["values"]
                ids.append(record_id)
                values.append(record_values)
        finally:
            # On a missing key, keep what came before it.
            self._store(vectors[:len(values)], ids[:len(values)], values)

    def _store(self, records: list, ids: list, values: list) -> None:
        if not records:
            return
        for record_id in ids:
            if type(record_id) is not str:
                raise TypeError(f"Index record ids must be str, got {type(record_id).__name__}")
        try:
            rows = np.asarray(values)
            # Numeric text ("1") would convert, and be stored and answered as text.
            if rows.dtype.kind in _TEXT_KINDS:
                raise ValueError(f"got {rows.dtype} values")
            rows = rows.astype(np.float32)
        except (TypeError, ValueError) as e:
            raise ValueError(f"Index record values must be equal-length lists of numbers: {e}") from e
        if rows.ndim != 2 or rows.shape[1] == 0:
            raise ValueError("Index record values must be non-empty flat lists of numbers")
        stored = [copy.deepcopy(record) for record in records]
        with self._lock:
            if self._index is None:
                index = _engine.VectorIndex(rows.shape[1], metric="cosine")
            else:
                index = self._index
                if rows.shape[1] != index.dimension:
                    raise ValueError(f"Vector dimension {rows.shape[1]} does not match the index dimension "
                                     f"{index.dimension}")
            index.upsert(ids, rows)
            self._index = index
            for record_id, record in zip(ids, stored):
                self.vectors[record_id] = record

    def query(self, vector: list, top_k: int, include_metadata: bool = True) -> dict:
        check_type(vector, "vector", list)
        top_k = check_int(top_k, "top_k")
        if top_k <= 0:
            return {"matches": []}
        query = np.asarray(vector, dtype=np.float32)
        if query.ndim != 1:
            raise ValueError("The query vector must be a flat list of numbers")
        with self._lock:
            if self._index is None or not self.vectors:
                return {"matches": []}
            ids, scores = self._index.query(query, top_k)
            found = [self.vectors[record_id] for record_id in ids]
        matches = []
        for record_id, score, record in zip(ids, scores.tolist(), found):
            metadata = record.get("metadata")
            matches.append({
                "id": record_id,
                "score": score,
                "values": list(record["values"]),
                "metadata": copy.deepcopy(metadata) if isinstance(metadata, dict) else {},
            })
        return {"matches": matches}
