"""Circuit and operator equivalence checking."""

from __future__ import annotations

import numpy as np

from tarnvale._args import check_float, check_int, check_type
from tarnvale._lowering import lower_gate_program
from tarnvale.core import GateProgram, GateType  # noqa: F401  the verification modules' gate model

_DEFAULT_TOLERANCE = 1e-10


def _circuit_to_matrix(circuit) -> np.ndarray:
    """The program's 2^n × 2^n unitary, qubit 0 the most significant bit of an index.

    Every gate type with its parameters and its `controls`, as the engine runs it. A rotation
    without an angle, an unbound symbolic angle or a gate naming a qubit twice raises ValueError.
    """
    return lower_gate_program(circuit, lower_controls=True).unitary()


def _single_qubit_gate_matrix(gate, target, n_qubits) -> np.ndarray:
    """`gate` on qubit `target` of an `n_qubits` register; a target outside it gives the identity."""
    target = check_int(target, "target")
    n_qubits = check_int(n_qubits, "n_qubits")
    if not 0 <= target < n_qubits:
        return np.eye(1 << max(n_qubits, 0), dtype=complex)
    left = np.eye(1 << target, dtype=complex)
    right = np.eye(1 << (n_qubits - 1 - target), dtype=complex)
    return np.kron(np.kron(left, np.asarray(gate, dtype=complex)), right)


def _cnot_matrix(n_qubits, control, target) -> np.ndarray:
    """The CNOT of `control` onto `target` as a 0/1 matrix: column i holds its 1 in the row of i's image."""
    n_qubits = check_int(n_qubits, "n_qubits")
    control = check_int(control, "control")
    target = check_int(target, "target")
    control_shift, target_shift = n_qubits - 1 - control, n_qubits - 1 - target
    if control_shift < 0 or target_shift < 0:
        raise ValueError("negative shift count")
    dim = 1 << n_qubits
    columns = np.arange(dim, dtype=np.int64)
    if control_shift >= 63:  # a negative control selects no basis state
        controlled = np.zeros(dim, dtype=bool)
    else:
        controlled = ((columns >> control_shift) & 1).astype(bool)
    rows = columns.copy()
    if controlled.any():
        if target_shift >= n_qubits:
            raise IndexError(f"index {dim} is out of bounds for axis 0 with size {dim}")
        rows[controlled] ^= 1 << target_shift
    matrix = np.zeros((dim, dim), dtype=complex)
    matrix[rows, columns] = 1.0
    return matrix


def _overlap(U1: np.ndarray, U2: np.ndarray) -> complex:
    """tr(U1^H · U2) / rows, without forming the product."""
    return complex(np.vdot(U1, U2)) / U1.shape[0]


def check_unitary_equivalence(U1, U2, tolerance=_DEFAULT_TOLERANCE) -> tuple[bool, float]:
    """(equal up to a global phase, 1 − |tr(U1^H U2)| / N); (False, inf) for unequal shapes."""
    tolerance = check_float(tolerance, "tolerance")
    U1, U2 = np.asarray(U1), np.asarray(U2)
    if U1.shape != U2.shape:
        return False, float("inf")
    distance = 1.0 - abs(_overlap(U1, U2))
    return bool(distance < tolerance), float(distance)


def check_state_equivalence(state1, state2, tolerance=_DEFAULT_TOLERANCE) -> tuple[bool, float]:
    """(equal up to length and phase, 1 − |⟨a, b⟩|) for the two vectors normalised."""
    tolerance = check_float(tolerance, "tolerance")
    a = np.asarray(state1) / np.linalg.norm(state1)
    b = np.asarray(state2) / np.linalg.norm(state2)
    distance = 1.0 - abs(np.vdot(a, b))
    return bool(distance < tolerance), float(distance)


def check_circuit_equivalence(circuit1, circuit2, tolerance=_DEFAULT_TOLERANCE) -> tuple[bool, dict]:
    tolerance = check_float(tolerance, "tolerance")
    if circuit1.n_qubits != circuit2.n_qubits:
        return False, {"reason": "Different number of qubits"}
    U1 = _circuit_to_matrix(circuit1)
    U2 = _circuit_to_matrix(circuit2)
    equivalent, distance = check_unitary_equivalence(U1, U2, tolerance)
    return equivalent, {
        "unitary_distance": distance,
        "n_qubits": circuit1.n_qubits,
        "circuit1_depth": circuit1.depth,
        "circuit2_depth": circuit2.depth,
        "circuit1_gates": len(circuit1.gates),
        "circuit2_gates": len(circuit2.gates),
    }


def circuits_equal_up_to_phase(circuit1, circuit2, tolerance=_DEFAULT_TOLERANCE) -> bool:
    return check_circuit_equivalence(circuit1, circuit2, tolerance)[0]


class EquivalenceChecker:
    """Class for checking various types of equivalence."""

    def __init__(self, tolerance=_DEFAULT_TOLERANCE):
        self.tolerance = check_float(tolerance, "tolerance")

    def check_unitary(self, U1, U2) -> dict:
        equivalent, distance = check_unitary_equivalence(U1, U2, self.tolerance)
        U1, U2 = np.asarray(U1), np.asarray(U2)
        global_phase = float(np.angle(_overlap(U1, U2))) if equivalent else None
        return {
            "equivalent": equivalent,
            "distance": distance,
            "global_phase": global_phase,
            "matrix_norm_diff": float(np.linalg.norm(U1 - U2)),
        }

    def check_circuit(self, circuit1, circuit2) -> dict:
        equivalent, details = check_circuit_equivalence(circuit1, circuit2, self.tolerance)
        result = {"equivalent": equivalent, "details": details}
        if circuit1.n_qubits == circuit2.n_qubits:
            U1 = _circuit_to_matrix(circuit1)
            U2 = _circuit_to_matrix(circuit2)
            tests = []
            for i in range(min(U1.shape[0], 4)):
                # U·e_i is column i.
                same, distance = check_state_equivalence(U1[:, i], U2[:, i], self.tolerance)
                tests.append({"input_state": i, "equivalent": same, "distance": distance})
            result["basis_state_tests"] = tests
        return result

    def compare_multiple_circuits(self, circuits) -> dict:
        check_type(circuits, "circuits", list)
        n = len(circuits)
        matrix = np.zeros((n, n), dtype=bool)
        # Each program's unitary once; pairs of different widths stay False.
        unitaries: dict[int, np.ndarray] = {}

        def unitary_of(index: int) -> np.ndarray:
            if index not in unitaries:
                unitaries[index] = _circuit_to_matrix(circuits[index])
            return unitaries[index]

        for i in range(n):
            matrix[i, i] = True
            for j in range(i + 1, n):
                same = False
                if circuits[i].n_qubits == circuits[j].n_qubits:
                    same = check_unitary_equivalence(unitary_of(i), unitary_of(j), self.tolerance)[0]
                matrix[i, j] = matrix[j, i] = same
        return {"n_circuits": n, "equivalence_matrix": matrix, "all_equivalent": bool(matrix.all())}
