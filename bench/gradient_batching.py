"""One parameter-shift gradient: the mock device (concurrent runs batched on the engine)
against PennyLane's parameter-shift on lightning.qubit, measured in the same run.

Circuit: `layers` layers of RY and RZ on every qubit and a CNOT ladder; 1,000 shots;
loss the mean ⟨Z_q⟩ over all qubits, so every parameter matters. PennyLane gets its
fastest form for that loss: `qml.probs` contracted with the mean-Z weights. Both
gradients are checked against the exact one (within shot noise) before timing.
Each thread setting runs in a fresh process (thread counts are read at load).

    python -P bench/gradient_batching.py [--qubits 4 8 12 16] [--layers 3] [--repeats 3]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402

SHOTS = 1000
THREAD_VARS = ("TARNVALE_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def mean_z_weights(n: int) -> np.ndarray:
    bits = (np.arange(2**n)[:, None] >> np.arange(n - 1, -1, -1)) & 1
    return (1 - 2 * bits).mean(axis=1)


def ours(n: int, layers: int, params: np.ndarray, repeats: int) -> tuple[float, np.ndarray, float]:
    from tarnvale import _engine
    from tarnvale.backends.backend_manager import MockQuantumBackend
    from tarnvale.backends.device_contract import CircuitBuilder
    from tarnvale.ml.shift_rule_engine import QuantumShiftRuleEngine

    def build(p):
        builder = CircuitBuilder(n)
        k = 0
        for _ in range(layers):
            for q in range(n):
                builder.ry(q, p[k]).rz(q, p[k + 1])
                k += 2
            for q in range(n - 1):
                builder.cnot(q, q + 1)
        return builder.build()

    def loss(result):
        keys = np.array([int(k, 2) for k in result.counts])
        counts = np.fromiter(result.counts.values(), float, len(keys))
        ones = ((keys[:, None] >> np.arange(n)) & 1).sum(axis=1)
        return float(((n - 2 * ones) / n) @ counts / result.total_shots)

    calls = {"n": 0}
    for name in ("sample_param_batch", "sample_programs", "simulate"):
        original = getattr(_engine, name)

        def counted(*a, _o=original, **k):
            calls["n"] += 1
            return _o(*a, **k)

        setattr(_engine, name, counted)
    engine = QuantumShiftRuleEngine(MockQuantumBackend())
    gradients = []

    def run():
        calls["n"] = 0
        gradients.append(asyncio.run(engine.compute_gradients(build, loss, params)).gradients)

    best = best_time(run, max_runs=repeats)
    return best, gradients[-1], calls["n"]


def pennylane(n: int, layers: int, params: np.ndarray, repeats: int, shots: int | None):
    import pennylane as qml
    from pennylane import numpy as pnp

    dev = qml.device("lightning.qubit", wires=n)
    weights = pnp.array(mean_z_weights(n), requires_grad=False)

    @qml.qnode(dev, diff_method="parameter-shift")
    def probs(p):
        k = 0
        for _ in range(layers):
            for q in range(n):
                qml.RY(p[k], wires=q)
                qml.RZ(p[k + 1], wires=q)
                k += 2
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])
        return qml.probs(wires=range(n))

    qnode = qml.set_shots(probs, shots) if shots else probs
    grad = qml.grad(lambda p: pnp.dot(weights, qnode(p)))
    theta = pnp.array(params, requires_grad=True)
    gradients = []
    best = best_time(lambda: gradients.append(np.array(grad(theta))), max_runs=repeats)
    return best, gradients[-1]


def worker(n: int, layers: int, repeats: int) -> dict:
    params = np.random.default_rng(n).uniform(-np.pi, np.pi, 2 * n * layers)
    _, exact = pennylane(n, layers, params, 1, None)
    t_ours, g_ours, calls = ours(n, layers, params, repeats)
    t_pl, g_pl = pennylane(n, layers, params, repeats, SHOTS)
    # Each derivative is half a difference of two means of ±1/n·Σ values: σ ≤ sqrt(2/shots)/2.
    bound = 6 * np.sqrt(2 / SHOTS) / 2
    agree = bool(np.all(np.abs(g_ours - exact) <= bound) and np.all(np.abs(g_pl - exact) <= bound))
    return {"ours": t_ours, "peer": t_pl, "calls": calls, "agree": agree, "params": len(params)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--qubits", type=int, nargs="+", default=[4, 8, 12, 16])
    parser.add_argument("--layers", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--worker", type=int)
    args = parser.parse_args()
    if args.worker is not None:
        print(json.dumps(worker(args.worker, args.layers, args.repeats)))
        return
    all_threads = len(os.sched_getaffinity(0))
    print(f"{'label':<44} {'ratio':>7} {'goal':>6}  engine calls/gradient")
    for n in args.qubits:
        for threads in sorted({1, all_threads}):
            env = dict(os.environ, **{var: str(threads) for var in THREAD_VARS})
            cmd = [sys.executable, "-P", os.path.abspath(__file__), "--worker", str(n), "--layers", str(args.layers),
                   "--repeats", str(args.repeats)]
            done = subprocess.run(cmd, env=env, capture_output=True, text=True)
            label = f"shift gradient {n}q x{args.layers} layers, {threads} thr"
            if done.returncode != 0:
                print(f"{label:<44} {'failed':>7}  {done.stderr.strip().splitlines()[-1:]}")
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            goal = 1.0 if n >= 16 else 0.5
            note = "" if r["agree"] else "  GRADIENTS DISAGREE"
            print(f"{label:<44} {r['ours'] / r['peer']:>7.3f} {goal:>6.2f}  {r['calls']} "
                  f"({r['params']} params; {r['ours'] * 1e3:.1f} ms vs {r['peer'] * 1e3:.1f} ms){note}")


if __name__ == "__main__":
    main()
