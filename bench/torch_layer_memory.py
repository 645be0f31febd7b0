"""Peak memory of one forward + backward of the PyTorch quantum layer.

- 14 qubits, 2 layers, batch 64, 14 features requiring gradient, next to what holding every
  shifted state at once needs (batch × 2P × 2^n × 16 bytes for the P = 56 weights alone);
  goal 200 MB.
- A wide row: 4 qubits, 2 layers, batch 1, 4000 features requiring gradient (a flattened image),
  next to what materialising every shifted copy of the row's angles needs (2 × 2m × m × 8 bytes
  for m angles); goal 100 MB.

Each row is the peak resident-memory growth of its step (the process's peak is reset before it),
and its ratio to the goal.

    python -P bench/torch_layer_memory.py
"""

from __future__ import annotations

import argparse

import numpy as np
import torch

from tarnvale.torch import QubitDense


def status(field: str) -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))


def step_growth_mb(n: int, layers: int, batch: int, width: int) -> float:
    """Peak growth of one forward + backward over the resident size before it."""
    torch.manual_seed(0)
    layer = QubitDense(n, layers)
    x = torch.tensor(np.random.default_rng(0).uniform(-1, 1, size=(batch, width)), dtype=torch.float32,
                     requires_grad=True)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak (VmHWM) starts again from the current size
    before = status("VmRSS:")
    layer(x).pow(2).sum().backward()
    assert x.grad is not None and layer.weights.grad is not None
    return max(0, status("VmHWM:") - before) / 2**20


def main() -> None:
    argparse.ArgumentParser(description=__doc__).parse_args()
    torch.manual_seed(0)
    QubitDense(2, 1)(torch.rand(2, 2, requires_grad=True)).sum().backward()  # load everything first
    rows = []
    n, layers, batch = 14, 2, 64
    weights = layers * n * 2
    rows.append((f"forward + backward, {n} qubits x {layers} layers, batch {batch}",
                 step_growth_mb(n, layers, batch, n), batch * 2 * weights * 2**n * 16 / 2**20, 200.0))
    n, layers, width = 4, 2, 4000
    m = width + layers * n * 2
    rows.append((f"wide row, {n} qubits x {layers} layers, batch 1, width {width}",
                 step_growth_mb(n, layers, 1, width), 2 * 2 * m * m * 8 / 2**20, 100.0))
    print(f"{'label':<58} {'ours MB':>8} {'reference MB':>13} {'goal MB':>8} {'ratio to goal':>14} {'goal':>6}")
    for label, growth, reference, goal in rows:
        print(f"{label:<58} {growth:>8.1f} {reference:>13.1f} {goal:>8.0f} {growth / goal:>14.3f} {'≤ 1.0':>6}")


if __name__ == "__main__":
    main()
