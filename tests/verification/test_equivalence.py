import math

import numpy as np
import pytest

from tarnvale.core import GateProgram, GateType
from tarnvale.verification import equivalence as eq
from tarnvale.verification.equivalence import (EquivalenceChecker, _circuit_to_matrix, _cnot_matrix,
                                               _single_qubit_gate_matrix, check_circuit_equivalence,
                                               check_state_equivalence, check_unitary_equivalence,
                                               circuits_equal_up_to_phase)
from program_checks import program_of as program

X = np.array([[0, 1], [1, 0]], dtype=complex)
Z = np.diag([1, -1]).astype(complex)
I2 = np.eye(2, dtype=complex)

ONE_QUBIT = [GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T, GateType.RX, GateType.RY,
             GateType.RZ, GateType.GPI, GateType.GPI2]
ARITY = {GateType.CNOT: 2, GateType.CZ: 2, GateType.SWAP: 2, GateType.MS: 2, GateType.CCX: 3, GateType.CSWAP: 3}


def random_controlled_program(rng, n, n_gates):
    """Every gate type, random angles, and extra controls on qubits the gate leaves free."""
    kinds = [k for k in GateType if ARITY.get(k, 1) <= n]
    p = GateProgram(n)
    for _ in range(n_gates):
        kind = kinds[rng.integers(len(kinds))]
        arity = ARITY.get(kind, 1)
        qubits = [int(q) for q in rng.permutation(n)]
        n_controls = int(rng.integers(0, n - arity + 1))
        params = None
        if kind in (GateType.RX, GateType.RY, GateType.RZ):
            params = {"angle": float(rng.uniform(-np.pi, np.pi))}
        elif kind in (GateType.GPI, GateType.GPI2):
            params = {"phi": float(rng.uniform(-np.pi, np.pi))}
        elif kind is GateType.MS:
            params = {k: float(rng.uniform(-np.pi, np.pi)) for k in ("angle", "phi0", "phi1")}
        p.add_gate(kind, qubits[:arity], controls=qubits[arity:arity + n_controls] or None, parameters=params)
    return p


def qiskit_unitary(p):
    """The same circuit built in Qiskit: our qubit q is Qiskit's n-1-q, so the matrices agree."""
    from qiskit import QuantumCircuit
    from qiskit.circuit import library as lib
    from qiskit.quantum_info import Operator

    n = p.n_qubits
    qc = QuantumCircuit(n)

    def sigma(phi):
        return np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])

    for gate in p.gates:
        kind, params = gate.gate_type, gate.parameters or {}
        fixed = {GateType.H: lib.HGate, GateType.X: lib.XGate, GateType.Y: lib.YGate, GateType.Z: lib.ZGate,
                 GateType.S: lib.SGate, GateType.T: lib.TGate, GateType.CNOT: lib.CXGate, GateType.CZ: lib.CZGate,
                 GateType.SWAP: lib.SwapGate, GateType.CCX: lib.CCXGate, GateType.CSWAP: lib.CSwapGate}
        rotations = {GateType.RX: lib.RXGate, GateType.RY: lib.RYGate, GateType.RZ: lib.RZGate}
        targets = list(gate.targets)
        if kind in fixed:
            op = fixed[kind]()
        elif kind in rotations:
            op = rotations[kind](params["angle"])
        else:
            from qiskit.circuit.library import UnitaryGate

            if kind is GateType.GPI:
                matrix = sigma(params["phi"])
            elif kind is GateType.GPI2:
                matrix = (I2 - 1j * sigma(params["phi"])) / np.sqrt(2)
            else:
                a = np.kron(sigma(params["phi0"]), sigma(params["phi1"]))
                theta = params["angle"]
                matrix = math.cos(theta / 2) * np.eye(4) - 1j * math.sin(theta / 2) * a
            op = UnitaryGate(matrix)
            targets = targets[::-1]  # a UnitaryGate's first qubit is its least significant
        controls = list(gate.controls or [])
        if controls:
            op = op.control(len(controls), annotated=False)
        qc.append(op, [n - 1 - q for q in controls + targets])
    return Operator(qc).data


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5])
def test_unitary_matches_qiskit_on_random_programs_with_controls(n):
    rng = np.random.default_rng(100 + n)
    for _ in range(4):
        p = random_controlled_program(rng, n, 12)
        np.testing.assert_allclose(_circuit_to_matrix(p), qiskit_unitary(p), atol=1e-10)


