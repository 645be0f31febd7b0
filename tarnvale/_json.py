"""Figures from numpy computations written as JSON."""

from __future__ import annotations

from typing import Any

import numpy as np


def json_number(value: Any) -> Any:
    """`default` of `json.dumps`: numpy scalars (an accuracy, a hit rate) are written as the
    numbers they hold; anything else JSON cannot hold still fails."""
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")
