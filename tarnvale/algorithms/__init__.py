"""Package index of `tarnvale.algorithms`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "VQE": "vqe",
    "VQEResult": "vqe",
    "StatevectorExecutor": "vqe",
    "create_hardware_efficient_ansatz": "vqe",
    "create_uccsd_ansatz": "vqe",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
