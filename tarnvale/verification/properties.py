"""Unitarity, reversibility, commutation and decomposition checks of gate programs."""

from __future__ import annotations

import numpy as np

from tarnvale import _engine
from tarnvale._args import check_float, check_int, check_type, numeric_array
from tarnvale._lowering import lower_gate_program
from tarnvale.core import GateProgram, GateType  # noqa: F401  the verification modules' gate model
from tarnvale.verification.equivalence import _circuit_to_matrix, _unitarity_deviation

_DEFAULT_TOLERANCE = 1e-10
# Fixed: no caller's tolerance reaches the commutation test.
_COMMUTATION_THRESHOLD = 1e-10


def is_unitary(matrix, tolerance=_DEFAULT_TOLERANCE) -> tuple[bool, float]:
    """(‖U^H U − I‖_F < tolerance, that deviation); (False, inf) for a matrix that is not square.

    `matrix` is an array or nested lists of numbers; ValueError for one that is empty or not
    two-dimensional, TypeError for one that does not hold numbers.
    """
    tolerance = check_float(tolerance, "tolerance")
    matrix = numeric_array(matrix, "matrix", ndim=2)
    if matrix.shape[0] != matrix.shape[1]:
        return False, float("inf")
    deviation = _unitarity_deviation(matrix)
    return bool(deviation < tolerance), deviation


def is_reversible(circuit) -> bool:
    """Whether the program's unitary is unitary; any failure to build or test it gives False."""
    try:
        return is_unitary(_circuit_to_matrix(circuit))[0]
    except Exception:
        return False


def _commutator_norms(program) -> np.ndarray:
    """Full-register commutator norms of every pair of the program's gates, in one engine call."""
    return _engine.commutator_norms(lower_gate_program(program, lower_controls=True).compile())


def check_commutativity(gate1, gate2, targets1, targets2, n_qubits) -> tuple[bool, float]:
    """(‖G1·G2 − G2·G1‖_F < 1e-10, that norm) for two gates embedded in `n_qubits` qubits.

    The gates carry no parameters, so a rotation type (which needs an angle) raises ValueError.
    """
    from tarnvale.core import GateProgram

    check_type(targets1, "targets1", list)
    check_type(targets2, "targets2", list)
    n_qubits = check_int(n_qubits, "n_qubits")
    first = GateProgram(n_qubits).add_gate(gate1, targets1)
    second = GateProgram(n_qubits).add_gate(gate2, targets2)
    pair = GateProgram(n_qubits)
    pair.gates = first.gates + second.gates
    norm = float(_commutator_norms(pair)[0, 1])
    return bool(norm < _COMMUTATION_THRESHOLD), norm


def verify_gate_decomposition(original_gate, decomposed_circuit, tolerance=_DEFAULT_TOLERANCE) -> tuple[bool, dict]:
    """Whether the program implements `original_gate` up to a global phase, as
    `check_unitary_equivalence` judges it; a gate that is not unitary is refused by name."""
    from tarnvale.verification.equivalence import _unitary_equivalence

    tolerance = check_float(tolerance, "tolerance")
    unitary = _circuit_to_matrix(decomposed_circuit)
    correct, distance = _unitary_equivalence(original_gate, unitary, tolerance,
                                             names=("original_gate", "decomposed_circuit"))
    return correct, {
        "distance": distance,
        "n_gates": len(decomposed_circuit.gates),
        "depth": decomposed_circuit.depth,
        "correct": correct,
    }


class PropertyVerifier:
    """Reports the unitarity, reversibility, commutation and identity of one gate program."""

    def __init__(self, tolerance=_DEFAULT_TOLERANCE):
        self.tolerance = check_float(tolerance, "tolerance")

    def verify_unitarity(self, circuit) -> dict:
        unitary, deviation = is_unitary(_circuit_to_matrix(circuit), self.tolerance)
        return {
            "is_unitary": unitary,
            "deviation": deviation,
            "n_qubits": circuit.n_qubits,
            "n_gates": len(circuit.gates),
            "depth": circuit.depth,
        }

    def verify_reversibility(self, circuit) -> dict:
        reversible = is_reversible(circuit)
        try:
            rebuilt = GateProgram(circuit.n_qubits)
            for gate in reversed(circuit.gates):
                rebuilt.add_gate(gate.gate_type, gate.targets)
            can_construct = True
        except Exception:
            can_construct = False
        return {"is_reversible": reversible, "can_construct_inverse": can_construct, "n_qubits": circuit.n_qubits}

    def analyze_commutativity(self, circuit) -> dict:
        """Every pair of gates judged as the program holds them (angles, controls), in one engine call."""
        gates = circuit.gates
        n = len(gates)
        matrix = np.eye(n, dtype=bool)
        if n >= 2:
            # Named as the first failing pair (0, j) would name it: gate 0 is its first gate.
            for index, gate in enumerate(gates):
                check_type(gate.targets, "targets1" if index == 0 else "targets2", list)
            matrix = _commutator_norms(circuit) < _COMMUTATION_THRESHOLD
            np.fill_diagonal(matrix, True)
        commuting = (int(np.count_nonzero(matrix)) - n) // 2
        total = n * (n - 1) // 2
        return {
            "n_gates": n,
            "commute_matrix": matrix,
            "n_commuting_pairs": commuting,
            "total_pairs": total,
            "commutativity_ratio": commuting / total if total > 0 else 1.0,
        }

    def verify_identity(self, circuit) -> dict:
        unitary = _circuit_to_matrix(circuit)
        distance = float(np.linalg.norm(unitary - np.eye(unitary.shape[0])))
        return {
            "is_identity": bool(distance < self.tolerance),
            "distance_from_identity": distance,
            "n_qubits": circuit.n_qubits,
            "n_gates": len(circuit.gates),
        }

    def check_all_properties(self, circuit) -> dict:
        unitarity = self.verify_unitarity(circuit)
        reversibility = self.verify_reversibility(circuit)
        commutativity = self.analyze_commutativity(circuit)
        identity = self.verify_identity(circuit)
        return {
            "unitarity": unitarity,
            "reversibility": reversibility,
            "commutativity": commutativity,
            "identity": identity,
            "summary": {
                "is_unitary": unitarity["is_unitary"],
                "is_reversible": reversibility["is_reversible"],
                "is_identity": identity["is_identity"],
                "n_qubits": circuit.n_qubits,
                "n_gates": len(circuit.gates),
                "depth": circuit.depth,
            },
        }
