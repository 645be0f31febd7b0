"""Package index of `tarnvale.backends`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "BackendManager": "backend_manager",
    "VendorQpuDevice": "vendor_qpu_device",
    "create_vendor_qpu_device": "vendor_qpu_device",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
__all__ = sorted([*__all__, "create_default_backend_manager"])


def create_default_backend_manager():
    """A `BackendManager` holding an ideal mock device, registered as "mock_ideal" and the default."""
    from tarnvale.backends.backend_manager import BackendManager, MockQuantumBackend

    manager = BackendManager()
    manager.register_backend("mock_ideal", MockQuantumBackend(name="mock_ideal", max_qubits=20, noise_level=0.0),
                             set_as_default=True, metadata={"description": "Ideal mock simulator"})
    return manager
