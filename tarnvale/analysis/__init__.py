"""Package index of `tarnvale.analysis`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "ExpressivityMeter": "expressivity_meter",
    "compute_all_quantum_metrics": "expressivity_meter",
    "StructureStats": "structure_stats",
    "CircuitComplexity": "complexity",
    "compute_circuit_depth": "complexity",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
