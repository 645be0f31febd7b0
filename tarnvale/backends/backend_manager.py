"""The device registry used by the database and the PyTorch binding, and its mock device.

`BackendManager` keeps devices by name, one of them the default. `MockQuantumBackend`
is a real simulator on the engine, used wherever no hardware is configured.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import threading
import time
import weakref
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np

from tarnvale import _engine, _lowering
from tarnvale._args import check_float, check_int, check_type
from tarnvale.backends.device_contract import (
    BackendCapabilities,
    BackendType,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
)

logger = logging.getLogger(__name__)


@dataclass
class StateExecutionResult(ExecutionResult):
    """An `ExecutionResult` that also carries the exact final state (before measurement and noise)."""

    _state: Optional[np.ndarray] = field(default=None, repr=False, compare=False)

    def state_vector(self) -> np.ndarray:
        """Amplitudes, qubit 0 as the most significant bit of the index."""
        return self._state.copy()


class MockQuantumBackend(QuantumBackend):
    """A device that simulates circuits exactly on the engine and samples from the result.

    It runs device circuits (`QuantumCircuit`) and gate programs. Every qubit is
    measured at the end of the circuit, whatever MEASURE gates it holds, so count
    keys always have `n_qubits` characters, qubit 0 leftmost. Each run draws its
    sampling seed from numpy's global generator (``np.random.randint(0, 2**63 - 1)``),
    so seeding numpy makes runs repeatable.

    Noise (``noise_level`` = λ in [0, 1], 0 for an ideal device) acts on the exact
    outcome distribution p before sampling:

    - depolarising: p ← (1 - λ)·p + λ / 2^n (a mix with the uniform distribution);
    - readout: each qubit's bit is then flipped independently with probability λ.
    """

    def __init__(self, name: str = "mock_simulator", max_qubits: int = 20, noise_level: float = 0.0):
        self.name = check_type(name, "name", str)
        self.max_qubits = check_int(max_qubits, "max_qubits")
        self.noise_level = check_float(noise_level, "noise_level")
        if not 0.0 <= self.noise_level <= 1.0:
            raise ValueError(f"noise_level must be between 0 and 1, got {self.noise_level}")
        self._closed = False
        self.execution_count = 0
        # Calls waiting for the next engine batch, per event loop.
        self._queues: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()

    async def initialize(self) -> None:
        self._closed = False
        logger.info(f"Initialized mock backend: {self.name}")

    async def close(self) -> None:
        self._closed = True
        logger.info(f"Closed mock backend: {self.name}")

    def is_available(self) -> bool:
        return not self._closed

    def get_capabilities(self) -> BackendCapabilities:
        backend_type = BackendType.NOISY_SIMULATOR if self.noise_level > 0 else BackendType.MOCK
        return BackendCapabilities(max_qubits=self.max_qubits, supported_gates=list(GateType),
                                   backend_type=backend_type)

    def get_backend_info(self) -> dict[str, Any]:
        return {
            "name": self.name,
            "backend_type": self.get_capabilities().backend_type.value,
            "max_qubits": self.max_qubits,
            "noise_level": self.noise_level,
            "status": "available" if self.is_available() else "closed",
            "executions": self.execution_count,
        }

    async def execute_circuit(self, circuit: Any, shots: int = 1000, **kwargs: Any) -> ExecutionResult:
        """Run a device circuit or gate program; other keyword options are ignored.

        Calls that are pending together (started in one event-loop turn, as a gather
        starts them) run in one engine call: circuits of one structure (same gates and
        qubits, other angles) as one parameter batch, the rest as one program batch.
        Each call still checks its circuit, lowers it and draws its seed when it is made,
        so a call that cannot run fails alone and at once, and seeded runs repeat
        whether or not they were batched.
        """
        run = self._admit(circuit, shots)
        if run.program is None or self.noise_level > 0.0:
            result = self._finish(run, self._counts_alone(run))
        else:
            loop = asyncio.get_running_loop()
            future = loop.create_future()
            queue = self._queues.get(loop)
            if queue is None:
                queue = self._queues[loop] = []
                loop.call_soon(self._flush, loop)
            queue.append((run, future))
            result = await future
        return ExecutionResult(result.counts, result.probabilities, result.total_shots, result.metadata)

    def execute_circuit_sync(self, circuit: Any, shots: int = 1000) -> StateExecutionResult:
        """Blocking run whose result also offers `state_vector()`."""
        return self._run(circuit, shots)

    # ---------------------------------------------------------------------------

    def _admit(self, circuit: Any, shots: int) -> "_Run":
        """Checks and lowers one run and draws its seed; raises when it cannot run."""
        shots = check_int(shots, "shots")
        if shots < 0:
            raise ValueError(f"shots must be non-negative, got {shots}")
        # Checked here, not when the batch draws: one call's impossible count (2**63, 2**64) would
        # otherwise fail every call batched with it.
        _engine.check_shots(shots)
        if self._closed:
            raise RuntimeError(f"Backend {self.name} is closed")
        start = time.perf_counter()
        program = _lower(circuit)
        n_qubits = program.n_qubits
        if n_qubits > self.max_qubits:
            raise ValueError(f"Circuit has {n_qubits} qubits but backend {self.name} supports {self.max_qubits}")
        if n_qubits > 0:
            program.compile()  # bad qubits or arities fail here, with this call alone
        # Drawn before anything runs, so a seeded global generator repeats the run.
        seed = int(np.random.randint(0, 2**63 - 1, dtype=np.int64))
        return _Run(program if n_qubits else None, shots, seed, start)

    def _run(self, circuit: Any, shots: int) -> StateExecutionResult:
        run = self._admit(circuit, shots)
        if run.program is None:
            return self._finish(run, self._counts_alone(run))
        state = run.program.state()
        return self._finish(run, self._sample(state, run.program.n_qubits, run.shots, run.seed), state)

    def _counts_alone(self, run: "_Run") -> dict[str, int]:
        if run.program is None:
            return {"": run.shots} if run.shots else {}
        return self._sample(run.program.state(), run.program.n_qubits, run.shots, run.seed)

    def _finish(self, run: "_Run", counts: dict[str, int], state: Optional[np.ndarray] = None) -> StateExecutionResult:
        if state is None and run.program is None:
            state = np.ones(1, dtype=np.complex128)
        self.execution_count += 1
        shots = run.shots
        probabilities = {key: count / shots for key, count in counts.items()}
        metadata = {
            "backend": self.name,
            "seed": run.seed,
            "noise_level": self.noise_level,
            "execution_time": time.perf_counter() - run.start,
        }
        return StateExecutionResult(counts, probabilities, shots, metadata, state)

    def _flush(self, loop: asyncio.AbstractEventLoop) -> None:
        """Runs every pending call of `loop`: one engine call per shared structure, one for the rest."""
        pending = [(run, future) for run, future in self._queues.pop(loop, []) if not future.cancelled()]
        groups: dict[Any, list] = {}
        singles: list = []
        for item in pending:
            key = _lowering.structure_key(item[0].program)
            if key is None:
                singles.append(item)
            else:
                groups.setdefault(key, []).append(item)
        batches = []
        for group in groups.values():
            if len(group) > 1:
                batches.append((True, group))
            else:
                singles.extend(group)
        if singles:
            batches.append((False, singles))
        for same_structure, items in batches:
            runs = [run for run, _ in items]
            shots = [run.shots for run in runs]
            seeds = [run.seed for run in runs]
            try:
                if same_structure:
                    param_sets = np.array([run.program._params for run in runs], dtype=np.float64)
                    counts = _lowering.sample_param_batch(runs[0].program, param_sets, shots, seeds)
                else:
                    counts = _lowering.sample_programs([run.program for run in runs], shots, seeds)
            except Exception as exc:  # e.g. MemoryError: every run of this engine call failed
                for _, future in items:
                    if not future.done():
                        future.set_exception(exc)
                continue
            for (run, future), run_counts in zip(items, counts):
                if not future.done():
                    future.set_result(self._finish(run, run_counts))

    def _sample(self, state: np.ndarray, n_qubits: int, shots: int, seed: int) -> dict[str, int]:
        if self.noise_level == 0.0:
            return _lowering.sample_state(state, shots, seed)
        lam = self.noise_level
        p = (1.0 - lam) * _engine.probabilities(state) + lam / state.size
        # Axis q of the (2,)*n view is qubit q (qubit 0 is the most significant index bit).
        p = p.reshape((2,) * n_qubits)
        for axis in range(n_qubits):
            p = (1.0 - lam) * p + lam * np.flip(p, axis=axis)
        outcomes, counts = _lowering.sample_probabilities(p.ravel(), shots, seed)
        return _lowering.counts_dict(outcomes, counts, n_qubits)


@dataclass
class _Run:
    """One admitted run: its lowered program (None for zero qubits), shots and seed."""

    program: Optional[_lowering.EngineProgram]
    shots: int
    seed: int
    start: float


def _lower(circuit: Any) -> _lowering.EngineProgram:
    if isinstance(circuit, QuantumCircuit):
        return _lowering.lower_device_circuit(circuit)
    # Gate programs are recognised by duck type so that this module does not load the core package.
    if hasattr(circuit, "gates") and hasattr(circuit, "n_qubits"):
        return _lowering.lower_gate_program(circuit)
    raise TypeError(f"Cannot execute a {type(circuit).__name__}: expected a QuantumCircuit or a GateProgram")


class BackendManager:
    """Devices by name, one of them the default.

    Registering a name again replaces its device; the replaced device is still closed by
    `close_all`, since whoever registered it relies on the registry to close it.
    """

    def __init__(self) -> None:
        self._backends: dict[str, QuantumBackend] = {}
        self._metadata: dict[str, dict[str, Any]] = {}
        self._replaced: list[QuantumBackend] = []
        self._default: Optional[str] = None
        self._lock = threading.Lock()

    def register_backend(self, name: str, backend: QuantumBackend, set_as_default: bool = False,
                         metadata: Optional[dict] = None) -> None:
        check_type(name, "name", str)
        check_type(metadata, "metadata", dict, optional=True)
        with self._lock:
            old = self._backends.get(name)
            if old is not None and old is not backend:
                logger.warning(f"Backend {name} re-registered; the previous device is replaced")
                self._replaced.append(old)
            self._backends[name] = backend
            self._metadata[name] = dict(metadata or {})
            if set_as_default:
                self._default = name
        logger.info(f"Registered backend: {name}" + (" (default)" if set_as_default else ""))

    def get_backend(self, name: Optional[str] = None) -> Optional[QuantumBackend]:
        """The named device, or the default for None; None when there is no such device."""
        check_type(name, "name", str, optional=True)
        if name is None:
            name = self._default
            if name is None:
                return None
        return self._backends.get(name)

    def set_default_backend(self, name: str) -> None:
        check_type(name, "name", str)
        with self._lock:
            if name not in self._backends:
                raise ValueError(f"Backend '{name}' not registered")
            self._default = name
        logger.info(f"Default backend set to: {name}")

    @property
    def default_backend_name(self) -> Optional[str]:
        return self._default

    def list_backends(self) -> list[dict[str, Any]]:
        with self._lock:
            entries = list(self._backends.items())
            metadata = {name: dict(self._metadata[name]) for name, _ in entries}
        listing = []
        for name, backend in entries:
            try:
                available = bool(backend.is_available())
            except Exception as e:
                logger.warning(f"Availability check failed for {name}: {e}")
                available = False
            listing.append({
                "name": name,
                "type": type(backend).__name__,
                "is_default": name == self._default,
                "available": available,
                "metadata": metadata[name],
            })
        return listing

    async def close_all(self) -> None:
        """Close every device held, each once; a failing close does not stop the others.

        Coroutine `close` methods are awaited, synchronous ones called. The registry is
        empty afterwards.
        """
        with self._lock:
            devices = list(self._backends.items()) + [("(replaced)", b) for b in self._replaced]
            self._backends.clear()
            self._metadata.clear()
            self._replaced.clear()
            self._default = None
        seen: set[int] = set()
        for name, backend in devices:
            if id(backend) in seen or not hasattr(backend, "close"):
                continue
            seen.add(id(backend))
            try:
                result = backend.close()
                if inspect.isawaitable(result):
                    await result
            except Exception as e:
                logger.error(f"Error closing backend {name}: {e}")
        logger.info(f"Closed {len(seen)} backends")
