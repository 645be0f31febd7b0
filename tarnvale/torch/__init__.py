"""Package index of `tarnvale.torch`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "QubitStage": "qubit_stage",
    "QubitDense": "qubit_dense",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
