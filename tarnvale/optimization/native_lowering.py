"""Lowering Cirq circuits for IonQ devices into Cirq rotations, H and CNOT.

Each operation is rewritten by a fixed table keyed by its gate's name; gates the
table does not name pass through, and so do operations without a gate (classically
controlled ones, subcircuits), unchanged. The compiler keeps running totals over every
circuit it compiled, from which it estimates a speedup.
"""

import math
from typing import Any, Dict, List, Tuple  # noqa: F401  (annotations)

import cirq
import numpy as np

from tarnvale._args import angle_number, check_int, real_number

_EFFICIENCY = 0.8


def _gate_name(gate) -> str:
    return str(gate).split("(", 1)[0]


# The numbers Cirq's gates keep their angles and phases in (exponents in half turns).
_ANGLE_ATTRIBUTES = ("exponent", "global_shift", "phase_exponent", "x_exponent", "z_exponent",
                     "axis_phase_exponent", "theta", "phi")


def _refuse_non_finite(operation) -> None:
    """A NaN or infinite angle is refused by name, as the lowering refuses it: the clean-up would merge
    it into a NaN gate and drop that as negligible, with the gates it was merged with."""
    operation = operation.without_classical_controls()
    gate = operation.gate
    if gate is None:
        # A subcircuit keeps its angles in the operations it holds (its parameters resolved there);
        # every repetition holds the same ones, so one is read.
        if isinstance(operation, cirq.CircuitOperation):
            operation = operation.replace(repetitions=1, repetition_ids=None, use_repetition_ids=False,
                                          repeat_until=None)
        for inner in cirq.decompose_once(operation, default=()):
            _refuse_non_finite(inner)
        return
    held = gate
    while getattr(held, "sub_gate", None) is not None:  # controlled or parallel: the angle is the sub-gate's
        held = held.sub_gate
    for attribute in _ANGLE_ATTRIBUTES:
        value = getattr(held, attribute, None)
        number = real_number(value)
        if number is not None and not math.isfinite(number):  # symbols pass, as the gate passes
            angle_number(value, f"{gate} on {', '.join(map(str, operation.qubits))}", attribute)


class IonQNativeCompiler:
    """Rewrites Cirq circuits for IonQ devices and keeps compile statistics."""

    def __init__(self, optimization_level: int = 2):
        self.optimization_level = check_int(optimization_level, "optimization_level")
        self.circuits_compiled = 0
        self.total_gates_before = 0
        self.total_gates_after = 0

    def compile(self, circuit: cirq.Circuit) -> cirq.Circuit:
        gates_before = len(list(circuit.all_operations()))
        native_circuit = cirq.Circuit()
        for moment in circuit:
            for operation in moment:
                _refuse_non_finite(operation)
                if operation.gate is None:
                    # Classically controlled operations, subcircuits: no gate to look up, and
                    # rebuilding one from its qubits would lose what it is. Kept whole.
                    native_circuit.append(operation)
                else:
                    native_circuit.append(self._decompose_gate(operation.gate, operation.qubits))
        if self.optimization_level >= 2:
            native_circuit = self._optimize_circuit(native_circuit)
        gates_after = len(list(native_circuit.all_operations()))

        self.circuits_compiled += 1
        self.total_gates_before += gates_before
        self.total_gates_after += gates_after
        return native_circuit

    # Lowering rules ----------------------------------------------------------------

    def _decompose_gate(self, gate, qubits) -> List[Any]:
        name = _gate_name(gate)
        if name == "Rx":
            return self._decompose_rx(gate, qubits)
        if name == "Ry":
            return self._decompose_ry(gate, qubits)
        if name == "Rz":
            return self._decompose_rz(gate, qubits)
        if name in ("X", "Y", "Z"):
            return self._decompose_pauli(gate, qubits)
        if name == "H":
            return self._decompose_h(qubits)
        if name in ("CNOT", "CX"):
            return self._decompose_cnot(qubits)
        if name == "CZ":
            return self._decompose_cz(qubits)
        return [gate.on(*qubits)]

    def _decompose_rx(self, gate, qubits) -> List[Any]:
        return [gate.on(*qubits)]

    def _decompose_ry(self, gate, qubits) -> List[Any]:
        return [gate.on(*qubits)]

    def _decompose_rz(self, gate, qubits) -> List[Any]:
        return [gate.on(*qubits)]

    def _decompose_pauli(self, gate, qubits) -> List[Any]:
        rotation = {"X": cirq.rx, "Y": cirq.ry, "Z": cirq.rz}.get(_gate_name(gate))
        if rotation is None:
            return [gate.on(*qubits)]
        return [rotation(np.pi).on(*qubits)]

    def _decompose_h(self, qubits) -> List[Any]:
        return [cirq.rz(np.pi).on(*qubits), cirq.ry(np.pi / 2).on(*qubits)]

    def _decompose_cnot(self, qubits) -> List[Any]:
        return [cirq.CNOT(*qubits)]

    def _decompose_cz(self, qubits) -> List[Any]:
        control, target = qubits
        return [cirq.H(target), cirq.CNOT(control, target), cirq.H(target)]

    # Clean-up ----------------------------------------------------------------------

    def _optimize_circuit(self, circuit: cirq.Circuit) -> cirq.Circuit:
        # The clean-up is best effort: a pass that fails leaves the last good circuit.
        # Each run of single-qubit gates becomes one PhasedXZ gate.
        try:
            circuit = cirq.merge_single_qubit_gates_to_phxz(circuit)
            circuit = cirq.drop_empty_moments(circuit)
            circuit = cirq.drop_negligible_operations(circuit, atol=1e-8)
        except Exception:
            pass
        return circuit

    # Statistics --------------------------------------------------------------------

    def estimate_speedup(self) -> float:
        if self.total_gates_before == 0:
            return 1.0
        gate_reduction = 1 - self.total_gates_after / self.total_gates_before
        return 1 / (1 - gate_reduction * _EFFICIENCY)

    def stats(self) -> Dict[str, Any]:
        if self.circuits_compiled == 0:
            return {"circuits_compiled": 0, "avg_gates_before": 0, "avg_gates_after": 0, "gate_reduction": 0,
                    "estimated_speedup": 1.0}
        avg_before = self.total_gates_before / self.circuits_compiled
        avg_after = self.total_gates_after / self.circuits_compiled
        gate_reduction = 1 - avg_after / avg_before if avg_before > 0 else 0
        return {
            "circuits_compiled": self.circuits_compiled,
            "total_gates_before": self.total_gates_before,
            "total_gates_after": self.total_gates_after,
            "avg_gates_before": avg_before,
            "avg_gates_after": avg_after,
            "gate_reduction": gate_reduction,
            "estimated_speedup": self.estimate_speedup(),
            "optimization_level": self.optimization_level,
        }
