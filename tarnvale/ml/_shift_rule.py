"""The parameter-shift rule, in one place for every estimator that uses it.

For a gate exp(−iθP/2) with P² = I, the loss is a + b·cos θ + c·sin θ, so
(L(θ + s) − L(θ − s)) / (2·sin s) is its exact derivative at every shift s with
sin s ≠ 0 (at s = π/2 the divisor is 2).
"""

from __future__ import annotations

import numpy as np

from tarnvale._args import check_finite


def check_shift(shift: float, name: str = "shift_amount") -> float:
    """The shift as a finite float; a shift whose sine is 0 (0, ±π, ...) carries no derivative."""
    shift = check_finite(shift, name)
    if abs(np.sin(shift)) < 1e-12:
        raise ValueError(f"{name} must have a non-zero sine (not a multiple of pi), got {shift}")
    return shift


def shift_divisor(shift: float) -> float:
    return 2.0 * float(np.sin(shift))


def shift_derivative(loss_plus, loss_minus, shift: float):
    """d/dθ from the losses at θ + shift and θ − shift (numbers or arrays)."""
    return (loss_plus - loss_minus) / shift_divisor(shift)
