"""Benchmarks against peer libraries; prints one table of ratios measured in this run.

Every measurement runs in a fresh process with its thread count fixed in the
environment before import (TARNVALE_NUM_THREADS for the engine, OMP_NUM_THREADS for
Lightning, qsim and numpy's BLAS), once on one thread and once on all threads.

    python bench/run.py [--quick]      --quick leaves out the 24-qubit runs
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

THREAD_VARS = ("TARNVALE_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def all_threads() -> int:
    return len(os.sched_getaffinity(0))


def measure(workload: str, threads: int, **kwargs) -> dict | None:
    """Runs one workload in a child process; None when a peer is missing or the run fails."""
    env = dict(os.environ, **{var: str(threads) for var in THREAD_VARS})
    cmd = [sys.executable, "-P", str(Path(__file__).resolve()), "--worker", workload, "--threads", str(threads),
           "--kwargs", json.dumps(kwargs)]
    print(f"  {workload} {kwargs} on {threads} thread(s)", file=sys.stderr, flush=True)
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"    failed: {done.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None
    result = json.loads(done.stdout.strip().splitlines()[-1])
    print(f"    {result}", file=sys.stderr, flush=True)
    return result


def worker(workload: str, threads: int, kwargs: dict) -> None:
    import workloads

    if workload == "circuit":
        kwargs["threads"] = threads
    print(json.dumps(getattr(workloads, workload)(**kwargs)))


def ratio(a: float | None, b: float | None) -> float | None:
    return a / b if a is not None and b else None


def main(quick: bool) -> None:
    thread_counts = [1, all_threads()] if all_threads() > 1 else [1]
    sizes = [16, 20] if quick else [16, 20, 24]

    agreement = measure("agreement", 1) or {}
    for peer, fidelity in agreement.items():
        # qsim runs in single precision; the double-precision peers agree to rounding.
        if fidelity < 1 - 1e-5:
            raise SystemExit(f"{peer} and the engine disagree on a benchmark circuit (fidelity {fidelity})")

    rows: list[tuple[str, list, str]] = []
    seconds = lambda result, key="seconds": result[key] if result else None  # noqa: E731
    circuits = ("layered", "brickwork")
    times = {(sim, c, n, t): seconds(measure("circuit", t, simulator=sim, circuit=c, n_qubits=n))
             for c in circuits for n in sizes for t in thread_counts for sim in ("engine", "lightning", "qsim", "aer")}
    for c in circuits:
        for n in [16, 20, 24]:
            fastest = []
            for t in thread_counts:
                peers = [v for v in (times.get(("qsim", c, n, t)), times.get(("aer", c, n, t))) if v]
                fastest.append(ratio(times.get(("engine", c, n, t)), min(peers)) if peers and n in sizes else
                               "skipped" if n not in sizes else "-")
            rows.append((f"{c}, {n} qubits: engine / min(qsimcirq, qiskit-aer)", fastest, "≤ 1.0" if n > 16 else ""))
            for peer, label in (("qsim", "qsimcirq"), ("aer", "qiskit-aer"), ("lightning", "lightning.qubit")):
                cells = [ratio(times.get(("engine", c, n, t)), times.get((peer, c, n, t))) if n in sizes else "skipped"
                         for t in thread_counts]
                cells = ["-" if cell is None else cell for cell in cells]
                rows.append((f"{c}, {n} qubits: engine / {label}", cells,
                             "≤ 0.5" if peer == "lightning" and n > 16 else ""))
    rows.append(("layered, 16 qubits: engine seconds", [times.get(("engine", "layered", 16, t)) for t in thread_counts],
                 "all threads ≤ 1 thread"))

    bandwidth = {t: measure("gate_bandwidth", t) for t in thread_counts}
    rows.append(("1-qubit gate, 24 qubits: engine bandwidth / numpy copy",
                 [ratio(seconds(bandwidth[t], "copy"), seconds(bandwidth[t], "gate")) for t in thread_counts], "≥ 0.7"))
    sampled = {t: measure("shots", t) for t in thread_counts}
    rows.append(("100,000 shots, 20 qubits: engine / Generator.choice",
                 [ratio(seconds(sampled[t], "engine"), seconds(sampled[t], "numpy")) for t in thread_counts], "≤ 0.5"))
    searched = {t: measure("search", t) for t in thread_counts}
    rows.append(("top-10 cosine, 100,000 × 768: engine / numpy",
                 [ratio(seconds(searched[t], "engine"), seconds(searched[t], "numpy")) for t in thread_counts],
                 "≤ 1.0"))
    rows.append(("top-10 cosine, 100,000 × 768: engine / faiss IndexFlatIP",
                 [ratio(seconds(searched[t], "engine"), searched[t]["faiss"]) if searched[t] and searched[t]["faiss"]
                  else "-" for t in thread_counts], "≤ 1.0"))
    rows.append(("upsert of the 100,000 × 768 vectors (seconds)",
                 [seconds(searched[t], "upsert") for t in thread_counts], ""))

    print_table(rows, thread_counts)


def print_table(rows: list[tuple[str, list, str]], thread_counts: list[int]) -> None:
    heads = [f"{t} thread" + ("s" if t > 1 else "") for t in thread_counts]
    width = max(len(r[0]) for r in rows)
    print(f"{'benchmark':<{width}}  " + "  ".join(f"{h:>10}" for h in heads) + "  goal")
    for label, cells, goal in rows:
        text = [c if isinstance(c, str) else "n/a" if c is None else f"{c:.3f}" if c < 0.1 else f"{c:.2f}"
                for c in cells]
        print(f"{label:<{width}}  " + "  ".join(f"{c:>10}" for c in text) + f"  {goal}".rstrip())


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="skip the 24-qubit circuits")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--kwargs", default="{}", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.threads, json.loads(args.kwargs))
    else:
        main(args.quick)
