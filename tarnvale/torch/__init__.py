"""Package index of `tarnvale.torch`: its public names load lazily from the table below."""

from tarnvale._lazy import attach

_EXPORTS: dict[str, str] = {
    # name: submodule
    "QubitStage": "qubit_stage",
    "QubitDense": "qubit_dense",
    "PyTorchAutogradRunner": "autograd_runner",
    "circuit_to_tensor": "autograd_runner",
    "tensor_to_circuit": "autograd_runner",
    "QuantumExecution": "gradients",
    "ParameterShiftGradient": "gradients",
    "AdjointGradient": "gradients",
    "select_gradient_method": "gradients",
    "spsa_gradient": "perturb_autograd",
    "parameter_shift_gradient": "perturb_autograd",
    "finite_difference_gradient": "perturb_autograd",
}

__getattr__, __dir__, __all__ = attach(__name__, _EXPORTS)
