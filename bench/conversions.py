"""Conversions between gate programs and Cirq / Qiskit circuits, against the frameworks' own work.

Each row times one conversion of a large program (fixed gates, numeric rotations and, in the
parameterised rows, one symbolic parameter per rotation) and divides it by the time the framework
takes for a comparable job on the same circuit: building it from a plain gate list with its own
API (writing), or rebuilding its own circuit from its operations (reading). The read-back is
checked to hold the same gates first.

    python bench/conversions.py [--gates 20000] [--qubits 16]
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

from tarnvale.core import GateProgram  # noqa: E402

FIXED = ["H", "X", "Y", "Z", "S", "T"]
ROTATIONS = ["RX", "RY", "RZ"]
TWO = ["CNOT", "CZ", "SWAP"]


def random_steps(n_gates: int, n_qubits: int, seed: int) -> list[tuple[str, list[int], float]]:
    rng = np.random.default_rng(seed)
    kinds = FIXED + ROTATIONS + TWO
    steps = []
    for _ in range(n_gates):
        kind = kinds[rng.integers(len(kinds))]
        qubits = [int(q) for q in rng.choice(n_qubits, size=2 if kind in TWO else 1, replace=False)]
        steps.append((kind, qubits, float(rng.uniform(-3, 3))))
    return steps


def program_of(steps, n_qubits: int, symbolic: bool) -> GateProgram:
    program = GateProgram(n_qubits)
    for i, (kind, qubits, angle) in enumerate(steps):
        params = {"angle": f"p{i}" if symbolic else angle} if kind in ROTATIONS else None
        program.add_gate(kind, qubits, parameters=params)
    return program


def qiskit_direct(steps, n_qubits: int, symbolic: bool):
    from qiskit import QuantumCircuit
    from qiskit.circuit import Parameter

    qc = QuantumCircuit(n_qubits)
    names = {"H": "h", "X": "x", "Y": "y", "Z": "z", "S": "s", "T": "t", "CNOT": "cx", "CZ": "cz", "SWAP": "swap",
             "RX": "rx", "RY": "ry", "RZ": "rz"}
    for i, (kind, qubits, angle) in enumerate(steps):
        method = getattr(qc, names[kind])
        if kind in ROTATIONS:
            method(Parameter(f"p{i}") if symbolic else angle, *qubits)
        else:
            method(*qubits)
    return qc


def cirq_direct(steps, n_qubits: int, symbolic: bool):
    import cirq
    import sympy

    q = cirq.LineQubit.range(n_qubits)
    fixed = {"H": cirq.H, "X": cirq.X, "Y": cirq.Y, "Z": cirq.Z, "S": cirq.S, "T": cirq.T, "CNOT": cirq.CNOT,
             "CZ": cirq.CZ, "SWAP": cirq.SWAP}
    rotations = {"RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}
    circuit = cirq.Circuit()
    for i, (kind, qubits, angle) in enumerate(steps):
        on = [q[k] for k in qubits]
        if kind in rotations:
            circuit.append(rotations[kind](sympy.Symbol(f"p{i}") if symbolic else angle).on(*on))
        else:
            circuit.append(fixed[kind](*on))
    return circuit


def gates_of(program):
    return [(g.gate_type.value, list(g.targets)) for g in program.gates]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gates", type=int, default=20_000)
    parser.add_argument("--qubits", type=int, default=16)
    args = parser.parse_args()
    import cirq
    from qiskit import QuantumCircuit

    steps = random_steps(args.gates, args.qubits, seed=3)
    print(f"{args.gates} gates, {args.qubits} qubits")
    print(f"{'conversion / peer':58s} {'ours s':>8s} {'peer s':>8s} {'ratio':>7s}")
    for symbolic in (False, True):
        program = program_of(steps, args.qubits, symbolic)
        qc, circuit = program.to_qiskit(), program.to_cirq()
        for back in (GateProgram.from_qiskit(qc), GateProgram.from_cirq(circuit)):
            assert sorted(gates_of(back)) == sorted(gates_of(program))  # Cirq reads moment by moment
        kind = "symbolic" if symbolic else "numeric"
        rows = [
            (f"to_qiskit ({kind}) / QuantumCircuit built directly", lambda: program.to_qiskit(),
             lambda: qiskit_direct(steps, args.qubits, symbolic)),
            (f"from_qiskit ({kind}) / QuantumCircuit rebuilt from data", lambda: GateProgram.from_qiskit(qc),
             lambda: QuantumCircuit.from_instructions(qc.data, qubits=qc.qubits)),
            (f"to_cirq ({kind}) / cirq.Circuit built directly", lambda: program.to_cirq(),
             lambda: cirq_direct(steps, args.qubits, symbolic)),
            (f"from_cirq ({kind}) / cirq.Circuit rebuilt from operations", lambda: GateProgram.from_cirq(circuit),
             lambda: cirq.Circuit(circuit.all_operations())),
        ]
        for label, ours, peer in rows:
            t_ours, t_peer = best_time(ours, max_runs=3), best_time(peer, max_runs=3)
            print(f"{label:58s} {t_ours:8.3f} {t_peer:8.3f} {t_ours / t_peer:7.2f}")


if __name__ == "__main__":
    main()
