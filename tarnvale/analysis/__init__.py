"""Package index of `tarnvale.analysis`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "compute_entanglement_measure": "structure_stats",
    "compute_parallelism_score": "structure_stats",
    "compute_critical_path_length": "structure_stats",
    "analyze_circuit_structure": "structure_stats",
    "HardwareModel": "cost_forecaster",
    "HARDWARE_MODELS": "cost_forecaster",
    "CostForecaster": "cost_forecaster",
    "estimate_resources": "cost_forecaster",
    "estimate_hardware_cost": "cost_forecaster",
    "estimate_execution_time": "cost_forecaster",
    "ExpressivityMeter": "expressivity_meter",
    "compute_all_quantum_metrics": "expressivity_meter",
    "StructureStats": "structure_stats",
    "CircuitComplexity": "complexity",
    "compute_circuit_depth": "complexity",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
