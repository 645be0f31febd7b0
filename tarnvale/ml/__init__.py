"""Package index of `tarnvale.ml`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "CircuitJob": "job_grouper",
    "JobGrouper": "job_grouper",
    "LRScheduler": "schedulers",
    "StepLR": "schedulers",
    "ExponentialLR": "schedulers",
    "CosineAnnealingLR": "schedulers",
    "CyclicLR": "schedulers",
    "OneCycleLR": "schedulers",
    "ReduceLROnPlateau": "schedulers",
    "WarmupScheduler": "schedulers",
    "create_scheduler": "schedulers",
    "MetricEntry": "training_ledger",
    "MetricHistory": "training_ledger",
    "TrainingLedger": "training_ledger",
    "MetricsAnalyzer": "training_ledger",
    "create_training_ledger": "training_ledger",
    "BatchMetrics": "speed_monitor",
    "EpochMetrics": "speed_monitor",
    "SpeedMonitor": "speed_monitor",
    "PatienceHalt": "patience_halt",
    "ConvergenceDetector": "patience_halt",
    "create_patience_halt": "patience_halt",
    "BatchJobResult": "vendor_job_pool",
    "JobStatus": "vendor_job_pool",
    "VendorJobPool": "vendor_job_pool",
    "example_batch_submission": "vendor_job_pool",
    "BackendConfig": "fleet_dispatcher",
    "BackendStats": "fleet_dispatcher",
    "FleetDispatcher": "fleet_dispatcher",
    "SampleCountPlanner": "sample_count_planner",
    "CircuitOptimizationResult": "phase_simplifier",
    "PhaseSimplifier": "phase_simplifier",
    "GradientResult": "perturb_slope",
    "PerturbSlope": "perturb_slope",
    "SPSAOptimizerWithAdaptiveGains": "perturb_slope",
    "QuantumShiftRuleEngine": "shift_rule_engine",
    "FiniteDifferenceGradient": "shift_rule_engine",
    "NaturalShiftRuleEngine": "shift_rule_engine",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
