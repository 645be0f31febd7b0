"""Quantum kernel matrices against the peers' kernels on the same feature map, measured in one run.

    python -P bench/kernels.py

ZZ feature map, 8 features, reps 2, "full" pairs. Each row first checks that the peer's matrix
equals ours within 1e-10, then prints our time over the peer's against its goal. A peer that is
not installed prints "-" (qiskit-machine-learning comes from requirements/bench.txt).
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402

from tarnvale.embeddings import ZZFeatureMap
from tarnvale.kernels import compute_kernel_matrix

N_FEATURES = 8
REPS = 2


def timed(fn, max_runs: int) -> tuple[float, object]:
    """Best time of `fn` and the result of its last run."""
    results = []
    return best_time(lambda: results.append(fn()), max_runs=max_runs), results[-1]


def pairs(n):
    return [(i, j) for i in range(n) for j in range(i + 1, n)]


def qiskit_peer(X: np.ndarray):
    """qiskit-machine-learning's statevector fidelity kernel on the same circuit, or None."""
    try:
        from qiskit import QuantumCircuit
        from qiskit.circuit import ParameterVector
        from qiskit_machine_learning.kernels import FidelityStatevectorKernel
    except ImportError:
        return None
    x = ParameterVector("x", N_FEATURES)
    circuit = QuantumCircuit(N_FEATURES)
    circuit.h(range(N_FEATURES))
    for rep in range(REPS):
        for q in range(N_FEATURES):
            circuit.rz(2 * x[q], q)
        if rep < REPS - 1:
            for i, j in pairs(N_FEATURES):
                circuit.cx(i, j)
                circuit.rz(2 * (np.pi - x[i]) * (np.pi - x[j]), j)
                circuit.cx(i, j)

    def run():
        # A fresh kernel per run, so its statevector cache serves nothing twice.
        return FidelityStatevectorKernel(feature_map=circuit).evaluate(X)

    return run


def pennylane_peer(X: np.ndarray):
    """PennyLane's per-pair kernel: the map and its adjoint on lightning.qubit, P(all zeros)."""
    try:
        import pennylane as qml
    except ImportError:
        return None
    wires = list(range(N_FEATURES))
    device = qml.device("lightning.qubit", wires=N_FEATURES)

    def feature_map(x):
        for q in wires:
            qml.Hadamard(q)
        for rep in range(REPS):
            for q in wires:
                qml.RZ(2 * x[q], q)
            if rep < REPS - 1:
                for i, j in pairs(N_FEATURES):
                    qml.CNOT([i, j])
                    qml.RZ(2 * (np.pi - x[i]) * (np.pi - x[j]), j)
                    qml.CNOT([i, j])

    @qml.qnode(device)
    def overlap(x1, x2):
        feature_map(x1)
        qml.adjoint(feature_map)(x2)
        return qml.probs(wires=wires)

    def run():
        return qml.kernels.square_kernel_matrix(X, lambda a, b: overlap(a, b)[0], assume_normalized_kernel=False)

    return run


def row(label: str, goal: float, ours, peer) -> tuple[str, str, float]:
    ours_time, ours_matrix = timed(ours, max_runs=3)
    if peer is None:
        return label, "-", goal
    peer_time, peer_matrix = timed(peer, max_runs=1)
    difference = float(np.max(np.abs(np.asarray(peer_matrix) - ours_matrix)))
    if difference > 1e-10:
        raise SystemExit(f"{label}: the peer's matrix differs from ours by {difference:.3g}")
    return label, f"{ours_time / peer_time:.4f}", goal


def main() -> None:
    rng = np.random.default_rng(0)
    feature_map = ZZFeatureMap(N_FEATURES, reps=REPS, entanglement="full")
    X256 = rng.uniform(0, np.pi, (256, N_FEATURES))
    X24 = X256[:24]
    rows = [
        row("256 points, compute_kernel_matrix / qiskit-ml FidelityStatevectorKernel", 0.05,
            lambda: compute_kernel_matrix(X256, feature_map.encode), qiskit_peer(X256)),
        row("24 points, compute_kernel_matrix / PennyLane square_kernel_matrix", 0.05,
            lambda: compute_kernel_matrix(X24, feature_map.encode), pennylane_peer(X24)),
        row("256 points, caller's function around encode / qiskit-ml", 0.25,
            lambda: compute_kernel_matrix(X256, lambda x: feature_map.encode(x)), qiskit_peer(X256)),
    ]
    width = max(len(label) for label, _, _ in rows)
    print(f"{'label':<{width}}  {'ratio':>8}  goal")
    for label, ratio, goal in rows:
        print(f"{label:<{width}}  {ratio:>8}  <= {goal}")


if __name__ == "__main__":
    main()