@pytest.mark.parametrize("first, second, same", [
    (program(2, ("CZ", [0, 1])), program(2, ("H", [1]), ("CNOT", [0, 1]), ("H", [1])), True),
    (program(2, ("SWAP", [0, 1])), program(2, ("CNOT", [0, 1]), ("CNOT", [1, 0]), ("CNOT", [0, 1])), True),
    (program(3, ("CCX", [0, 1, 2])), program(3, ("X", [2], [0, 1])), True),
    (program(2, ("X", [1], [0])), program(2, ("CNOT", [0, 1])), True),
    (program(1, ("RX", [0], None, {"angle": np.pi})), program(1, ("X", [0])), True),
    (program(1, ("X", [0]), ("Z", [0])), program(1, ("Y", [0])), True),
    (program(1, ("S", [0]), ("S", [0])), program(1, ("Z", [0])), True),
    (program(2, ("X", [1], [0])), program(2, ("X", [1])), False),
    (program(2, ("CZ", [0, 1])), program(2), False),
    (program(3, ("CSWAP", [0, 1, 2])), program(3, ("SWAP", [1, 2])), False),
    (program(2, ("MS", [0, 1])), program(2), False),
])
def test_equivalence_sees_every_gate(first, second, same):
    assert circuits_equal_up_to_phase(first, second) is same
    assert check_circuit_equivalence(first, second)[0] is same


def test_rotation_against_empty_program_is_its_overlap():
    equivalent, details = check_circuit_equivalence(program(1, ("RX", [0], None, {"angle": 0.3})), program(1))
    assert equivalent is False
    assert details["unitary_distance"] == pytest.approx(1 - math.cos(0.15), abs=1e-14)


def test_circuit_details_and_widths():
    equivalent, details = check_circuit_equivalence(program(1, ("X", [0]), ("Z", [0])), program(1, ("Y", [0])))
    assert equivalent is True
    assert list(details) == ["unitary_distance", "n_qubits", "circuit1_depth", "circuit2_depth", "circuit1_gates",
                             "circuit2_gates"]
    assert details["unitary_distance"] == pytest.approx(0.0, abs=1e-15)
    assert type(details["unitary_distance"]) is float
    assert (details["n_qubits"], details["circuit1_depth"], details["circuit2_depth"]) == (1, 2, 1)
    assert (details["circuit1_gates"], details["circuit2_gates"]) == (2, 1)
    assert check_circuit_equivalence(GateProgram(2), GateProgram(3)) == (False, {"reason": "Different number of qubits"})
    assert circuits_equal_up_to_phase(GateProgram(2), GateProgram(3)) is False


@pytest.mark.parametrize("gates, message", [
    ([("RX", [0])], "no 'angle'"),
    ([("RY", [0], None, {"angle": "theta"})], "unbound"),
    ([("CNOT", [0, 0])], "used twice"),
    ([("CCX", [0, 1])], "CCX"),
    ([("CSWAP", [0, 1])], "CSWAP"),
    ([("X", [1], [1])], "used twice"),
])
def test_gates_without_a_matrix_raise(gates, message):
    with pytest.raises(ValueError, match=message):
        _circuit_to_matrix(program(3, *gates))


@pytest.mark.parametrize("U1, U2, expected", [
    (np.eye(2), np.eye(2), (True, 0.0)),
    (np.eye(2), 1j * np.eye(2), (True, 0.0)),
    (np.eye(2), Z, (False, 1.0)),
    (np.eye(2), np.eye(4), (False, math.inf)),
    ([[0, 1], [1, 0]], X, (True, 0.0)),
    (np.zeros((2, 3)), np.zeros((2, 2)), (False, math.inf)),
])
def test_unitary_equivalence_table(U1, U2, expected):
    result = check_unitary_equivalence(U1, U2)
    assert result == expected
    assert type(result[0]) is bool and type(result[1]) is float


def _decomposition(gate, program_, *tolerance):
    from tarnvale.verification.properties import verify_gate_decomposition

    return verify_gate_decomposition(gate, program_, *tolerance)


def _checker(U1, U2):
    return EquivalenceChecker().check_unitary(U1, U2)


def _decomposition_verifier(gate, program_):
    from tarnvale.verification.formal import FormalVerifier

    return FormalVerifier().verify_decomposition(gate, program_)


