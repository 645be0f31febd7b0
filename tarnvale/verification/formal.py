"""Relationships between gate programs, predicates on their unitaries, and a verifier gathering them."""

from __future__ import annotations

import numpy as np

from tarnvale._args import check_float, check_type
from tarnvale.core import GateProgram, GateType  # noqa: F401  the verification modules' gate model
from tarnvale.verification.equivalence import _circuit_to_matrix

_TOLERANCE = 1e-10
_SELF_INVERSE = frozenset({GateType.X, GateType.Y, GateType.Z, GateType.H})


def verify_circuit_identity(circuit1, circuit2, property_name="inverse") -> dict:
    """Whether `circuit2` inverts `circuit1`, equals it up to a phase, or commutes with it."""
    check_type(property_name, "property_name", str)
    if circuit1.n_qubits != circuit2.n_qubits:
        return {"verified": False, "reason": "Different number of qubits"}
    U1 = _circuit_to_matrix(circuit1)
    U2 = _circuit_to_matrix(circuit2)
    if property_name == "inverse":
        product = U1 @ U2
        distance = float(np.linalg.norm(product - np.eye(product.shape[0])))
        return {"verified": distance < _TOLERANCE, "property": "inverse", "distance_from_identity": distance}
    if property_name == "equivalent":
        from tarnvale.verification.equivalence import check_unitary_equivalence

        equivalent, distance = check_unitary_equivalence(U1, U2)
        return {"verified": equivalent, "property": "equivalent", "distance": distance}
    if property_name == "commute":
        norm = float(np.linalg.norm(U1 @ U2 - U2 @ U1))
        return {"verified": norm < _TOLERANCE, "property": "commute", "commutator_norm": norm}
    return {"verified": False, "reason": f"Unknown property: {property_name}"}


def check_algebraic_property(circuit, property_check, property_name="") -> dict:
    """The caller's predicate on the program's unitary; a predicate that raises gives the "error" form."""
    check_type(property_name, "property_name", str)
    unitary = _circuit_to_matrix(circuit)
    try:
        verified = bool(property_check(unitary))
        return {"verified": verified, "property": property_name, "n_qubits": circuit.n_qubits,
                "n_gates": len(circuit.gates)}
    except Exception as exc:
        return {"verified": False, "property": property_name, "error": str(exc)}


def _control_set(gate) -> frozenset:
    return frozenset(gate.controls or ())


def symbolic_circuit_analysis(circuit) -> dict:
    """Size, gate counts, neighbouring-gate patterns and properties of the program's unitary."""
    gates = circuit.gates
    result = {"n_qubits": circuit.n_qubits, "n_gates": len(gates), "depth": circuit.depth}
    counts: dict = {}
    for gate in gates:
        counts[gate.gate_type] = counts.get(gate.gate_type, 0) + 1
    result["gate_counts"] = {str(kind): count for kind, count in counts.items()}
    patterns = []
    pairs = list(zip(gates, gates[1:]))
    for i, (first, second) in enumerate(pairs):
        if first.gate_type == second.gate_type and first.targets == second.targets:
            patterns.append(f"Repeated {str(first.gate_type)} at position {i}")
    for i, (first, second) in enumerate(pairs):
        # A controlled X then a plain X do not cancel: the controls belong to the match.
        if (first.targets == second.targets and first.gate_type in _SELF_INVERSE
                and second.gate_type == first.gate_type and _control_set(first) == _control_set(second)):
            patterns.append(f"Inverse pair at position {i}: {str(first.gate_type)}-{str(second.gate_type)}")
    result["patterns"] = patterns
    unitary = _circuit_to_matrix(circuit)
    result["is_hermitian"] = bool(np.allclose(unitary, unitary.conj().T))
    result["is_real"] = bool(np.allclose(unitary.imag, 0))
    determinant = np.linalg.det(unitary)
    result["determinant"] = complex(determinant)
    result["determinant_magnitude"] = float(abs(determinant))
    return result


class FormalVerifier:
    """The verification checks behind one object with one tolerance."""

    def __init__(self, tolerance=1e-10):
        self.tolerance = check_float(tolerance, "tolerance")

    def verify_relationship(self, circuit1, circuit2, relationship) -> dict:
        check_type(relationship, "relationship", str)
        return verify_circuit_identity(circuit1, circuit2, relationship)

    def verify_transformation(self, input_circuit, output_circuit, transformation_name) -> dict:
        check_type(transformation_name, "transformation_name", str)
        from tarnvale.verification.equivalence import check_circuit_equivalence

        preserves, details = check_circuit_equivalence(input_circuit, output_circuit, self.tolerance)
        return {
            "transformation": transformation_name,
            "preserves_functionality": preserves,
            "input_gates": len(input_circuit.gates),
            "output_gates": len(output_circuit.gates),
            "gate_reduction": len(input_circuit.gates) - len(output_circuit.gates),
            "details": details,
        }

    def verify_optimization(self, original, optimized) -> dict:
        result = self.verify_transformation(original, optimized, "optimization")
        result["improvements"] = {
            "gate_count_reduction": len(original.gates) - len(optimized.gates),
            "depth_reduction": original.depth - optimized.depth,
            "original_depth": original.depth,
            "optimized_depth": optimized.depth,
        }
        return result

    def verify_decomposition(self, target_gate, decomposition) -> dict:
        from tarnvale.verification.properties import verify_gate_decomposition

        correct, details = verify_gate_decomposition(target_gate, decomposition, self.tolerance)
        return {"decomposition_correct": correct, "details": details}

    def comprehensive_verification(self, circuit) -> dict:
        from tarnvale.verification.properties import PropertyVerifier

        result = {"properties": PropertyVerifier(self.tolerance).check_all_properties(circuit)}
        result["symbolic_analysis"] = symbolic_circuit_analysis(circuit)
        result["is_identity"] = self.verify_relationship(circuit, GateProgram(circuit.n_qubits), "equivalent")
        return result
