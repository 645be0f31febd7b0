"""The SPSA rule, in one place for every numpy estimator that uses it.

One direction Δ with independent ±1 entries from numpy's global generator (one `choice` call,
so seeding numpy repeats a run), the loss at θ + c·Δ and θ − c·Δ, and the estimate
(L+ − L−) / (2·c) · Δ.
"""

from __future__ import annotations

import math

import numpy as np

from tarnvale._args import scalar_number


def spsa_direction(n: int) -> np.ndarray:
    return np.random.choice([-1, 1], size=n)


def spsa_points(theta, c: float, delta: np.ndarray):
    """θ + c·Δ and θ − c·Δ."""
    return theta + c * delta, theta - c * delta


def spsa_slope(loss_plus, loss_minus, c: float, delta: np.ndarray):
    """(L+ − L−) / (2·c) · Δ."""
    return (loss_plus - loss_minus) / (2 * c) * delta


def _describe(value) -> str:
    shape = getattr(value, "shape", None)
    return f"{type(value).__name__} of shape {shape}" if shape is not None else type(value).__name__


def _loss_value(value, name: str) -> float:
    """One loss as a float, or TypeError unless it is one real number. A 0-d tensor is read as the
    number it holds, also one that requires grad, which numpy cannot read."""
    value = scalar_number(value)
    if not (isinstance(value, (str, bytes)) or np.ndim(value) != 0 or np.iscomplexobj(value)):
        try:
            return float(value)
        except (TypeError, ValueError):
            pass
    raise TypeError(f"{name} must return one real number, got {_describe(value)}")


def checked_spsa_slope(loss_plus, loss_minus, c: float, delta: np.ndarray,
                       name: str = "loss_function") -> tuple[np.ndarray, float]:
    """`spsa_slope` and the function value (L+ + L−) / 2 of two losses that must each be one real
    number (TypeError) and finite (ValueError), both computed from the losses as floats.

    Every entry of the estimate is ±(L+ − L−) / (2·c), so one non-finite loss leaves nothing worth
    returning, and an estimator that kept it (a momentum, a history) would stay poisoned: the
    estimate is refused before the estimator counts it.
    """
    # As floats: a 0-d tensor (a torch criterion's answer) would carry its own type into the estimate.
    loss_plus, loss_minus = _loss_value(loss_plus, name), _loss_value(loss_minus, name)
    if not (math.isfinite(loss_plus) and math.isfinite(loss_minus)):
        raise ValueError(f"{name} returned a non-finite loss (L+ = {loss_plus}, L- = {loss_minus}); "
                         f"the estimate is refused")
    if not (math.isfinite(c) and c != 0):
        raise ValueError(f"The perturbation size must be finite and non-zero, got {c}")
    with np.errstate(over="ignore", invalid="ignore"):
        gradient = spsa_slope(loss_plus, loss_minus, c, delta)
    if not np.all(np.isfinite(gradient)):
        raise ValueError(f"The SPSA estimate overflows (L+ = {loss_plus}, L- = {loss_minus}, c = {c}); "
                         f"the estimate is refused")
    return gradient, (loss_plus + loss_minus) / 2.0
