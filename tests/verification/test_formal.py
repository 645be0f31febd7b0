import math

import numpy as np
import pytest

from tarnvale.core import GateProgram
from tarnvale.verification.equivalence import _circuit_to_matrix
from tarnvale.verification.formal import (FormalVerifier, check_algebraic_property, symbolic_circuit_analysis,
                                          verify_circuit_identity)
from program_checks import program_of as program


X0 = program(1, ("X", [0]))
XZ = program(1, ("X", [0]), ("Z", [0]))


@pytest.mark.parametrize("c1, c2, name, expected", [
    (GateProgram(1), GateProgram(2), "nonsense", {"verified": False, "reason": "Different number of qubits"}),
    (X0, X0, "Inverse", {"verified": False, "reason": "Unknown property: Inverse"}),
    (GateProgram(2), GateProgram(2), "inverse", {"verified": True, "property": "inverse",
                                                  "distance_from_identity": 0.0}),
    (GateProgram(2), GateProgram(2), "commute", {"verified": True, "property": "commute", "commutator_norm": 0.0}),
    (X0, X0, "inverse", {"verified": True, "property": "inverse", "distance_from_identity": 0.0}),
    (X0, X0, "equivalent", {"verified": True, "property": "equivalent", "distance": 0.0}),
    (X0, program(1, ("Z", [0])), "commute", {"verified": False, "property": "commute",
                                            "commutator_norm": pytest.approx(2 * math.sqrt(2))}),
    (program(2, ("X", [0])), program(2, ("X", [1])), "commute", {"verified": True, "property": "commute",
                                                                "commutator_norm": 0.0}),
    (XZ, XZ, "inverse", {"verified": False, "property": "inverse",
                         "distance_from_identity": pytest.approx(2 * math.sqrt(2))}),
    (program(2, ("CZ", [0, 1])), program(2, ("SWAP", [0, 1])), "equivalent",
     {"verified": False, "property": "equivalent", "distance": 1.0}),
])
def test_verify_circuit_identity(c1, c2, name, expected):
    result = verify_circuit_identity(c1, c2, name)
    assert result == expected
    assert list(result) == list(expected)
    assert type(result["verified"]) is bool


def test_equivalent_up_to_phase_and_name_type():
    assert verify_circuit_identity(XZ, XZ, "equivalent")["verified"] is True
    with pytest.raises(TypeError, match="'property_name'"):
        verify_circuit_identity(X0, X0, None)


@pytest.mark.parametrize("check, expected", [
    (lambda u: np.True_, {"verified": True, "property": "", "n_qubits": 1, "n_gates": 1}),
    (lambda u: None, {"verified": False, "property": "", "n_qubits": 1, "n_gates": 1}),
    (lambda u: u, {"verified": False, "property": "",
                   "error": "The truth value of an array with more than one element is ambiguous. "
                            "Use a.any() or a.all()"}),
    ("not callable", {"verified": False, "property": "", "error": "'str' object is not callable"}),
])
def test_check_algebraic_property(check, expected):
    result = check_algebraic_property(X0, check)
    assert result == expected and type(result["verified"]) is bool


def test_raising_predicate_and_name():
    def fail(u):
        raise ValueError("bad matrix")

    assert check_algebraic_property(X0, fail, "p") == {"verified": False, "property": "p", "error": "bad matrix"}
    with pytest.raises(TypeError):
        check_algebraic_property(X0, bool, None)
    with pytest.raises(ValueError):  # building the unitary is outside the guard
        check_algebraic_property(program(1, ("RX", [0])), bool)


@pytest.mark.parametrize("gates, patterns", [
    ([("H", [0]), ("H", [0])], ["Repeated GateType.H at position 0", "Inverse pair at position 0: GateType.H-GateType.H"]),
    ([("CNOT", [0, 1]), ("CNOT", [0, 1])], ["Repeated GateType.CNOT at position 0"]),
    ([("CNOT", [0, 1]), ("CNOT", [1, 0])], []),
    ([("H", [0]), ("X", [1]), ("H", [0])], []),
    ([("X", [0]), ("X", [0]), ("X", [0])], ["Repeated GateType.X at position 0", "Repeated GateType.X at position 1",
                                            "Inverse pair at position 0: GateType.X-GateType.X",
                                            "Inverse pair at position 1: GateType.X-GateType.X"]),
    ([("RX", [0], None, {"angle": 0.1}), ("RX", [0], None, {"angle": 0.2})], ["Repeated GateType.RX at position 0"]),
    # Controls belong to the pair: a controlled X then a plain X do not cancel (a repetition
    # still ignores them).
    ([("X", [1], [0]), ("X", [1])], ["Repeated GateType.X at position 0"]),
    ([("X", [1]), ("X", [1], [0])], ["Repeated GateType.X at position 0"]),
    ([("Z", [2], [0]), ("Z", [2], [1])], ["Repeated GateType.Z at position 0"]),
    ([("X", [2], [0, 1]), ("X", [2], [1, 0])], ["Repeated GateType.X at position 0",
                                                "Inverse pair at position 0: GateType.X-GateType.X"]),
    ([("H", [0], [1]), ("H", [0], [1])], ["Repeated GateType.H at position 0",
                                          "Inverse pair at position 0: GateType.H-GateType.H"]),
])
def test_symbolic_patterns(gates, patterns):
    analysis = symbolic_circuit_analysis(program(3, *gates))
    assert analysis["patterns"] == patterns
    if len(gates) == 2 and any("Inverse pair" in entry for entry in patterns):
        np.testing.assert_allclose(_circuit_to_matrix(program(3, *gates)), np.eye(8), atol=1e-12)


