"""Structure memo: a bound hit and a template hit against building the circuit directly.

The circuit is a 20-qubit, 10-layer ansatz in IonQ JSON (200 RY, 190 CNOT). "direct build" calls
the builder; "bound hit" looks up values seen before; "template hit" binds new values into the
cached structure. Each row is the median time of one call divided by the median direct build.

    python -P bench/structure_memo.py [--repeats 300] [--rounds 3]
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

from tarnvale.ml.structure_memo import StructureMemo

N_QUBITS, N_LAYERS = 20, 10


def ansatz(parameters, input_data):
    gates = []
    for layer in range(N_LAYERS):
        for q in range(N_QUBITS):
            gates.append({"gate": "ry", "target": q, "rotation": float(parameters[layer * N_QUBITS + q])})
        for q in range(N_QUBITS - 1):
            gates.append({"gate": "cnot", "control": q, "target": q + 1})
    return {"qubits": N_QUBITS, "circuit": gates}


def median_seconds(call, repeats: int) -> float:
    times = []
    for i in range(repeats):
        start = time.perf_counter()
        call(i)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    n_params = N_QUBITS * N_LAYERS
    vectors = [rng.standard_normal(n_params) for _ in range(args.repeats)]
    inputs = rng.standard_normal(N_QUBITS)

    circuit = ansatz(vectors[0], inputs)
    assert sum(g["gate"] == "ry" for g in circuit["circuit"]) == 200
    assert sum(g["gate"] == "cnot" for g in circuit["circuit"]) == 190

    # Rounds alternate the three measurements, and each keeps its best round, so that load from other
    # processes does not land on one of them only.
    memo = StructureMemo(max_bound_circuits=10 * args.repeats * args.rounds)
    memo.get_or_build("ansatz", vectors[0], inputs, ansatz, N_QUBITS)
    direct = bound = template = float("inf")
    for _ in range(args.rounds):
        direct = min(direct, median_seconds(lambda i: ansatz(vectors[i], inputs), args.repeats))
        bound = min(bound, median_seconds(
            lambda i: memo.get_or_build("ansatz", vectors[0], inputs, ansatz, N_QUBITS), args.repeats))
        fresh = [rng.standard_normal(n_params) for _ in range(args.repeats)]
        template = min(template, median_seconds(
            lambda i: memo.get_or_build("ansatz", fresh[i], inputs, ansatz, N_QUBITS), args.repeats))
    assert memo.template_misses == 1 and memo.template_hits == args.repeats * args.rounds
    assert memo.bound_cache[next(reversed(memo.bound_cache))] == ansatz(fresh[-1], inputs)

    print(f"direct build {direct * 1e6:.1f} us, bound hit {bound * 1e6:.1f} us, template hit {template * 1e6:.1f} us")
    print(f"{'label':<36} {'ratio':>7}  goal")
    print(f"{'bound hit / direct build':<36} {bound / direct:>7.3f}  <= 0.15")
    print(f"{'template hit / direct build':<36} {template / direct:>7.3f}  <= 1.0")


if __name__ == "__main__":
    main()
