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
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
