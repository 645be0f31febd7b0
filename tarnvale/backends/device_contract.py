"""The device circuit, the records every device returns, and the abstract device.

A `QuantumCircuit` is a plain list of `QuantumGate`s, normally assembled with
`CircuitBuilder`. Devices implement `QuantumBackend`; callers probe a device for
the optional operations described by the protocols below (`hasattr`, every time
before use) and fall back when they are missing.
"""

from __future__ import annotations

import numbers
from abc import ABC, abstractmethod
from dataclasses import dataclass, field
from enum import Enum
from typing import Any, Awaitable, Optional, Protocol

import numpy as np

from tarnvale._args import check_float, check_int


class BackendType(Enum):
    SIMULATOR = "simulator"
    NOISY_SIMULATOR = "noisy_simulator"
    QPU = "qpu"
    MOCK = "mock"


class GateType(Enum):
    HADAMARD = "h"
    PAULI_X = "x"
    PAULI_Y = "y"
    PAULI_Z = "z"
    PHASE = "p"
    S = "s"
    T = "t"
    RX = "rx"
    RY = "ry"
    RZ = "rz"
    CNOT = "cnot"
    CZ = "cz"
    SWAP = "swap"
    TOFFOLI = "toffoli"
    MEASURE = "measure"


def _param_text(value: Any) -> str:
    # Shortest round-tripping decimal for floats of any kind (numpy scalars included).
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return repr(int(value))
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return repr(float(value))
    return repr(value)


@dataclass(repr=False)
class QuantumGate:
    gate_type: GateType
    qubits: list[int]
    parameters: Optional[dict[str, float]] = None
    label: Optional[str] = None

    def __repr__(self) -> str:
        qubits = ",".join(str(q) for q in self.qubits)
        params = ""
        if self.parameters:
            entries = ", ".join(f"'{k}': {_param_text(v)}" for k, v in self.parameters.items())
            params = f", params={{{entries}}}"
        return f"{self.gate_type.value}({qubits}{params})"


@dataclass(repr=False)
class QuantumCircuit:
    n_qubits: int
    gates: list[QuantumGate] = field(default_factory=list)
    metadata: dict[str, Any] = field(default_factory=dict)

    def add_gate(self, gate: QuantumGate) -> None:
        highest = max(gate.qubits) if gate.qubits else -1
        if highest >= self.n_qubits:
            raise ValueError(f"Gate acts on qubit {highest} but circuit has only {self.n_qubits} qubits")
        self.gates.append(gate)

    def depth(self) -> int:
        """Number of gates (not a layered depth)."""
        return len(self.gates)

    def gate_count(self) -> dict[GateType, int]:
        counts: dict[GateType, int] = {}
        for gate in self.gates:
            counts[gate.gate_type] = counts.get(gate.gate_type, 0) + 1
        return counts

    def __repr__(self) -> str:
        return f"QuantumCircuit(n_qubits={self.n_qubits}, depth={self.depth()}, gates={len(self.gates)})"


@dataclass
class ExecutionResult:
    counts: dict[str, int]
    probabilities: dict[str, float]
    total_shots: int
    metadata: dict[str, Any] = field(default_factory=dict)

    def most_common(self, n: int = 5) -> list[tuple[str, int]]:
        """The n most frequent outcomes; ties keep their insertion order."""
        n = check_int(n, "n")
        ranked = sorted(self.counts.items(), key=lambda item: item[1], reverse=True)
        return ranked[:n]


def checked_result(result: Any, source: str) -> ExecutionResult:
    """A device's answer for one circuit, which must be an `ExecutionResult`: anything else (None, an
    exception object, text) is the device's failure, never a result handed on."""
    if not isinstance(result, ExecutionResult):
        raise TypeError(f"{source} returned {type(result).__name__}, expected ExecutionResult")
    return result


@dataclass
class BackendCapabilities:
    max_qubits: int
    supported_gates: list[GateType]
    backend_type: BackendType
    supports_mid_circuit_measurement: bool = False
    supports_reset: bool = False
    max_shots: int = 10000
    native_gate_set: Optional[list[GateType]] = None
    connectivity: Optional[list[tuple[int, int]]] = None

    def supports_gate(self, gate_type: GateType) -> bool:
        return gate_type in self.supported_gates


class QuantumBackend(ABC):
    """The abstract quantum device. Devices keep their own state and configuration."""

    @abstractmethod
    async def initialize(self) -> None:
        """Connect, authenticate and prepare the device; raises when it cannot be prepared."""

    @abstractmethod
    async def execute_circuit(self, circuit: Any, shots: int = 1000, **kwargs: Any) -> ExecutionResult:
        """Run `circuit` `shots` times; unknown keyword options may be ignored."""

    @abstractmethod
    def get_capabilities(self) -> BackendCapabilities:
        ...

    @abstractmethod
    def get_backend_info(self) -> dict[str, Any]:
        ...

    @abstractmethod
    async def close(self) -> None:
        ...

    @abstractmethod
    def is_available(self) -> bool:
        ...

    async def validate_circuit(self, circuit: QuantumCircuit) -> bool:
        """Whether the circuit fits the device's qubit count and gate set (MEASURE included)."""
        capabilities = self.get_capabilities()
        if circuit.n_qubits > capabilities.max_qubits:
            return False
        return all(capabilities.supports_gate(gate.gate_type) for gate in circuit.gates)

    def optimize_circuit(self, circuit: QuantumCircuit) -> QuantumCircuit:
        return circuit

    def estimate_cost(self, circuit: QuantumCircuit, shots: int) -> float:
        """Estimated cost of the run in US dollars; simulators are free."""
        return 0.0


