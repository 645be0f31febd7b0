"""The guard of backward passes computed outside the autograd graph (parameter shift on numbers)."""

from __future__ import annotations

import torch


def refuse_create_graph(what: str) -> None:
    """RuntimeError when a backward runs with `create_graph` (grad mode on inside it): such a backward
    builds no graph, and a second derivative through it would silently lose the circuit's part."""
    if torch.is_grad_enabled():
        raise RuntimeError(f"second derivatives through {what} are not available: its backward is computed by "
                           f"parameter shift outside the autograd graph; call backward or torch.autograd.grad "
                           f"without create_graph")
