"""Package index of `tarnvale.mitigation`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "MeasurementErrorMitigator": "readout_correction",
    "CalibrationData": "readout_correction",
    "MitigationResult": "readout_correction",
    "create_measurement_mitigator": "readout_correction",
    "ZeroNoiseExtrapolator": "fold_scaling_fit",
    "ExtrapolationMethod": "fold_scaling_fit",
    "ZNEResult": "fold_scaling_fit",
    "create_zne_mitigator": "fold_scaling_fit",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
