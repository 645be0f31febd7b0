"""Tiered memo keys of a large parameter vector against hashing its raw bytes alone.

The peer is `hashlib.sha256(v.tobytes())` of a 10^6-element float64 vector. The three key
builders hash the same vector by content (dtype, shape, bytes) with a small circuit and a
shot count beside it; no text form, pickle or extra copy of the array is made. The last row keys
parameters that pickle meets a tensor and a function in: each is read once, by content or identity.

    python bench/memo_keys.py [--size 1000000] [--repeat 7]
"""

from __future__ import annotations

import argparse
import hashlib
import sys
from pathlib import Path

import numpy as np
import torch

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402

from tarnvale.backends.device_contract import CircuitBuilder
from tarnvale.optimization.tiered_memo import TieredMemo


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    vector = np.random.default_rng(3).normal(size=args.size)
    circuit = CircuitBuilder(2).h(0).cnot(0, 1).rx(1, 0.3).build()
    memo = TieredMemo()
    held = {"weights": torch.from_numpy(vector), "builder": main}
    t_peer = best_time(lambda: hashlib.sha256(vector.tobytes()).hexdigest()[:16], max_runs=args.repeat)
    rows = [
        ("hash_params(v)", lambda: memo.hash_params(vector)),
        ("hash_circuit(c, v)", lambda: memo.hash_circuit(circuit, vector)),
        ("hash_result(c, v, 1000)", lambda: memo.hash_result(circuit, vector, 1000)),
        ("hash_params({tensor of v, function})", lambda: memo.hash_params(held)),
    ]
    print(f"{'label':<56} {'ratio':>7} {'goal':>7}")
    for label, fn in rows:
        t = best_time(fn, max_runs=args.repeat)
        print(f"{label + ' / sha256(tobytes)':<56} {t / t_peer:>7.2f} {'<= 1.2':>7}")
    print(f"(peer {t_peer * 1e3:.2f} ms for {args.size} float64 values)")


if __name__ == "__main__":
    main()
