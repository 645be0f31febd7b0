"""Layer circuits for the runtime tests, and their exact results computed independently with Cirq."""

from __future__ import annotations

from dataclasses import dataclass

import cirq
import numpy as np


@dataclass
class LayerRecord:
    """A layer circuit record of the test's own (attributes only, as the runtime reads them)."""

    n_qubits: int
    gates: list
    parameters: dict
    measurement_bases: list


def random_layer_circuit(rng: np.random.Generator, n_qubits: int, depth: int = 2, bases=("Z", "X", "Y"),
                         data_width: int | None = None) -> LayerRecord:
    """Encoding, then per layer RX/RY/RZ on every qubit and a ring of CNOT and CZ gates."""
    dim = 1 << n_qubits
    data = rng.normal(size=dim) * rng.uniform(0.1, 1.0)
    data[rng.random(dim) < 0.25] = 0.0
    gates = [{"type": "encoding", "method": "amplitude", "qubits": list(range(n_qubits))}]
    parameters: dict = {"data": data}
    for layer in range(depth):
        for q in range(n_qubits):
            for kind in ("RY", "RZ", "RX"):
                name = f"theta_{layer}_{q}_{kind[1].lower()}"
                parameters[name] = float(rng.uniform(-np.pi, np.pi))
                gates.append({"type": kind, "qubit": q, "param": name})
        for q in range(n_qubits - 1):
            gates.append({"type": "CNOT" if q % 2 == 0 else "CZ", "control": q, "target": q + 1})
    return LayerRecord(n_qubits, gates, parameters, list(bases))


_CIRQ_ONE = {"H": cirq.H, "X": cirq.X, "Y": cirq.Y, "Z": cirq.Z, "S": cirq.S, "T": cirq.T}
_CIRQ_ROT = {"RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}
_CIRQ_TWO = {"CNOT": cirq.CNOT, "CZ": cirq.CZ, "SWAP": cirq.SWAP}


def cirq_state(record: LayerRecord) -> np.ndarray:
    """Final state from the renormalised data (|0…0⟩ for none or all-zero), qubit 0 most significant."""
    qubits = cirq.LineQubit.range(record.n_qubits)
    circuit = cirq.Circuit()
    for gate in record.gates:
        kind = gate["type"]
        if kind in _CIRQ_ONE:
            circuit.append(_CIRQ_ONE[kind](qubits[gate["qubit"]]))
        elif kind in _CIRQ_ROT:
            circuit.append(_CIRQ_ROT[kind](record.parameters.get(gate.get("param"), 0.0))(qubits[gate["qubit"]]))
        elif kind in _CIRQ_TWO:
            circuit.append(_CIRQ_TWO[kind](qubits[gate["control"]], qubits[gate["target"]]))
    dim = 1 << record.n_qubits
    initial = np.zeros(dim, dtype=np.complex128)
    data = record.parameters.get("data")
    if data is not None and np.linalg.norm(data) > 0:
        initial[:] = np.asarray(data) / np.linalg.norm(data)
    else:
        initial[0] = 1.0
    circuit.append(cirq.I.on_each(*qubits))  # every qubit in the result, even idle ones
    result = cirq.Simulator(dtype=np.complex128).simulate(circuit, qubit_order=qubits, initial_state=initial)
    return result.final_state_vector


def cirq_expectations(record: LayerRecord) -> dict[str, list[float]]:
    state = cirq_state(record)
    qubits = cirq.LineQubit.range(record.n_qubits)
    paulis = {"X": cirq.X, "Y": cirq.Y, "Z": cirq.Z}
    order = {q: i for i, q in enumerate(qubits)}
    return {b: [float(np.real(cirq.PauliString(paulis[b](q)).expectation_from_state_vector(state, order)))
                for q in qubits]
            for b in record.measurement_bases}


def assert_within_5_sigma(measured: dict, exact: dict, shots: int) -> None:
    for basis, values in exact.items():
        sigma = np.sqrt(np.maximum(1.0 - np.square(values), 1e-12) / shots)
        assert np.all(np.abs(np.asarray(measured[basis]) - values) <= 5 * sigma + 1e-9), (basis, measured[basis],
                                                                                          values)
