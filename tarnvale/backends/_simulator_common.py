"""What the local simulator devices (Lightning, qsim) share: their gate set, input forms, tallies
and the contract operations that do not depend on the simulator underneath.

Both devices run gate programs. Through the contract's `execute_circuit` they also take a
device circuit built with `CircuitBuilder`, which becomes an equivalent gate program here.
Both sample every qubit at the end of a run, so a device circuit's MEASURE gates carry no
information beyond "measure"; a gate after a measurement of its qubit would need a
mid-circuit measurement, which these devices do not offer, and is refused.
"""

from __future__ import annotations

from abc import abstractmethod
from typing import Any, ClassVar, Optional

import numpy as np

from tarnvale import _lowering
from tarnvale._args import check_int, check_type
from tarnvale.backends.device_contract import BackendCapabilities, BackendType, ExecutionResult, QuantumBackend
from tarnvale.backends.device_contract import GateType as DeviceGateType
from tarnvale.backends.device_contract import QuantumCircuit
from tarnvale.core import GateProgram, GateType

GATE_SET = (GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T,
            GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT, GateType.CZ, GateType.SWAP)

# Device gate kinds with a counterpart in the simulators' gate set; MEASURE is handled apart.
_PROGRAM_GATES: dict[DeviceGateType, GateType] = {
    DeviceGateType.HADAMARD: GateType.H,
    DeviceGateType.PAULI_X: GateType.X,
    DeviceGateType.PAULI_Y: GateType.Y,
    DeviceGateType.PAULI_Z: GateType.Z,
    DeviceGateType.S: GateType.S,
    DeviceGateType.T: GateType.T,
    DeviceGateType.RX: GateType.RX,
    DeviceGateType.RY: GateType.RY,
    DeviceGateType.RZ: GateType.RZ,
    DeviceGateType.CNOT: GateType.CNOT,
    DeviceGateType.CZ: GateType.CZ,
    DeviceGateType.SWAP: GateType.SWAP,
}
_ROTATIONS = {GateType.RX, GateType.RY, GateType.RZ}


def as_gate_program(circuit: Any, device: str) -> GateProgram:
    """`circuit` itself when it is a gate program; a device circuit as an equivalent gate program."""
    if isinstance(circuit, GateProgram):
        return circuit
    if not isinstance(circuit, QuantumCircuit):
        raise TypeError(f"{device} cannot run a {type(circuit).__name__}: "
                        f"expected a GateProgram or a QuantumCircuit")
    program = GateProgram(circuit.n_qubits)
    measured: set[int] = set()
    for gate in circuit.gates:
        if gate.gate_type is DeviceGateType.MEASURE:
            measured.update(gate.qubits)
            continue
        gate_type = _PROGRAM_GATES.get(gate.gate_type)
        if gate_type is None:
            raise ValueError(f"{device} does not support {gate.gate_type} gates")
        if measured.intersection(gate.qubits):
            raise ValueError(f"{device} does not support mid-circuit measurement: {gate!r} follows a "
                             f"measurement of its qubit")
        parameters = None
        if gate_type in _ROTATIONS:
            parameters = {"angle": _lowering.device_angle(gate)}
        program.add_gate(gate_type, list(gate.qubits), parameters=parameters)
    return program


def tally(samples: Any, shots: int, n_qubits: int) -> tuple[dict[str, int], dict[str, float]]:
    """Counts and probabilities (count / shots) of per-shot rows of bits, column q being qubit q.

    Keys have one character per qubit, qubit 0 leftmost, and come in ascending order.
    """
    rows = np.asarray(samples).reshape(shots, n_qubits).astype(np.int64)
    # Packing a row into its index (qubit 0 most significant) keeps the rows' lexicographic order.
    weights = np.left_shift(np.int64(1), np.arange(n_qubits - 1, -1, -1, dtype=np.int64))
    outcomes, counts = np.unique(rows @ weights, return_counts=True)
    counts_map = _lowering.counts_dict(outcomes, counts, n_qubits)
    probabilities = dict(zip(counts_map, (counts / shots).tolist()))
    return counts_map, probabilities


class SimulatorDevice(QuantumBackend):
    """A local simulator device: ready once built, closed for good by `close`; a subclass names itself."""

    _DEVICE_NAME: ClassVar[str]
    _initialized: bool

    @abstractmethod
    def execute(self, circuit: GateProgram, shots: int = 1000, parameters: Optional[dict] = None
                ) -> ExecutionResult:
        ...

    def _capabilities(self, max_qubits: int) -> BackendCapabilities:
        return BackendCapabilities(
            max_qubits=max_qubits,
            supported_gates=list(GATE_SET),
            backend_type=BackendType.SIMULATOR,
            native_gate_set=list(GATE_SET),
        )

    def _require_initialized(self) -> None:
        if not self._initialized:
            raise RuntimeError(f"{self._DEVICE_NAME} not initialized")

    def _run_arguments(self, circuit: GateProgram, shots: Any, parameters: Any) -> tuple[GateProgram, int]:
        """The program to sample, bound to `parameters`, and the checked shot count."""
        shots = check_int(shots, "shots", exact=True)
        check_type(parameters, "parameters", dict, optional=True)
        self._require_initialized()
        if parameters:
            circuit = circuit.bind_parameters(parameters)
        return circuit, shots

    def execute_batch(self, circuits: list, shots: int = 1000, parameters: Optional[list] = None) -> list:
        """Run the programs one after the other, the i-th with the i-th parameter set."""
        check_type(circuits, "circuits", list)
        shots = check_int(shots, "shots", exact=True)
        check_type(parameters, "parameters", list, optional=True)
        if parameters is None:
            parameters = [None] * len(circuits)
        if len(parameters) < len(circuits):
            raise ValueError(f"Number of circuits ({len(circuits)}) must match number of parameter sets "
                             f"({len(parameters)})")
        return [self.execute(circuit, shots=shots, parameters=params)
                for circuit, params in zip(circuits, parameters)]

    # Contract and lifecycle --------------------------------------------------------

    async def initialize(self) -> None:
        """Nothing to do: the device is ready once built, and a closed one stays closed."""

    async def execute_circuit(self, circuit: Any, shots: int = 1000, **kwargs: Any) -> ExecutionResult:
        """Run a gate program or a device circuit through `execute`; only the keyword "parameters" is read."""
        program = as_gate_program(circuit, self._DEVICE_NAME)
        return self.execute(program, shots=shots, parameters=kwargs.get("parameters"))

    def is_available(self) -> bool:
        return self._initialized

    def reset(self) -> None:
        """Nothing to reset: the device keeps no state between runs."""
