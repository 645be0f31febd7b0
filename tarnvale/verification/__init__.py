"""Package index of `tarnvale.verification`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "check_unitary_equivalence": "equivalence",
    "check_state_equivalence": "equivalence",
    "check_circuit_equivalence": "equivalence",
    "circuits_equal_up_to_phase": "equivalence",
    "EquivalenceChecker": "equivalence",
    "is_unitary": "properties",
    "is_reversible": "properties",
    "check_commutativity": "properties",
    "verify_gate_decomposition": "properties",
    "PropertyVerifier": "properties",
    "verify_circuit_identity": "formal",
    "check_algebraic_property": "formal",
    "symbolic_circuit_analysis": "formal",
    "FormalVerifier": "formal",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
