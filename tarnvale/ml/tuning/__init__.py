"""Package index of `tarnvale.ml.tuning`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "ExhaustiveSweep": "exhaustive_sweep",
    "GpSearch": "gp_search",
    "OptunaConfig": "trial_study_bridge",
    "OptunaTuner": "trial_study_bridge",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
