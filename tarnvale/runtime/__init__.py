"""Package index of `tarnvale.runtime`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "DeviceLink": "device_link",
    "QuantumJob": "device_link",
    "SimulatorClient": "device_link",
    "IonQClient": "device_link",
    "VendorAsyncShim": "vendor_async_shim",
    "AdapterJob": "vendor_async_shim",
    "AsyncQuantumExecutor": "async_executor",
    "OutcomeMemo": "outcome_memo",
    "GradientEstimate": "slope_methods",
    "GradientStrategy": "slope_methods",
    "PerturbSlope": "slope_methods",
    "AdaptiveGradientEstimator": "slope_methods",
    "ParameterShiftGradientEstimator": "slope_methods",
    "FisherSlope": "slope_methods",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
