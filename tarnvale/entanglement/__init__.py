"""Package index of `tarnvale.entanglement`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "bell_inequality_test": "witnesses",
    "witness_operator": "witnesses",
    "ppt_criterion": "witnesses",
    "ccnr_criterion": "witnesses",
    "EntanglementWitness": "witnesses",
    "partial_transpose": "measures",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
