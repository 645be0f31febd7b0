"""Circuit and operator equivalence checking."""

from __future__ import annotations

import numpy as np

from tarnvale._args import check_float, check_int, check_type, numeric_array, within_rounding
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


def _at_least_zero(distance: float) -> float:
    """1 − an overlap that rounding put a hair above 1 is 0, not negative; NaN stays NaN."""
    return 0.0 if distance < 0.0 else float(distance)


def _distance(U1: np.ndarray, U2: np.ndarray) -> float:
    """1 − |tr(U1^H · U2)| / N of two unitaries of one shape."""
    return _at_least_zero(1.0 - abs(_overlap(U1, U2)))


def _unitarity_deviation(matrix: np.ndarray) -> float:
    """‖U^H·U − I‖_F of a square matrix."""
    product = matrix.conj().T @ matrix
    return float(np.linalg.norm(product - np.eye(matrix.shape[0])))


def _require_unitary(matrix: np.ndarray, name: str, tolerance: float) -> None:
    # The distance means nothing for other matrices (it can go negative). Judged at the caller's
    # tolerance, but never tighter than the default or than the matrix's own rounding: a tolerance
    # of 0 (or NaN) would refuse every unitary that rounding left a hair off.
    deviation = _unitarity_deviation(matrix) if matrix.shape[0] == matrix.shape[1] else float("inf")
    if not deviation < within_rounding(max(_DEFAULT_TOLERANCE, tolerance), matrix):
        raise ValueError(f"Argument '{name}' is not a unitary matrix (‖U^H·U − I‖ = {deviation:.3g})")


def _unitary_equivalence(U1, U2, tolerance: float, names=("U1", "U2")) -> tuple[bool, float]:
    U1 = numeric_array(U1, names[0], ndim=2)
    U2 = numeric_array(U2, names[1], ndim=2)
    if U1.shape != U2.shape:
        return False, float("inf")
    _require_unitary(U1, names[0], tolerance)
    _require_unitary(U2, names[1], tolerance)
    distance = _distance(U1, U2)
    return bool(distance < tolerance), float(distance)


def check_unitary_equivalence(U1, U2, tolerance=_DEFAULT_TOLERANCE) -> tuple[bool, float]:
    """(equal up to a global phase, 1 − |tr(U1^H U2)| / N); (False, inf) for unequal shapes.

    ValueError naming the argument for a matrix that is not unitary within `tolerance` (or
    1e-10, or n·ε of its float type, whichever is largest), is empty or is not two-dimensional;
    TypeError for one that does not hold numbers. The distance is never negative.
    """
    return _unitary_equivalence(U1, U2, check_float(tolerance, "tolerance"))


def check_state_equivalence(state1, state2, tolerance=_DEFAULT_TOLERANCE) -> tuple[bool, float]:
    """(equal up to length and phase, 1 − |⟨a, b⟩|) for the two vectors normalised."""
    tolerance = check_float(tolerance, "tolerance")
    a = np.asarray(state1) / np.linalg.norm(state1)
    b = np.asarray(state2) / np.linalg.norm(state2)
    distance = _at_least_zero(1.0 - abs(np.vdot(a, b)))
    return bool(distance < tolerance), distance


def check_circuit_equivalence(circuit1, circuit2, tolerance=_DEFAULT_TOLERANCE) -> tuple[bool, dict]:
    tolerance = check_float(tolerance, "tolerance")
    if circuit1.n_qubits != circuit2.n_qubits:
        return False, {"reason": "Different number of qubits"}
    # Program unitaries are unitary by construction: no unitarity test of 2^n × 2^n products.
    distance = _distance(_circuit_to_matrix(circuit1), _circuit_to_matrix(circuit2))
    equivalent = bool(distance < tolerance)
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
                    same = bool(_distance(unitary_of(i), unitary_of(j)) < self.tolerance)
                matrix[i, j] = matrix[j, i] = same
        return {"n_circuits": n, "equivalence_matrix": matrix, "all_equivalent": bool(matrix.all())}
