"""Entanglement measures: the partial transpose of a bipartite density matrix."""

from __future__ import annotations

import numpy as np

from tarnvale._args import check_int


def partial_transpose(state, dim_a, dim_b, subsystem=0) -> np.ndarray:
    """The partial transpose of `state` on A ⊗ B, A (of `dim_a`) the slow index.

    `subsystem` 0 transposes A, 1 transposes B; both have the same spectrum.
    """
    dim_a = check_int(dim_a, "dim_a")
    dim_b = check_int(dim_b, "dim_b")
    subsystem = check_int(subsystem, "subsystem")
    state = np.asarray(state)
    dim = dim_a * dim_b
    if state.shape != (dim, dim):
        raise ValueError(f"A {dim_a} x {dim_b} split needs a {dim} x {dim} matrix, got shape {state.shape}")
    if subsystem not in (0, 1):
        raise ValueError(f"subsystem must be 0 (A) or 1 (B), got {subsystem}")
    blocks = state.reshape(dim_a, dim_b, dim_a, dim_b)
    swapped = blocks.transpose(2, 1, 0, 3) if subsystem == 0 else blocks.transpose(0, 3, 2, 1)
    return swapped.reshape(dim, dim)
