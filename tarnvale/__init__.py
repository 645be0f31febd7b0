"""tarnvale: quantum-inspired vector search and hybrid quantum-classical machine learning.

Importing the package is cheap: subpackages and their heavy dependencies load on first use.
"""

from tarnvale._lazy import attach

__version__ = "0.1.0"

_EXPORTS: dict[str, str] = {
    # name: submodule
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
