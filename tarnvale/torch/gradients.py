"""Parameter-shift gradients of gate programs run through `PyTorchAutogradRunner`.

The rule is ±π/2 with the difference halved (`tarnvale.ml._shift_rule`): exact for RX, RY and RZ
angles; a name feeding GPI, GPI2 or MS gets a biased gradient. A name that feeds several gate
parameters is shifted at each of them in turn and the derivatives summed (the product rule), two
runs per use; a name used once costs two runs, as does a name the program does not use.

`QuantumExecution` gives first derivatives only: its backward raises RuntimeError when it runs
with `create_graph`, rather than return a second derivative without the circuit's part.
"""

from __future__ import annotations

import copy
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
    from tarnvale.core.gate_program import Parameter
    from tarnvale.torch._first_order import refuse_create_graph
    from tarnvale.torch.autograd_runner import PyTorchAutogradRunner

HALF_PI = math.pi / 2


def _shifted(parameters: dict, name: str, value: Any, shift: float) -> tuple[dict, dict]:
    plus, minus = dict(parameters), dict(parameters)
    plus[name] = value + shift
    minus[name] = value - shift
    return plus, minus


def _uses(circuit: Any, name: str) -> list[tuple[Any, str]]:
    """(program, name to shift) per use of `name`: the program itself when the name feeds at most
    one gate parameter; otherwise one copy per use, with that use alone renamed apart."""
    shared = circuit.parameters.get(name) if isinstance(getattr(circuit, "parameters", None), dict) else None
    slots = [(g, key) for g, gate in enumerate(getattr(circuit, "gates", ()))
             for key, value in (gate.parameters or {}).items() if shared is not None and value is shared]
    if len(slots) < 2:
        return [(circuit, name)]
    uses = []
    for g, key in slots:
        alias = f"{name}#{g}.{key}"
        while alias in circuit.parameters:
            alias += "'"
        program = copy.copy(circuit)
        gate = copy.copy(circuit.gates[g])
        gate.parameters = {**gate.parameters, key: Parameter(name=alias, value=None, is_symbolic=True)}
        program.gates = [gate if i == g else other for i, other in enumerate(circuit.gates)]
        program.parameters = {**circuit.parameters, alias: gate.parameters[key]}
        uses.append((program, alias))
    return uses


def _shift_derivative(executor: Any, circuit: Any, parameters: dict, name: str, value: Any) -> Any:
    """d output / d `name` by the shift rule, summed over the name's uses; plus run before minus."""
    total = None
    for program, target in _uses(circuit, name):
        plus, minus = _shifted(parameters, target, value, HALF_PI)
        result_plus = executor.execute(program, plus)
        result_minus = executor.execute(program, minus)
        part = shift_derivative(result_plus, result_minus, HALF_PI)
        total = part if total is None else total + part
    return total


if HAS_TORCH:

    class QuantumExecution(Function):
        """Runs a program in forward; parameter shift (2 runs per use of a name, plus first) in backward.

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
            refuse_create_graph("QuantumExecution")
            (parameters,) = ctx.saved_tensors
            circuit, executor, names = ctx.circuit, ctx.executor, ctx.param_names
            base = {name: parameters[j] for j, name in enumerate(names)}
            grads = []
            for i, name in enumerate(names):
                gradient = _shift_derivative(executor, circuit, base, name, parameters[i])
                grads.append(torch.sum(grad_output * gradient))
            grad = torch.stack(grads) if grads else torch.zeros_like(parameters)
            return None, grad, None, None

    class ParameterShiftGradient:
        """Output and, per name, the vector of output derivatives: 1 + 2 runs per use of a name."""

        def __init__(self, executor: "PyTorchAutogradRunner"):
            self.executor = executor

        def compute_with_gradient(self, circuit: "GateProgram", parameters: dict
                                  ) -> Tuple["torch.Tensor", Dict[str, "torch.Tensor"]]:
            check_type(parameters, "parameters", dict)
            output = self.executor.execute(circuit, parameters)
            gradients: Dict[str, torch.Tensor] = {}
            for name, value in parameters.items():
                gradients[name] = _shift_derivative(self.executor, circuit, parameters, name, value)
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
