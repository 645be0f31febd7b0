"""Row normalisation (L2, L1 or none), then padding or cutting to a fixed width."""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np

from tarnvale._args import check_float, check_int, check_type


class InputNormalizer:
    def __init__(self, target_dim: int, normalization: str = "l2", padding_value: float = 0.0, **kwargs: Any):
        target_dim = check_int(target_dim, "target_dim")
        if target_dim < 0:
            # A negative width would cut columns off the end (x[:, :-1]) instead of giving a width.
            raise ValueError(f"Argument 'target_dim' must be non-negative, got {target_dim}")
        check_type(normalization, "normalization", str)
        padding_value = check_float(padding_value, "padding_value")
        self.target_dim = target_dim
        self.normalization = normalization
        self.padding_value = padding_value
        if target_dim > 0 and target_dim & (target_dim - 1):
            warnings.warn(f"target_dim={target_dim} is not a power of 2. This may not align with qubit requirements.",
                          UserWarning, stacklevel=2)

    def __call__(self, inputs: np.ndarray) -> np.ndarray:
        if self.normalization == "l2":
            normalized = inputs / (np.linalg.norm(inputs, axis=1, keepdims=True) + 1e-8)
        elif self.normalization == "l1":
            normalized = inputs / (np.sum(np.abs(inputs), axis=1, keepdims=True) + 1e-8)
        elif self.normalization == "none":
            normalized = inputs
        else:
            raise ValueError(f"Unknown normalization: {self.normalization}")
        current_dim = normalized.shape[1]
        if current_dim < self.target_dim:
            # Padded in float: an integer block would turn a padding value of 0.5 into 0.
            dtype = normalized.dtype if np.issubdtype(normalized.dtype, np.inexact) else np.float64
            padding = np.full((normalized.shape[0], self.target_dim - current_dim), self.padding_value, dtype=dtype)
            return np.concatenate([normalized, padding], axis=1)
        if current_dim > self.target_dim:
            return normalized[:, :self.target_dim]
        return normalized

    def get_config(self) -> dict:
        return {"target_dim": self.target_dim, "normalization": self.normalization,
                "padding_value": self.padding_value}