def test_symbolic_analysis_values():
    empty = symbolic_circuit_analysis(GateProgram(2))
    assert empty == {"n_qubits": 2, "n_gates": 0, "depth": 0, "gate_counts": {}, "patterns": [], "is_hermitian": True,
                     "is_real": True, "determinant": 1 + 0j, "determinant_magnitude": 1.0}
    assert list(empty) == ["n_qubits", "n_gates", "depth", "gate_counts", "patterns", "is_hermitian", "is_real",
                           "determinant", "determinant_magnitude"]
    h = symbolic_circuit_analysis(program(1, ("H", [0])))
    assert h["gate_counts"] == {"GateType.H": 1} and h["is_hermitian"] and h["is_real"]
    assert h["determinant"] == pytest.approx(-1) and type(h["determinant"]) is complex
    t = symbolic_circuit_analysis(program(1, ("T", [0])))
    assert (t["is_hermitian"], t["is_real"], t["determinant_magnitude"]) == (False, False, pytest.approx(1.0))
    y = symbolic_circuit_analysis(program(1, ("Y", [0])))
    assert (y["is_hermitian"], y["is_real"]) == (True, False)
    counts = symbolic_circuit_analysis(program(2, ("H", [0]), ("CNOT", [0, 1]), ("H", [1])))["gate_counts"]
    assert list(counts.items()) == [("GateType.H", 2), ("GateType.CNOT", 1)]
    assert symbolic_circuit_analysis(program(1, ("RX", [0], None, {"angle": 0.5})))["is_real"] is False


class TestFormalVerifier:
    def test_constructor(self):
        assert FormalVerifier().tolerance == 1e-10
        assert FormalVerifier(1).tolerance == 1.0 and type(FormalVerifier(1).tolerance) is float
        with pytest.raises(TypeError):
            FormalVerifier("x")

    def test_relationship_uses_fixed_tolerance(self):
        v = FormalVerifier(0.5)
        assert v.verify_relationship(X0, program(1, ("Y", [0])), "commute")["verified"] is False
        assert v.verify_relationship(X0, X0, "Inverse") == {"verified": False, "reason": "Unknown property: Inverse"}
        with pytest.raises(TypeError):
            v.verify_relationship(X0, X0, 3)

    def test_transformation_and_optimization(self):
        v = FormalVerifier()
        wide = v.verify_transformation(GateProgram(1), program(2, ("H", [0])), "t")
        assert wide == {"transformation": "t", "preserves_functionality": False, "input_gates": 0, "output_gates": 1,
                        "gate_reduction": -1, "details": {"reason": "Different number of qubits"}}
        with pytest.raises(TypeError):
            v.verify_transformation(X0, X0, None)
        original = program(1, ("H", [0]))
        optimized = program(1, ("H", [0]), ("X", [0]), ("X", [0]))
        result = v.verify_optimization(original, optimized)
        assert list(result) == ["transformation", "preserves_functionality", "input_gates", "output_gates",
                                "gate_reduction", "details", "improvements"]
        assert result["transformation"] == "optimization" and result["preserves_functionality"] is True
        assert result["gate_reduction"] == -2
        assert result["improvements"] == {"gate_count_reduction": -2, "depth_reduction": -2, "original_depth": 1,
                                          "optimized_depth": 3}

    def test_decomposition(self):
        h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
        result = FormalVerifier().verify_decomposition(h, program(1, ("H", [0])))
        assert list(result) == ["decomposition_correct", "details"] and result["decomposition_correct"] is True
        assert FormalVerifier().verify_decomposition(np.eye(4), X0)["details"]["distance"] == math.inf

    def test_comprehensive(self):
        v = FormalVerifier()
        result = v.comprehensive_verification(program(1, ("X", [0]), ("Z", [0]), ("X", [0]), ("Z", [0])))
        assert list(result) == ["properties", "symbolic_analysis", "is_identity"]
        assert result["is_identity"]["verified"] is True and result["is_identity"]["property"] == "equivalent"
        assert result["properties"]["identity"]["is_identity"] is False
        assert result["properties"]["unitarity"]["is_unitary"] is True
        assert result["properties"]["identity"]["distance_from_identity"] == pytest.approx(2 * math.sqrt(2))
        assert v.comprehensive_verification(GateProgram(2))["is_identity"]["verified"] is True
        assert v.comprehensive_verification(program(2, ("CZ", [0, 1])))["is_identity"]["verified"] is False
