"""Package index of `tarnvale.storage`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "MeasurementResult": "shot_thrift",
    "ShotSampler": "shot_thrift",
    "ShotThriftPolicy": "shot_thrift",
    "PatienceHaltMeasurement": "shot_thrift",
    "CombinedShotThrift": "shot_thrift",
    "SnapshotKeeper": "snapshot_keeper",
    "TrainingMetrics": "telemetry_records",
    "QuantumMetrics": "telemetry_records",
    "AsyncMetricsLogger": "telemetry_records",
    "AsyncMetricsWriter": "background_sink",
    "AsyncBuffer": "async_buffer",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
