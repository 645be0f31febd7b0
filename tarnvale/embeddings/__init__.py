"""Package index of `tarnvale.embeddings`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "ZZFeatureMap": "angle_embeddings",
    "PauliFeatureMap": "angle_embeddings",
    "IQPFeatureMap": "angle_embeddings",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
