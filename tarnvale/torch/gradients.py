"""Parameter-shift gradients of gate programs run through `PyTorchAutogradRunner`.

The rule is ±π/2 with the difference halved (`tarnvale.ml._shift_rule`): exact for a name that feeds
one RX, RY or RZ gate. A name shared by several gates, or feeding GPI, GPI2 or MS, gets a biased
gradient.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Tuple

from tarnvale._args import check_bool, check_type
from tarnvale.ml._shift_rule import shift_derivative

try:
    import torch
    from torch.autograd import Function

    HAS_TORCH = True
except ImportError:
    HAS_TORCH = False

if HAS_TORCH:
    from tarnvale.backends import BackendManager  # noqa: F401  (loaded with the registry, as callers expect)
    from tarnvale.core import GateProgram
    from tarnvale.torch.autograd_runner import PyTorchAutogradRunner

HALF_PI = math.pi / 2


def _shifted(parameters: dict, name: str, value: Any, shift: float) -> tuple[dict, dict]:
    plus, minus = dict(parameters), dict(parameters)
    plus[name] = value + shift
    minus[name] = value - shift
    return plus, minus


if HAS_TORCH:

    class QuantumExecution(Function):
        """Runs a program in forward; parameter shift (2 runs per name, plus first) in backward.

        Call as `QuantumExecution.apply(circuit, parameters, executor, param_names)`.
        """

        @staticmethod
        def forward(ctx, circuit, parameters, executor, param_names):
            check_type(param_names, "param_names", list)
            ctx.save_for_backward(parameters)
            ctx.circuit, ctx.executor, ctx.param_names = circuit, executor, param_names
            values = {name: parameters[i] for i, name in enumerate(param_names)}
            return executor.execute(circuit, values)

        @staticmethod
        def backward(ctx, grad_output):
            (parameters,) = ctx.saved_tensors
            circuit, executor, names = ctx.circuit, ctx.executor, ctx.param_names
            base = {name: parameters[j] for j, name in enumerate(names)}
            grads = []
            for i, name in enumerate(names):
                plus, minus = _shifted(base, name, parameters[i], HALF_PI)
                result_plus = executor.execute(circuit, plus)
                result_minus = executor.execute(circuit, minus)
                gradient = shift_derivative(result_plus, result_minus, HALF_PI)
                grads.append(torch.sum(grad_output * gradient))
            grad = torch.stack(grads) if grads else torch.zeros_like(parameters)
            return None, grad, None, None

    class ParameterShiftGradient:
        """Output and, per name, the vector of output derivatives: 1 + 2P runs."""

        def __init__(self, executor: "PyTorchAutogradRunner"):
            self.executor = executor

        def compute_with_gradient(self, circuit: "GateProgram", parameters: dict
                                  ) -> Tuple["torch.Tensor", Dict[str, "torch.Tensor"]]:
            check_type(parameters, "parameters", dict)
            output = self.executor.execute(circuit, parameters)
            gradients: Dict[str, torch.Tensor] = {}
            for name, value in parameters.items():
                plus, minus = _shifted(parameters, name, value, HALF_PI)
                result_plus = self.executor.execute(circuit, plus)
                result_minus = self.executor.execute(circuit, minus)
                gradients[name] = shift_derivative(result_plus, result_minus, HALF_PI)
            return output, gradients

        def compute_batch(self, circuits: list, parameters_list: list
                          ) -> Tuple["torch.Tensor", List[Dict[str, "torch.Tensor"]]]:
            check_type(circuits, "circuits", list)
            check_type(parameters_list, "parameters_list", list)
            outputs, gradients = [], []
            for circuit, parameters in zip(circuits, parameters_list):
                output, gradient = self.compute_with_gradient(circuit, parameters)
                outputs.append(output)
                gradients.append(gradient)
            return torch.stack(outputs), gradients

    class AdjointGradient:
        """The device's own `adjoint_gradient` when it has one; parameter shift otherwise or on failure."""

        def __init__(self, executor: "PyTorchAutogradRunner"):
            self.executor = executor
            self._fallback_gradient = ParameterShiftGradient(executor)

        def compute_with_gradient(self, circuit: "GateProgram", parameters: dict
                                  ) -> Tuple["torch.Tensor", Dict[str, "torch.Tensor"]]:
            check_type(parameters, "parameters", dict)
            backend = self.executor.backend
            if hasattr(backend, "adjoint_gradient"):
                try:
                    output = self.executor.execute(circuit, parameters)
                    gradients = backend.adjoint_gradient(circuit, parameters)
                    return output, {name: value if isinstance(value, torch.Tensor)
                                    else torch.tensor(value, dtype=torch.float32)
                                    for name, value in gradients.items()}
                except Exception:
                    pass
            return self._fallback_gradient.compute_with_gradient(circuit, parameters)

    def select_gradient_method(circuit: "GateProgram", backend_name: str, prefer_adjoint: bool = True) -> str:
        """"adjoint" for more than 10 parametrised gates on a simulator when preferred, else "parameter_shift"."""
        check_type(backend_name, "backend_name", str)
        prefer_adjoint = check_bool(prefer_adjoint)
        count = sum(1 for gate in circuit.gates if gate.parameters)
        if count > 10 and prefer_adjoint and "simulator" in backend_name.lower():
            return "adjoint"
        return "parameter_shift"

else:
    QuantumExecution = None
    ParameterShiftGradient = None
    AdjointGradient = None
    select_gradient_method = None
