import math

import numpy as np
import pytest

from tarnvale.core import GateProgram, GateType
from tarnvale.verification.properties import (PropertyVerifier, check_commutativity, is_reversible, is_unitary,
                                              verify_gate_decomposition)
from program_checks import program_of as program

H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
MATRICES = {
    "H": H, "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1]),
    "S": np.diag([1, 1j]), "T": np.diag([1, np.exp(1j * np.pi / 4)]),
    "CNOT": np.eye(4)[[0, 1, 3, 2]], "CZ": np.diag([1, 1, 1, -1]), "SWAP": np.eye(4)[[0, 2, 1, 3]],
    "CCX": np.eye(8)[[0, 1, 2, 3, 4, 5, 7, 6]], "CSWAP": np.eye(8)[[0, 1, 2, 3, 4, 6, 5, 7]],
}


def embed(matrix, qubits, n):
    """`matrix` (first listed qubit most significant) on `qubits` of n: permute a kron with the identity."""
    k = len(qubits)
    full = np.kron(matrix, np.eye(1 << (n - k))).reshape([2] * (2 * n))
    rest = [q for q in range(n) if q not in qubits]
    order = list(qubits) + rest
    perm = np.argsort(order)
    return full.transpose(list(perm) + [n + p for p in perm]).reshape(1 << n, 1 << n)


def gate_matrix(gate, n):
    """Dense matrix of one program gate, controls included, built independently of the engine."""
    params = gate.parameters or {}
    kind = gate.gate_type.value
    if kind in MATRICES:
        m = MATRICES[kind]
    else:
        axis = {"RX": MATRICES["X"], "RY": MATRICES["Y"], "RZ": MATRICES["Z"]}[kind]
        m = math.cos(params["angle"] / 2) * np.eye(2) - 1j * math.sin(params["angle"] / 2) * axis
    controls = list(gate.controls or [])
    if controls:
        d = m.shape[0]
        big = np.eye(d << len(controls), dtype=complex)
        big[-d:, -d:] = m
        m = big
    return embed(m, controls + list(gate.targets), n)


@pytest.mark.parametrize("matrix, expected", [
    (np.eye(2), (True, 0.0)),
    (np.array([[1, 1], [0, 1]]), (False, math.sqrt(3))),
    (np.zeros((2, 3)), (False, math.inf)),
])
def test_is_unitary(matrix, expected):
    unitary, deviation = is_unitary(matrix)
    assert (unitary, deviation) == (expected[0], pytest.approx(expected[1]))
    assert type(unitary) is bool and type(deviation) is float


@pytest.mark.parametrize("matrix, expected", [
    ([[1, 0], [0, 1]], (True, 0.0)),
    ([[1, 1], [0, 1]], (False, pytest.approx(math.sqrt(3)))),
    (np.ones(2), ValueError),
    (np.zeros((0, 0)), ValueError),
    ([["1", "0"], ["0", "1"]], TypeError),
    (None, TypeError),
])
def test_is_unitary_of_lists_and_odd_inputs(matrix, expected):
    if isinstance(expected, type):
        with pytest.raises(expected, match="'matrix'"):
            is_unitary(matrix)
    else:
        assert is_unitary(matrix) == expected


def test_is_unitary_tolerance():
    assert is_unitary(H)[0] is True and is_unitary(H)[1] < 1e-10
    assert is_unitary(np.eye(2), 0.0) == (False, 0.0)


@pytest.mark.parametrize("circuit, expected", [
    (GateProgram(2), True),
    (program(3, ("CCX", [0, 1, 2]), ("RX", [0], [1], {"angle": 0.4})), True),
    (object(), False),
    (program(1, ("CNOT", [0, 0])), False),
    (program(1, ("RX", [0])), False),
])
def test_is_reversible(circuit, expected):
    assert is_reversible(circuit) is expected


