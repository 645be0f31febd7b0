"""Package index of `tarnvale.profiling`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "GateCensus": "gate_census",
    "GateProfile": "gate_census",
    "CircuitProfile": "gate_census",
    "profile_circuit": "gate_census",
    "PassTimer": "pass_timer",
    "OptimizationResult": "pass_timer",
    "profile_optimization": "pass_timer",
    "SpeedInspector": "speed_inspector",
    "PerformanceMetrics": "speed_inspector",
    "analyze_performance": "speed_inspector",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
