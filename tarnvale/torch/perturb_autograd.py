"""Gradient estimates of any forward function `forward_fn(inputs, params)` on a parameter tensor.

None changes `params` or `inputs`; outputs of several elements are averaged. The parameter-shift
estimate divides by 2·sin(shift), exact for sinusoidal dependence (π/2 gives the usual halving).

A floating tensor is perturbed in its own type; integer or boolean tensors and other real sequences are
read as float64, as the estimators read them. Parameters with a NaN or infinite entry are refused by
name, and so is a step that leaves some entry unchanged in the parameters' precision (1e-5 on float16,
or on float32 at 300): it would read as a zero derivative.
"""

from __future__ import annotations

from typing import Callable

import numpy as np
import torch

from tarnvale._args import check_finite, check_finite_entries, check_float, float_parameters
from tarnvale.ml._shift_rule import check_shift, shift_derivative

_HALF_PI = np.pi / 2


def _scalar(output: torch.Tensor) -> torch.Tensor:
    return output.mean() if output.numel() > 1 else output


def _float_params(params) -> torch.Tensor:
    # A NaN or infinite entry makes every estimate NaN.
    if isinstance(params, torch.Tensor):
        if params.is_floating_point():
            check_finite_entries(params, "params")
            return params
        return torch.from_numpy(float_parameters(params.cpu(), "params")).to(params.device)
    return torch.from_numpy(float_parameters(params, "params", finite=True))


def _check_moved(params: torch.Tensor, name: str, step: float, *moved: torch.Tensor) -> None:
    """ValueError naming the step when a perturbed copy equals `params` at some entry."""
    with torch.no_grad():
        same = torch.zeros_like(params, dtype=torch.bool)
        for perturbed in moved:
            same |= perturbed == params
    if same.any():
        index = torch.nonzero(same)[0].tolist()
        entry = index[0] if len(index) == 1 else tuple(index)
        wider = "" if params.dtype == torch.float64 else " or float64 parameters"
        raise ValueError(f"Argument '{name}' vanishes in the parameters' precision: a step of {step!r} leaves "
                         f"entry {entry} ({params[tuple(index)].item()!r}) of the {str(params.dtype)[6:]} "
                         f"parameters unchanged; use a larger {name}{wider}")


def spsa_gradient(forward_fn: Callable, params: torch.Tensor, inputs, epsilon: float = 0.01) -> torch.Tensor:
    """Two calls, plus first: ±diff / (2ε) per entry, signs from a ±1 draw of torch's generator."""
    epsilon = check_finite(epsilon, "epsilon", nonzero=True, text=True)
    params = _float_params(params)
    delta = torch.where(torch.rand_like(params) < 0.5, -1.0, 1.0).to(params.dtype)
    params_plus = params + epsilon * delta
    params_minus = params - epsilon * delta
    _check_moved(params, "epsilon", epsilon, params_plus, params_minus)
    with torch.no_grad():
        output_plus = forward_fn(inputs, params_plus)
        output_minus = forward_fn(inputs, params_minus)
    output_diff = _scalar(output_plus - output_minus)
    return output_diff / (2 * epsilon * delta)


def parameter_shift_gradient(forward_fn: Callable, params: torch.Tensor, inputs,
                             shift: float = _HALF_PI) -> torch.Tensor:
    """Two calls per entry of the first dimension: (f(θ + s) − f(θ − s)) / (2·sin s).

    ValueError when sin(shift) is 0.
    """
    shift = check_shift(check_float(shift, "shift", text=True), "shift")
    params = _float_params(params)
    grads = []
    with torch.no_grad():
        _check_moved(params, "shift", shift, params + shift, params - shift)
        for i in range(params.shape[0]):
            params_plus = params.clone()
            params_plus[i] += shift
            params_minus = params.clone()
            params_minus[i] -= shift
            output_plus = forward_fn(inputs, params_plus)
            output_minus = forward_fn(inputs, params_minus)
            grads.append(shift_derivative(output_plus, output_minus, shift).mean())
    return torch.stack(grads)


def finite_difference_gradient(forward_fn: Callable, params: torch.Tensor, inputs,
                               epsilon: float = 1e-5) -> torch.Tensor:
    """n + 1 calls, unperturbed first: one-sided (f(θ + ε·e_i) − f(θ)) / ε."""
    epsilon = check_finite(epsilon, "epsilon", nonzero=True, text=True)
    params = _float_params(params)
    grads = []
    with torch.no_grad():
        _check_moved(params, "epsilon", epsilon, params + epsilon)
        output_base = forward_fn(inputs, params)
        for i in range(params.shape[0]):
            params_pert = params.clone()
            params_pert[i] += epsilon
            output_pert = forward_fn(inputs, params_pert)
            grads.append(((output_pert - output_base) / epsilon).mean())
    return torch.stack(grads)