@pytest.mark.parametrize("call, args, error, name", [
    (check_unitary_equivalence, (np.diag([2, 0]), np.eye(2)), ValueError, "'U1'"),
    (check_unitary_equivalence, (0.5 * np.eye(2), 0.5 * np.eye(2)), ValueError, "'U1'"),
    (_decomposition, (np.array([[1, 1], [1, -1]]), program(1, ("H", [0]))), ValueError, "'original_gate'"),
    (check_unitary_equivalence, (np.eye(2), 2 * np.eye(2)), ValueError, "'U2'"),
    (check_unitary_equivalence, (np.array([[np.nan, 0], [0, 1]]), np.eye(2)), ValueError, "'U1'"),
    (check_unitary_equivalence, (np.zeros((2, 3)), np.zeros((2, 3))), ValueError, "'U1'"),
    (check_unitary_equivalence, (np.ones(2), np.ones(2)), ValueError, "'U1'"),
    (check_unitary_equivalence, (np.zeros((0, 0)), np.zeros((0, 0))), ValueError, "'U1'"),
    (check_unitary_equivalence, (np.eye(2), [["1", "0"], ["0", "1"]]), TypeError, "'U2'"),
    (check_unitary_equivalence, (np.eye(2), [[1, 0], [0]]), TypeError, "'U2'"),
    (_checker, (2 * np.eye(2), 2 * np.eye(2)), ValueError, "'U1'"),
    (_decomposition_verifier, (np.diag([1, 0]), program(1)), ValueError, "'original_gate'"),
])
def test_matrices_that_are_not_unitary_are_refused(call, args, error, name):
    with pytest.raises(error, match=name):
        call(*args)


def test_unitarity_is_judged_within_the_tolerance():
    # Within a loose tolerance a nearly unitary matrix passes, and its distance still is not negative.
    assert check_unitary_equivalence(1.1 * np.eye(2), np.eye(2), 0.5) == (True, 0.0)
    with pytest.raises(ValueError, match="'U1'"):
        check_unitary_equivalence(1.1 * np.eye(2), np.eye(2))
    # Tolerance 0 still takes unitaries that rounding leaves a hair off.
    H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    assert check_unitary_equivalence(H, H, 0)[0] is False


H32 = (np.array([[1, 1], [1, -1]]) / np.sqrt(2)).astype(np.float32)


def _unitary(dim, dtype):
    rng = np.random.default_rng(dim)
    return np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))[0].astype(dtype)


@pytest.mark.parametrize("U1, U2, tolerance, equivalent", [
    # Single precision: unitary to its own rounding (about 1e-7), so judged by the distance, not refused.
    (H32, np.array([[1, 1], [1, -1]]) / np.sqrt(2), 1e-10, False),
    (H32, np.array([[1, 1], [1, -1]]) / np.sqrt(2), 1e-6, True),
    (_unitary(64, np.complex64), _unitary(64, complex), 1e-6, True),
    (_unitary(8, np.complex64), 1j * _unitary(8, np.complex64), 1e-10, True),
    # A NaN tolerance makes every verdict false; it does not make a unitary "not unitary".
    (np.eye(2), np.eye(2), float("nan"), False),
], ids=["H-float32", "H-float32-loose", "complex64-64x64", "complex64-phase", "nan-tolerance"])
def test_unitaries_are_judged_within_their_own_precision(U1, U2, tolerance, equivalent):
    judged, distance = check_unitary_equivalence(U1, U2, tolerance)
    assert judged is equivalent and 0.0 <= distance < 1e-6


def test_single_precision_is_no_licence_for_matrices_that_are_not_unitary():
    assert _decomposition(H32, program(1, ("H", [0])), 1e-6)[0] is True
    with pytest.raises(ValueError, match="'U1'"):
        check_unitary_equivalence((1 + 1e-5) * np.eye(2, dtype=np.float32), np.eye(2))
    with pytest.raises(ValueError, match="'U2'"):
        check_unitary_equivalence(np.eye(2), np.diag([1, 1.01]).astype(np.float16))


@pytest.mark.parametrize("dim", [2, 3, 4, 8, 16])
def test_distance_of_equivalent_unitaries_is_never_negative(dim):
    rng = np.random.default_rng(dim)
    for _ in range(50):
        q, _ = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
        equivalent, distance = check_unitary_equivalence(q, np.exp(1j * rng.uniform(0, 2 * np.pi)) * q)
        assert equivalent is True and 0.0 <= distance < 1e-10
        same, distance = check_state_equivalence(q[0], np.exp(1j * rng.uniform(0, 2 * np.pi)) * q[0])
        assert same is True and 0.0 <= distance < 1e-10


def test_tolerance_is_strict_and_converted():
    assert check_unitary_equivalence(np.eye(2), np.eye(2), 0) == (False, 0.0)
    assert check_unitary_equivalence(np.eye(2), Z, 2) == (True, 1.0)
    with pytest.raises(TypeError):
        check_unitary_equivalence(np.eye(2), np.eye(2), "0.1")


def test_state_equivalence():
    assert check_state_equivalence(np.array([1, 0]), np.array([0, 1])) == (False, 1.0)
    assert check_state_equivalence(np.array([1, 0]), np.array([5j, 0])) == (True, 0.0)
    with pytest.warns(RuntimeWarning):
        same, distance = check_state_equivalence(np.zeros(2), np.array([1, 0]))
    assert same is False and math.isnan(distance)


