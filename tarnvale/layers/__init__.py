"""Package index of `tarnvale.layers`: its public names live in its subpackages, listed below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