@pytest.mark.parametrize("g1, t1, g2, t2, n, commute, norm", [
    ("X", [0], "Z", [0], 1, False, 2 * math.sqrt(2)),
    ("X", [0], "Z", [0], 2, False, 4.0),
    ("X", [0], "Z", [1], 2, True, 0.0),
    ("H", [0], "H", [0], 1, True, 0.0),
    ("S", [0], "T", [0], 1, True, 0.0),
    ("CNOT", [0, 1], "X", [1], 2, True, 0.0),
    ("CNOT", [0, 1], "X", [0], 2, False, None),
    ("CNOT", [0, 1], "Z", [0], 2, True, 0.0),
    ("CZ", [0, 1], "X", [0], 2, False, None),
    ("SWAP", [0, 1], "Z", [0], 3, False, None),
    ("CZ", [0, 1], "SWAP", [0, 1], 2, True, 0.0),
])
def test_check_commutativity_pinned(g1, t1, g2, t2, n, commute, norm):
    result = check_commutativity(g1, g2, t1, t2, n)
    assert result[0] is commute
    if norm is not None:
        assert result[1] == pytest.approx(norm, abs=1e-12)
    assert type(result[1]) is float


@pytest.mark.parametrize("n", [2, 3, 4, 5])
def test_check_commutativity_equals_numpy(n):
    rng = np.random.default_rng(n)
    kinds = [k for k in MATRICES if int(np.log2(MATRICES[k].shape[0])) <= n]
    for _ in range(25):
        (k1, k2) = rng.choice(kinds, 2)
        q1 = [int(q) for q in rng.choice(n, int(np.log2(MATRICES[k1].shape[0])), replace=False)]
        q2 = [int(q) for q in rng.choice(n, int(np.log2(MATRICES[k2].shape[0])), replace=False)]
        a, b = embed(MATRICES[k1], q1, n), embed(MATRICES[k2], q2, n)
        expected = np.linalg.norm(a @ b - b @ a)
        assert check_commutativity(str(k1), GateType(k2), q1, q2, n)[1] == pytest.approx(expected, abs=1e-10)


@pytest.mark.parametrize("args, error, message", [
    (("X", "X", [2], [0], 2), ValueError, r"Qubit indices must be in range \[0, 2\)"),
    (("H", "X", [0, 1], [0], 2), ValueError, "GateType.H requires exactly 1 target qubit"),
    (("RX", "X", [0], [0], 1), ValueError, "no 'angle'"),
    (("X", "X", (0,), [0], 1), TypeError, "'targets1'"),
    (("X", "X", [0], None, 1), TypeError, "'targets2'"),
    (("X", "X", [0], [0], "1"), TypeError, "'n_qubits'"),
    (("X", "X", [0], [0], 0), ValueError, "at least 1 qubit"),
    (("CNOT", "X", [0, 0], [0], 1), ValueError, "used twice"),
])
def test_check_commutativity_errors(args, error, message):
    with pytest.raises(error, match=message):
        check_commutativity(*args)


def test_verify_gate_decomposition():
    correct, details = verify_gate_decomposition(H, program(1, ("H", [0])))
    assert correct is True and list(details) == ["distance", "n_gates", "depth", "correct"]
    assert details["distance"] < 1e-10 and details["n_gates"] == 1 and details["depth"] == 1 and details["correct"]
    assert verify_gate_decomposition(1j * MATRICES["X"], program(1, ("X", [0])))[0] is True
    assert verify_gate_decomposition(np.eye(4), GateProgram(1)) == (
        False, {"distance": math.inf, "n_gates": 0, "depth": 0, "correct": False})
    # CZ decomposed as H·CNOT·H on the target.
    assert verify_gate_decomposition(MATRICES["CZ"], program(2, ("H", [1]), ("CNOT", [0, 1]), ("H", [1])))[0]


