"""Package index of `tarnvale.ml`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "CircuitJob": "job_grouper",
    "JobGrouper": "job_grouper",
    "BatchJobResult": "vendor_job_pool",
    "JobStatus": "vendor_job_pool",
    "VendorJobPool": "vendor_job_pool",
    "example_batch_submission": "vendor_job_pool",
    "IonQNativeGateCompiler": "ionq_native_gate_compiler",
    "CircuitTemplate": "structure_memo",
    "StructureMemo": "structure_memo",
    "example_circuit_builder": "structure_memo",
    "PerformanceMetrics": "turbo_job_grouper",
    "TurboJobGrouper": "turbo_job_grouper",
    "example_v3_4_execution": "turbo_job_grouper",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
