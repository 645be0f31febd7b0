"""What the local simulator devices (Lightning, qsim) share: their input forms and their tallies.

Both devices run gate programs. Through the contract's `execute_circuit` they also take a
device circuit built with `CircuitBuilder`, which becomes an equivalent gate program here.
Both sample every qubit at the end of a run, so a device circuit's MEASURE gates carry no
information beyond "measure"; a gate after a measurement of its qubit would need a
mid-circuit measurement, which these devices do not offer, and is refused.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from tarnvale import _lowering
from tarnvale.backends.device_contract import GateType as DeviceGateType
from tarnvale.backends.device_contract import QuantumCircuit
from tarnvale.core import GateProgram, GateType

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
            if not gate.parameters or "angle" not in gate.parameters:
                raise ValueError(f"{gate!r} has no 'angle' parameter")
            parameters = {"angle": gate.parameters["angle"]}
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
