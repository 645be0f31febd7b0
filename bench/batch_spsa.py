"""One batch SPSA estimate (B = 32 samples, 8 qubits, 1,000 shots) on the mock device, through
the batch manager, against the same 64 circuits run as one batch by PennyLane on lightning.qubit
(`qml.execute`), measured in the same run. Both sides include turning each run into a
probability vector; ours also includes building the circuits and the gradient arithmetic.

    python -P bench/batch_spsa.py [--repeats 5]
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402

N_QUBITS, BATCH, SHOTS, LAYERS = 8, 32, 1000, 2


def layer_class():
    from tarnvale.backends.device_contract import CircuitBuilder

    class Layer:
        def __init__(self, params):
            self.parameters = params

        def build_circuit(self, x):
            builder = CircuitBuilder(N_QUBITS)
            for q in range(N_QUBITS):
                builder.ry(q, x[q])
            k = 0
            for _ in range(LAYERS):
                for q in range(N_QUBITS):
                    builder.ry(q, self.parameters[k])
                    k += 1
                for q in range(N_QUBITS - 1):
                    builder.cnot(q, q + 1)
            return builder.build()

    return Layer


def ours(params, xs, ys, repeats):
    from tarnvale.backends.backend_manager import MockQuantumBackend
    from tarnvale.ml.batch_perturb_slope import BatchPerturbSlope

    layer = layer_class()(params.copy())
    estimator = BatchPerturbSlope(MockQuantumBackend())
    loss = lambda out, y: -out[int(y)]  # noqa: E731
    return best_time(lambda: asyncio.run(estimator.estimate_batch_gradient(layer, xs, ys, loss, shots=SHOTS)),
                     max_runs=repeats)


def pennylane(params, xs, repeats):
    import pennylane as qml

    dev = qml.device("lightning.qubit", wires=N_QUBITS)
    delta = np.random.default_rng(0).choice([-1, 1], size=len(params))

    def tape(x, p):
        ops = [qml.RY(x[q], wires=q) for q in range(N_QUBITS)]
        k = 0
        for _ in range(LAYERS):
            for q in range(N_QUBITS):
                ops.append(qml.RY(p[k], wires=q))
                k += 1
            ops += [qml.CNOT(wires=[q, q + 1]) for q in range(N_QUBITS - 1)]
        return qml.tape.QuantumScript(ops, [qml.probs(wires=range(N_QUBITS))], shots=SHOTS)

    def run():
        tapes = [tape(x, params + 0.1 * delta) for x in xs] + [tape(x, params - 0.1 * delta) for x in xs]
        qml.execute(tapes, dev)

    return best_time(run, max_runs=repeats)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    logging.disable(logging.INFO)
    rng = np.random.default_rng(3)
    params = rng.uniform(-np.pi, np.pi, N_QUBITS * LAYERS)
    xs = rng.uniform(0, np.pi, (BATCH, N_QUBITS))
    ys = rng.integers(0, 2**N_QUBITS, BATCH)
    t_ours = ours(params, xs, ys, args.repeats)
    t_peer = pennylane(params, xs, args.repeats)
    print(f"{'label':<46} {'ratio':>7} {'goal':>6}")
    print(f"{'batch SPSA estimate B=32, 8q, 1000 shots':<46} {t_ours / t_peer:>7.3f} {0.5:>6.2f}  "
          f"({t_ours * 1e3:.1f} ms vs {t_peer * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
