"""The executor's simulator road on a batch of bound layer circuits, against lightning.qubit.

256 bound records of the PQC feature extractor (depth 3, "full" entanglement, bases Z, X, Y) are
simulated by the simulator client's batch call directly (so the job's simulated latency does not
count), and the same 256 tapes (StatePrep, the same rotations and CNOTs, 3n expectation values)
run on lightning.qubit in one `execute` call. Each thread setting runs in its own interpreter,
since both libraries read their thread count when they load.

    python -P bench/layer_batches.py [--batch 256]

ratio = our time / lightning's time; goal ≤ 1.0.
"""

from __future__ import annotations

import argparse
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


def measure(n_qubits: int, batch: int) -> dict:
    import pennylane as qml

    from tarnvale.layers.quantum_core import PqcDenseStage

    np.random.seed(0)
    layer = PqcDenseStage(n_qubits, depth=3, entanglement="full", backend="simulator")
    rows = np.random.default_rng(1).normal(size=(batch, 2 ** n_qubits))
    records = layer._bind(layer._encode_batch(rows))
    client = layer.executor.client

    def ours():
        return client._simulate_batch(records)

    dev = qml.device("lightning.qubit", wires=n_qubits)
    paulis = (qml.PauliZ, qml.PauliX, qml.PauliY)
    tapes = []
    for record in records:
        data = record.parameters["data"]
        ops = [qml.StatePrep(data / np.linalg.norm(data), wires=range(n_qubits))]
        for gate in record.gates[1:]:
            if gate["type"] == "RY":
                ops.append(qml.RY(record.parameters[gate["param"]], wires=gate["qubit"]))
            elif gate["type"] == "RZ":
                ops.append(qml.RZ(record.parameters[gate["param"]], wires=gate["qubit"]))
            else:
                ops.append(qml.CNOT(wires=[gate["control"], gate["target"]]))
        tapes.append(qml.tape.QuantumScript(ops, [qml.expval(p(q)) for p in paulis for q in range(n_qubits)]))

    def theirs():
        return qml.execute(tapes, dev, diff_method=None)

    # Same numbers first.
    a = np.array([[v for b in ("Z", "X", "Y") for v in r["expectations"][b]] for r in ours()])
    b = np.array(theirs(), dtype=float)
    assert np.allclose(a, b, atol=1e-8), float(np.abs(a - b).max())


    return {"ours": best_time(ours), "theirs": best_time(theirs)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.batch)))
        return
    all_threads = os.cpu_count() or 1
    print(f"{'label':<40} {'ours s':>9} {'lightning s':>12} {'ratio':>7} {'goal':>6}")
    for threads in (1, all_threads):
        for n in (8, 12):
            env = dict(os.environ, TARNVALE_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
            out = subprocess.run([sys.executable, "-P", __file__, "--child", str(n), "--batch", str(args.batch)],
                                 env=env, check=True, capture_output=True, text=True)
            result = json.loads(out.stdout.strip().splitlines()[-1])
            ratio = result["ours"] / result["theirs"]
            label = f"{args.batch} records, {n} qubits, {threads} thread(s)"
            print(f"{label:<40} {result['ours']:>9.4f} {result['theirs']:>12.4f} {ratio:>7.3f} {'≤ 1.0':>6}")


if __name__ == "__main__":
    main()
