"""Structural analysis and resource estimates against Qiskit's circuit metrics, on one large program.

`analyze_circuit_structure` + `estimate_resources` on a 50,000-gate, 20-qubit program, against
Qiskit's `depth()` + `count_ops()` + `num_nonlocal_gates()` on the same circuit, in one run. The
depth and the two-qubit count are checked equal first; the ratio is our time over Qiskit's.

    python bench/analysis.py [--gates 50000] [--qubits 20]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402

from tarnvale.analysis.cost_forecaster import estimate_resources
from tarnvale.analysis.structure_stats import analyze_circuit_structure
from tarnvale.core import GateProgram

ONE = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ"]
TWO = ["CNOT", "CZ", "SWAP"]


def random_program(n_gates: int, n_qubits: int, seed: int) -> GateProgram:
    rng = np.random.default_rng(seed)
    program = GateProgram(n_qubits)
    for _ in range(n_gates):
        if rng.random() < 0.6:
            kind = ONE[rng.integers(len(ONE))]
            params = {"angle": float(rng.uniform(-3, 3))} if kind.startswith("R") else None
            program.add_gate(kind, [int(rng.integers(n_qubits))], parameters=params)
        else:
            a, b = (int(q) for q in rng.choice(n_qubits, 2, replace=False))
            program.add_gate(TWO[rng.integers(len(TWO))], [a, b])
    return program


def to_qiskit(program: GateProgram):
    from qiskit import QuantumCircuit

    qc = QuantumCircuit(program.n_qubits)
    simple = {"H": qc.h, "X": qc.x, "Y": qc.y, "Z": qc.z, "S": qc.s, "T": qc.t, "CNOT": qc.cx, "CZ": qc.cz,
              "SWAP": qc.swap}
    for gate in program.gates:
        kind = gate.gate_type.value
        if kind in simple:
            simple[kind](*gate.targets)
        else:
            {"RX": qc.rx, "RY": qc.ry, "RZ": qc.rz}[kind](gate.parameters["angle"], *gate.targets)
    return qc



def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gates", type=int, default=50_000)
    parser.add_argument("--qubits", type=int, default=20)
    args = parser.parse_args()

    program = random_program(args.gates, args.qubits, seed=5)
    qc = to_qiskit(program)

    def ours():
        return analyze_circuit_structure(program), estimate_resources(program)

    def theirs():
        return qc.depth(), qc.count_ops(), qc.num_nonlocal_gates()

    structure, resources = ours()
    depth, _, nonlocal_gates = theirs()
    assert structure["critical_path_length"] == depth == resources["complexity"]["depth"]
    assert resources["complexity"]["two_qubit_gates"] == nonlocal_gates
    t_ours, t_theirs = best_time(ours), best_time(theirs)
    print(f"{'label':72s} {'ratio':>8s} {'goal':>8s}")
    label = f"structure + resources {args.gates} gates {args.qubits}q / qiskit depth+count_ops+nonlocal"
    print(f"{label:72s} {t_ours / t_theirs:8.3f} {'<= 2.0':>8s}")


if __name__ == "__main__":
    main()
