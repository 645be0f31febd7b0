"""How the tuners write parameter mappings into their log lines: {'name': value, ...}."""

from __future__ import annotations

from typing import Any

import numpy as np


def plain(value: Any) -> Any:
    """A numpy scalar as the Python number of the same value, so that it prints as one."""
    return value.item() if isinstance(value, np.generic) else value


def render_params(params: Any) -> str:
    if params is None:
        return "None"
    return "{" + ", ".join(f"'{name}': {plain(value)!r}" for name, value in params.items()) + "}"
