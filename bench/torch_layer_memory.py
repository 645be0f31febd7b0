"""Peak memory of one forward + backward of the PyTorch quantum layer.

14 qubits, 2 layers, batch 64, 14 features requiring gradient: the peak resident-memory growth
of the step, printed next to what holding every shifted state at once needs (batch × 2P × 2^n ×
16 bytes for the P = 56 weights alone), and the ratio to the goal of 200 MB.

    python -P bench/torch_layer_memory.py
"""

from __future__ import annotations

import argparse
import os
import resource

import numpy as np
import torch

from tarnvale.torch import QubitDense

N, LAYERS, BATCH = 14, 2, 64
GOAL_MB = 200.0


def current_rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kB on Linux


def main() -> None:
    argparse.ArgumentParser(description=__doc__).parse_args()
    torch.manual_seed(0)
    QubitDense(2, 1)(torch.rand(2, 2, requires_grad=True)).sum().backward()  # load everything first
    layer = QubitDense(N, LAYERS)
    x = torch.tensor(np.random.default_rng(0).uniform(-1, 1, size=(BATCH, N)), dtype=torch.float32,
                     requires_grad=True)
    before = current_rss()
    layer(x).pow(2).sum().backward()
    growth = max(0, peak_rss() - before) / 2**20
    assert x.grad is not None and layer.weights.grad is not None
    weights = layer.weights.numel()
    old_road = BATCH * 2 * weights * 2**N * 16 / 2**20
    print(f"{'label':<52} {'ours MB':>8} {'all states MB':>14} {'ratio to goal':>14} {'goal':>8}")
    print(f"{f'forward + backward, {N} qubits x {LAYERS} layers, batch {BATCH}':<52} {growth:>8.1f} "
          f"{old_road:>14.1f} {growth / GOAL_MB:>14.3f} {'≤ 1.0':>8}")


if __name__ == "__main__":
    main()