# Optional operations. No base class declares them: callers test for them with hasattr
# each time and fall back without them. These protocols only name what callers rely on.

class JobSubmittingDevice(Protocol):
    async def submit_job_async(self, circuit: Any, shots: int = 1000, **kwargs: Any) -> str: ...

    async def check_job_status(self, job_id: str) -> str:
        """One of "submitted", "running", "completed", "failed"."""

    async def get_job_result(self, job_id: str, original_circuit: Any = None) -> ExecutionResult: ...


class BatchExecutingDevice(Protocol):
    def execute_batch(self, circuits: list, shots: int) -> Awaitable[list[ExecutionResult]]: ...


class BlockingBatchDevice(Protocol):
    target: str

    def execute_batch(self, circuits: list, shots: int = 1000, parameters: Optional[list[dict]] = None,
                      max_workers: Optional[int] = None, use_parallel: bool = True) -> list[ExecutionResult]: ...


class SyncExecutingDevice(Protocol):
    def execute_circuit_sync(self, circuit: Any, shots: int = 1000) -> ExecutionResult: ...


# Building circuits -----------------------------------------------------------------


class CircuitBuilder:
    """Fluent builder: each gate method appends to `circuit` and returns the builder."""

    def __init__(self, n_qubits: int):
        self.circuit = QuantumCircuit(n_qubits=check_int(n_qubits, "n_qubits"))

    def _add(self, gate_type: GateType, qubits: list[int], angle: float | None = None) -> "CircuitBuilder":
        parameters = None if angle is None else {"angle": angle}
        self.circuit.add_gate(QuantumGate(gate_type, qubits, parameters))
        return self

    def h(self, qubit: int) -> "CircuitBuilder":
        return self._add(GateType.HADAMARD, [check_int(qubit, "qubit")])

    def x(self, qubit: int) -> "CircuitBuilder":
        return self._add(GateType.PAULI_X, [check_int(qubit, "qubit")])

    def y(self, qubit: int) -> "CircuitBuilder":
        return self._add(GateType.PAULI_Y, [check_int(qubit, "qubit")])

    def z(self, qubit: int) -> "CircuitBuilder":
        return self._add(GateType.PAULI_Z, [check_int(qubit, "qubit")])

    def rx(self, qubit: int, angle: float) -> "CircuitBuilder":
        return self._add(GateType.RX, [check_int(qubit, "qubit")], check_float(angle, "angle"))

    def ry(self, qubit: int, angle: float) -> "CircuitBuilder":
        return self._add(GateType.RY, [check_int(qubit, "qubit")], check_float(angle, "angle"))

    def rz(self, qubit: int, angle: float) -> "CircuitBuilder":
        return self._add(GateType.RZ, [check_int(qubit, "qubit")], check_float(angle, "angle"))

    def cnot(self, control: int, target: int) -> "CircuitBuilder":
        return self._add(GateType.CNOT, [check_int(control, "control"), check_int(target, "target")])

    def cz(self, control: int, target: int) -> "CircuitBuilder":
        return self._add(GateType.CZ, [check_int(control, "control"), check_int(target, "target")])

    def swap(self, qubit1: int, qubit2: int) -> "CircuitBuilder":
        return self._add(GateType.SWAP, [check_int(qubit1, "qubit1"), check_int(qubit2, "qubit2")])

    def measure_all(self) -> "CircuitBuilder":
        return self.measure(*range(self.circuit.n_qubits))

    def measure(self, *qubits: int) -> "CircuitBuilder":
        for qubit in qubits:
            self._add(GateType.MEASURE, [qubit])
        return self

    def build(self) -> QuantumCircuit:
        """The builder's own circuit, not a copy."""
        return self.circuit


def create_bell_state_circuit() -> QuantumCircuit:
    return CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()


def create_ghz_state_circuit(n_qubits: int) -> QuantumCircuit:
    builder = CircuitBuilder(n_qubits).h(0)
    for i in range(builder.circuit.n_qubits - 1):
        builder.cnot(i, i + 1)
    return builder.measure_all().build()


def amplitude_encode_to_circuit(vector: Any) -> QuantumCircuit:
    """RY rotations from the magnitudes of the first n normalised entries, then a CNOT chain.

    n = ceil(log2(len(vector))). The vector is not padded; signs and phases are dropped.
    An empty vector raises OverflowError (no qubit count exists for it).
    """
    v = np.asarray(vector)
    v = v / np.linalg.norm(v)
    length = len(v)
    n = int(np.ceil(np.log2(length)))
    builder = CircuitBuilder(n)
    for i in range(min(n, length)):
        a = float(np.abs(v[i]))
        if a > 1e-10:
            builder.ry(i, 2 * np.arcsin(min(a, 1.0)))
    for i in range(n - 1):
        builder.cnot(i, i + 1)
    return builder.build()
