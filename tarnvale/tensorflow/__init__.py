"""Package index of `tarnvale.tensorflow`: its public names load lazily from the table below.

The Keras layer's module is loaded with the package all the same: it registers the layer with Keras's
serialisation (as "tarnvale>QubitStage"), so copies, pickles and saved models of models holding it
load with no `custom_objects` once this package is imported.
"""

from tarnvale._lazy import attach
from tarnvale.tensorflow import qubit_stage  # noqa: F401  (registers the layer with Keras)

_EXPORTS: dict[str, str] = {
    # name: submodule
    "QubitStage": "qubit_stage",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
