"""Package index of `tarnvale.layers.quantum_core`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "PqcDenseStage": "pqc_dense_stage",
    "BornClassifier": "born_classifier",
    "QuantumDropout": "overfit_guard",
    "OverfitGuard": "overfit_guard",
    "apply_overfit_guard": "overfit_guard",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
