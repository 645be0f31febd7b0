"""Package index of `tarnvale.embeddings`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "ZZFeatureMap": "angle_embeddings",
    "PauliFeatureMap": "angle_embeddings",
    "IQPFeatureMap": "angle_embeddings",
    "BitstringEmbed": "bitstring_embed",
    "basis_encode": "bitstring_embed",
    "basis_encode_integer": "bitstring_embed",
    "NormStateEmbed": "norm_state_embed",
    "amplitude_encode": "norm_state_embed",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
