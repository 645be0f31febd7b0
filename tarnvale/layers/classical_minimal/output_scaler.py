"""Rescaling of measured values (expectation → [0, 1], clipped probabilities, or none), then an
optional linear projection without bias, its matrix drawn on the first call or set by the caller."""

from __future__ import annotations

import math
from typing import Any, Optional

import numpy as np

from tarnvale._args import check_int, check_type


class OutputScaler:
    def __init__(self, output_dim: Optional[int] = None, scaling: str = "expectation", **kwargs: Any):
        output_dim = check_int(output_dim, "output_dim", optional=True)
        check_type(scaling, "scaling", str)
        self.output_dim = output_dim
        self.scaling = scaling
        self.projection_weights: Optional[np.ndarray] = None
        self._initialized = output_dim is None

    def _initialize_projection(self, input_dim: int) -> None:
        input_dim = check_int(input_dim, "input_dim")
        if self.output_dim is None or self._initialized:
            return
        scale = math.sqrt(2 / float(input_dim + self.output_dim))
        self.projection_weights = np.random.randn(input_dim, self.output_dim) * scale
        self._initialized = True

    def __call__(self, inputs: np.ndarray) -> np.ndarray:
        if not self._initialized:
            self._initialize_projection(inputs.shape[1])
        if self.scaling == "expectation":
            scaled = (inputs + 1) / 2
        elif self.scaling == "probability":
            scaled = np.clip(inputs, 0, 1)
        elif self.scaling == "none":
            scaled = inputs
        else:
            raise ValueError(f"Unknown scaling: {self.scaling}")
        if self.projection_weights is not None:
            return scaled @ self.projection_weights
        return scaled

    def set_weights(self, weights: np.ndarray) -> None:
        if self.output_dim is None:
            raise ValueError("Cannot set weights when output_dim is None")
        if weights.shape[1] != self.output_dim:
            shape = ", ".join(str(s) for s in weights.shape)
            raise ValueError(f"Expected weights shape (*, {self.output_dim}), got ({shape})")
        self.projection_weights = weights
        self._initialized = True

    def get_weights(self) -> Optional[np.ndarray]:
        return self.projection_weights

    def get_config(self) -> dict:
        return {"output_dim": self.output_dim, "scaling": self.scaling}
