"""The parameter-shift rule: d f/dθ = (f(θ + s) − f(θ − s)) / (2·sin s).

Exact for a parameter that feeds one rotation exp(−iθP/2) (RX, RY, RZ) and nothing else; a shared
parameter, or one feeding another gate, gets a biased value.
"""

from __future__ import annotations

import math

HALF_PI = math.pi / 2


def shift_divisor(shift: float) -> float:
    """2·sin(shift); ValueError when it is 0 (the rule then says nothing)."""
    divisor = 2.0 * math.sin(shift)
    if divisor == 0.0 or abs(divisor) < 1e-12:
        raise ValueError(f"shift {shift} has sin(shift) = 0; the parameter-shift rule needs sin(shift) != 0")
    return divisor
