"""Package index of `tarnvale.layers.classical_minimal`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "InputNormalizer": "input_normalizer",
    "OutputScaler": "output_scaler",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
