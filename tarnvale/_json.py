"""Figures from numpy computations written as JSON."""

from __future__ import annotations

from typing import Any

import numpy as np


def json_number(value: Any) -> Any:
    """`default` of `json.dumps`: numpy scalars (an accuracy, a hit rate) are written as the
    numbers they hold; anything else JSON cannot hold still fails."""
    if isinstance(value, np.generic):
        item = value.item()
        # A long double has no Python number of its own: item() hands it back as it is, which JSON
        # would pass to this function again without end. As a JSON number it is a double anyway.
        if isinstance(item, np.floating):
            return float(item)
        if not isinstance(item, np.generic):
            return item
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")