class TestPropertyVerifier:
    def test_empty_program(self):
        v = PropertyVerifier()
        p = GateProgram(1)
        assert v.verify_unitarity(p) == {"is_unitary": True, "deviation": 0.0, "n_qubits": 1, "n_gates": 0, "depth": 0}
        assert v.verify_reversibility(p) == {"is_reversible": True, "can_construct_inverse": True, "n_qubits": 1}
        c = v.analyze_commutativity(p)
        assert c["commute_matrix"].shape == (0, 0)
        assert (c["n_gates"], c["n_commuting_pairs"], c["total_pairs"], c["commutativity_ratio"]) == (0, 0, 0, 1.0)
        assert v.verify_identity(p) == {"is_identity": True, "distance_from_identity": 0.0, "n_qubits": 1, "n_gates": 0}
        assert PropertyVerifier(0.0).verify_unitarity(p)["is_unitary"] is False

    def test_pinned_commutation_table(self):
        result = PropertyVerifier().analyze_commutativity(program(2, ("H", [0]), ("X", [0]), ("H", [1])))
        assert list(result) == ["n_gates", "commute_matrix", "n_commuting_pairs", "total_pairs", "commutativity_ratio"]
        np.testing.assert_array_equal(result["commute_matrix"],
                                      [[True, False, True], [False, True, True], [True, True, True]])
        assert (result["n_commuting_pairs"], result["total_pairs"]) == (2, 3)
        assert result["commutativity_ratio"] == pytest.approx(2 / 3)
        one = PropertyVerifier().analyze_commutativity(program(1, ("X", [0])))
        assert one["commute_matrix"].tolist() == [[True]] and one["commutativity_ratio"] == 1.0

    def test_rotation_on_cnot_control(self):
        v = PropertyVerifier()
        rz = v.analyze_commutativity(program(2, ("CNOT", [0, 1]), ("RZ", [0], None, {"angle": 0.7})))
        rx = v.analyze_commutativity(program(2, ("CNOT", [0, 1]), ("RX", [0], None, {"angle": 0.7})))
        assert rz["commute_matrix"][0, 1] and not rx["commute_matrix"][0, 1]

    @pytest.mark.parametrize("n", [2, 3, 4])
    def test_commutation_of_random_programs_equals_numpy(self, n):
        rng = np.random.default_rng(10 + n)
        kinds = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "CCX", "CSWAP"]
        p = GateProgram(n)
        for _ in range(14):
            kind = kinds[rng.integers(len(kinds))]
            arity = {"CNOT": 2, "CZ": 2, "SWAP": 2, "CCX": 3, "CSWAP": 3}.get(kind, 1)
            if arity > n:
                continue
            qubits = [int(q) for q in rng.permutation(n)]
            controls = qubits[arity:arity + int(rng.integers(0, n - arity + 1))] or None
            params = {"angle": float(rng.uniform(-3, 3))} if kind.startswith("R") else None
            p.add_gate(kind, qubits[:arity], controls, params)
        mats = [gate_matrix(g, n) for g in p.gates]
        expected = np.array([[np.linalg.norm(a @ b - b @ a) < 1e-10 for b in mats] for a in mats])
        np.testing.assert_array_equal(PropertyVerifier().analyze_commutativity(p)["commute_matrix"], expected)

    def test_minus_identity_and_bad_cnot(self):
        v = PropertyVerifier()
        p = program(1, ("X", [0]), ("Z", [0]), ("X", [0]), ("Z", [0]))
        assert v.verify_unitarity(p)["is_unitary"] is True
        identity = v.verify_identity(p)
        assert identity["is_identity"] is False
        assert identity["distance_from_identity"] == pytest.approx(2 * math.sqrt(2))
        assert v.check_all_properties(p)["summary"] == {"is_unitary": True, "is_reversible": True,
                                                          "is_identity": False, "n_qubits": 1, "n_gates": 4,
                                                          "depth": 4}
        assert list(v.check_all_properties(p)) == ["unitarity", "reversibility", "commutativity", "identity",
                                                   "summary"]
        assert v.verify_identity(program(1, ("H", [0]), ("H", [0])))["is_identity"] is True
        assert v.verify_identity(program(2, ("CZ", [0, 1])))["is_identity"] is False
        bad = program(1, ("CNOT", [0, 0]))
        assert v.verify_reversibility(bad) == {"is_reversible": False, "can_construct_inverse": True, "n_qubits": 1}
        with pytest.raises(ValueError, match="used twice"):
            v.verify_unitarity(bad)

    def test_reverse_rebuild_failure(self):
        p = GateProgram(1)
        p.gates.append(type(p.gates)())  # not a gate: the rebuild cannot read it
        assert PropertyVerifier().verify_reversibility(p)["can_construct_inverse"] is False

    @pytest.mark.parametrize("bad, name", [(0, "'targets1'"), (1, "'targets2'"), (2, "'targets2'")])
    def test_commutation_refuses_targets_that_are_not_lists(self, bad, name):
        p = program(2, ("H", [0]), ("X", [1]), ("Z", [0]))
        p.gates[bad].targets = tuple(p.gates[bad].targets)
        with pytest.raises(TypeError, match=name):
            PropertyVerifier().analyze_commutativity(p)

    def test_constructor(self):
        assert PropertyVerifier().tolerance == 1e-10
        with pytest.raises(TypeError):
            PropertyVerifier(None)