def test_builders_keep_their_results():
    np.testing.assert_array_equal(_single_qubit_gate_matrix(X, 0, 2), np.kron(X, I2))
    np.testing.assert_array_equal(_single_qubit_gate_matrix(X, 1, 2), np.kron(I2, X))
    np.testing.assert_array_equal(_single_qubit_gate_matrix(X, 5, 2), np.eye(4))
    np.testing.assert_array_equal(_single_qubit_gate_matrix(X, 0, 0), [[1]])
    np.testing.assert_array_equal(_single_qubit_gate_matrix(X, 1.9, 2.2), np.kron(I2, X))
    np.testing.assert_array_equal(_cnot_matrix(2, 0, 1), [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])
    np.testing.assert_array_equal(_cnot_matrix(2, 1, 0), np.eye(4)[[0, 3, 2, 1]])
    np.testing.assert_array_equal(_cnot_matrix(1, 0, 0), [[1, 1], [0, 0]])
    np.testing.assert_array_equal(_cnot_matrix(2, -1, 0), np.eye(4))
    with pytest.raises(ValueError):
        _cnot_matrix(2, 2, 0)
    with pytest.raises(IndexError):
        _cnot_matrix(2, 0, -1)
    with pytest.raises(TypeError, match="'target'"):
        _single_qubit_gate_matrix(X, "0", 1)
    # The unitary no longer goes through them.
    assert "_single_qubit_gate_matrix" not in eq._circuit_to_matrix.__code__.co_names


def test_pinned_unitaries():
    np.testing.assert_array_equal(_circuit_to_matrix(GateProgram(2)), np.eye(4))
    np.testing.assert_array_equal(np.abs(_circuit_to_matrix(program(2, ("X", [0])))[:, 0]), [0, 0, 1, 0])
    np.testing.assert_allclose(_circuit_to_matrix(program(1, ("H", [0]), ("X", [0]))),
                               np.array([[1, -1], [1, 1]]) / np.sqrt(2), atol=1e-15)
    assert _circuit_to_matrix(program(1, ("T", [0])))[1, 1] == pytest.approx((1 + 1j) / np.sqrt(2))


class TestChecker:
    def test_constructor(self):
        assert EquivalenceChecker().tolerance == 1e-10
        assert EquivalenceChecker(0).tolerance == 0.0 and type(EquivalenceChecker(0).tolerance) is float
        with pytest.raises(TypeError):
            EquivalenceChecker("x")

    def test_check_unitary(self):
        checker = EquivalenceChecker()
        assert checker.check_unitary(np.eye(2), 1j * np.eye(2)) == {
            "equivalent": True, "distance": 0.0, "global_phase": pytest.approx(np.pi / 2), "matrix_norm_diff": 2.0}
        result = checker.check_unitary(np.eye(2), Z)
        assert list(result) == ["equivalent", "distance", "global_phase", "matrix_norm_diff"]
        assert result == {"equivalent": False, "distance": 1.0, "global_phase": None, "matrix_norm_diff": 2.0}
        with pytest.raises(ValueError):
            checker.check_unitary(np.eye(2), np.eye(3))

    def test_check_circuit_basis_states(self):
        result = EquivalenceChecker().check_circuit(program(1, ("Z", [0])), GateProgram(1))
        assert result["equivalent"] is False
        assert result["basis_state_tests"] == [{"input_state": 0, "equivalent": True, "distance": 0.0},
                                               {"input_state": 1, "equivalent": True, "distance": 0.0}]
        three = EquivalenceChecker().check_circuit(program(3, ("H", [0])), program(3, ("H", [0])))
        assert [t["input_state"] for t in three["basis_state_tests"]] == [0, 1, 2, 3]
        wide = EquivalenceChecker().check_circuit(GateProgram(1), GateProgram(2))
        assert wide == {"equivalent": False, "details": {"reason": "Different number of qubits"}}

    def test_compare_multiple(self):
        checker = EquivalenceChecker()
        empty = checker.compare_multiple_circuits([])
        assert empty["n_circuits"] == 0 and empty["equivalence_matrix"].shape == (0, 0) and empty["all_equivalent"]
        a, b = program(2, ("CZ", [0, 1])), program(2, ("CNOT", [0, 1]))
        result = checker.compare_multiple_circuits([a, b, a, GateProgram(3)])
        np.testing.assert_array_equal(result["equivalence_matrix"], [
            [True, False, True, False], [False, True, False, False], [True, False, True, False],
            [False, False, False, True]])
        assert result["all_equivalent"] is False
        with pytest.raises(TypeError, match="'circuits'"):
            checker.compare_multiple_circuits((a, b))
