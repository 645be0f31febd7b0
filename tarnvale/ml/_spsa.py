"""The SPSA rule, in one place for every numpy estimator that uses it.

One direction Δ with independent ±1 entries from numpy's global generator (one `choice` call,
so seeding numpy repeats a run), the loss at θ + c·Δ and θ − c·Δ, and the estimate
(L+ − L−) / (2·c) · Δ.
"""

from __future__ import annotations

import numpy as np


def spsa_direction(n: int) -> np.ndarray:
    return np.random.choice([-1, 1], size=n)


def spsa_points(theta, c: float, delta: np.ndarray):
    """θ + c·Δ and θ − c·Δ."""
    return theta + c * delta, theta - c * delta


def spsa_slope(loss_plus, loss_minus, c: float, delta: np.ndarray):
    """(L+ − L−) / (2·c) · Δ."""
    return (loss_plus - loss_minus) / (2 * c) * delta
