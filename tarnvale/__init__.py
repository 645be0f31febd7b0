"""tarnvale: quantum-inspired vector search and hybrid quantum-classical machine learning.

Importing the package is cheap: subpackages and their heavy dependencies load on first use.
"""

from tarnvale._lazy import attach

__version__ = "0.1.0"

_EXPORTS: dict[str, str] = {
    # name: submodule
}

_lazy_getattr, __dir__, __all__ = attach(__name__, _EXPORTS)


def __getattr__(name: str):
    # `from tarnvale import _engine` asks here when the compiled engine is not imported yet.
    if name == "_engine":
        return _import_engine()
    return _lazy_getattr(name)


def _import_engine():
    import importlib

    try:
        return importlib.import_module("tarnvale._engine")
    except ModuleNotFoundError as exc:
        if exc.name != "tarnvale._engine":
            raise
        raise ImportError(
            f"cannot import name '_engine' from 'tarnvale' ({__file__}): the compiled engine is not built "
            "beside these sources. Run `make dev` in the checkout to build it there, or run the checkout's "
            "installed build with `\"$(make python)\" -P` after `make setup`.",
            name="tarnvale._engine") from None
