"""Package index of `tarnvale.ml`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "GradientResult": "perturb_slope",
    "PerturbSlope": "perturb_slope",
    "SPSAOptimizerWithAdaptiveGains": "perturb_slope",
    "QuantumShiftRuleEngine": "shift_rule_engine",
    "FiniteDifferenceGradient": "shift_rule_engine",
    "NaturalShiftRuleEngine": "shift_rule_engine",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
