"""Package index of `tarnvale.workflows`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "ParameterUpdate": "hybrid_iteration",
    "ConvergenceChecker": "hybrid_iteration",
    "HybridIteration": "hybrid_iteration",
    "run_hybrid_iteration": "hybrid_iteration",
    "QuantumFeatureLoader": "sample_flow",
    "BatchProcessor": "sample_flow",
    "ResultAggregator": "sample_flow",
    "SampleFlow": "sample_flow",
    "create_sample_flow": "sample_flow",
    "QuantumClassicalHybrid": "hybrid_recipes",
    "QuantumPreprocessor": "hybrid_recipes",
    "QubitStage": "hybrid_recipes",
    "ClassicalPostprocessor": "hybrid_recipes",
    "create_hybrid_model": "hybrid_recipes",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
