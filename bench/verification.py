"""Verification on the engine against peers: circuit unitaries and pairwise commutation.

Each row first checks that the peer computes the same result as the package, then prints the
package's time over the peer's (lower is better) and the goal.

    python bench/verification.py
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

from tarnvale.core import GateProgram
from tarnvale.verification.equivalence import _circuit_to_matrix
from tarnvale.verification.properties import PropertyVerifier

ARITY = {"CNOT": 2, "CZ": 2, "SWAP": 2, "MS": 2, "CCX": 3, "CSWAP": 3}
EVERY_TYPE = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "GPI", "GPI2", "MS", "CCX",
              "CSWAP"]
QISKIT_TYPES = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "CCX", "CSWAP"]


def random_program(n_qubits: int, n_gates: int, kinds: list[str], seed: int) -> GateProgram:
    rng = np.random.default_rng(seed)
    program = GateProgram(n_qubits)
    for _ in range(n_gates):
        kind = kinds[rng.integers(len(kinds))]
        targets = [int(q) for q in rng.choice(n_qubits, size=ARITY.get(kind, 1), replace=False)]
        params = None
        if kind in ("RX", "RY", "RZ"):
            params = {"angle": float(rng.uniform(-np.pi, np.pi))}
        elif kind in ("GPI", "GPI2"):
            params = {"phi": float(rng.uniform(-np.pi, np.pi))}
        elif kind == "MS":
            params = {k: float(rng.uniform(-np.pi, np.pi)) for k in ("angle", "phi0", "phi1")}
        program.add_gate(kind, targets, parameters=params)
    return program



def to_cirq(program: GateProgram):
    import cirq

    qubits = cirq.LineQubit.range(program.n_qubits)

    def sigma(phi):
        return np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])

    fixed = {"H": cirq.H, "X": cirq.X, "Y": cirq.Y, "Z": cirq.Z, "S": cirq.S, "T": cirq.T, "CNOT": cirq.CNOT,
             "CZ": cirq.CZ, "SWAP": cirq.SWAP, "CCX": cirq.CCX, "CSWAP": cirq.CSWAP}
    ops = []
    for gate in program.gates:
        kind, params = gate.gate_type.value, gate.parameters or {}
        on = [qubits[q] for q in gate.targets]
        if kind in fixed:
            ops.append(fixed[kind](*on))
        elif kind in ("RX", "RY", "RZ"):
            ops.append({"RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}[kind](params["angle"])(*on))
        elif kind == "GPI":
            ops.append(cirq.MatrixGate(sigma(params["phi"]))(*on))
        elif kind == "GPI2":
            ops.append(cirq.MatrixGate((np.eye(2) - 1j * sigma(params["phi"])) / np.sqrt(2))(*on))
        else:
            a = np.kron(sigma(params["phi0"]), sigma(params["phi1"]))
            theta = params["angle"]
            ops.append(cirq.MatrixGate(np.cos(theta / 2) * np.eye(4) - 1j * np.sin(theta / 2) * a)(*on))
    return cirq.Circuit(ops), qubits


def to_qiskit(program: GateProgram):
    """Our qubit q is Qiskit's n-1-q, so both give the same matrix."""
    from qiskit import QuantumCircuit
    from qiskit.circuit.library import UnitaryGate

    n = program.n_qubits
    qc = QuantumCircuit(n)

    def sigma(phi):
        return np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])

    for gate in program.gates:
        kind, params = gate.gate_type.value, gate.parameters or {}
        q = [n - 1 - t for t in gate.targets]
        simple = {"H": qc.h, "X": qc.x, "Y": qc.y, "Z": qc.z, "S": qc.s, "T": qc.t, "CNOT": qc.cx, "CZ": qc.cz,
                  "SWAP": qc.swap, "CCX": qc.ccx, "CSWAP": qc.cswap}
        if kind in simple:
            simple[kind](*q)
        elif kind in ("RX", "RY", "RZ"):
            {"RX": qc.rx, "RY": qc.ry, "RZ": qc.rz}[kind](params["angle"], *q)
        elif kind == "GPI":
            qc.append(UnitaryGate(sigma(params["phi"])), q)
        elif kind == "GPI2":
            qc.append(UnitaryGate((np.eye(2) - 1j * sigma(params["phi"])) / np.sqrt(2)), q)
        else:
            a = np.kron(sigma(params["phi0"]), sigma(params["phi1"]))
            theta = params["angle"]
            qc.append(UnitaryGate(np.cos(theta / 2) * np.eye(4) - 1j * np.sin(theta / 2) * a), q[::-1])
    return qc


def qiskit_commute_matrix(program: GateProgram, checker) -> np.ndarray:
    from qiskit.circuit.library import (CCXGate, CSwapGate, CXGate, CZGate, HGate, RXGate, RYGate, RZGate, SGate,
                                        SwapGate, TGate, XGate, YGate, ZGate)

    make = {"H": HGate, "X": XGate, "Y": YGate, "Z": ZGate, "S": SGate, "T": TGate, "CNOT": CXGate, "CZ": CZGate,
            "SWAP": SwapGate, "CCX": CCXGate, "CSWAP": CSwapGate, "RX": RXGate, "RY": RYGate, "RZ": RZGate}
    ops = []
    for gate in program.gates:
        kind = gate.gate_type.value
        op = make[kind](gate.parameters["angle"]) if kind in ("RX", "RY", "RZ") else make[kind]()
        ops.append((op, list(gate.targets)))
    n = len(ops)
    result = np.eye(n, dtype=bool)
    for i in range(n):
        for j in range(i + 1, n):
            (op1, q1), (op2, q2) = ops[i], ops[j]
            result[i, j] = result[j, i] = checker.commute(op1, q1, [], op2, q2, [], max_num_qubits=6,
                                                          matrix_max_num_qubits=6)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args = parser.parse_args()

    import cirq
    from qiskit.circuit.commutation_checker import CommutationChecker
    from qiskit.quantum_info import Operator

    rows = []
    program = random_program(10, 200, EVERY_TYPE, seed=1)
    ours = _circuit_to_matrix(program)
    circuit, qubits = to_cirq(program)
    np.testing.assert_allclose(cirq.unitary(circuit), ours, atol=1e-9)
    qc = to_qiskit(program)
    np.testing.assert_allclose(Operator(qc).data, ours, atol=1e-9)
    t_ours = best_time(lambda: _circuit_to_matrix(program))
    t_cirq = best_time(lambda: cirq.unitary(circuit))
    t_qiskit = best_time(lambda: Operator(qc))
    rows.append(("_circuit_to_matrix 10q 200g / cirq.unitary", t_ours / t_cirq, "<= 0.2"))
    rows.append(("_circuit_to_matrix 10q 200g / qiskit Operator", t_ours / t_qiskit, "<= 0.1"))

    program = random_program(8, 120, QISKIT_TYPES, seed=2)
    verifier = PropertyVerifier()
    ours = verifier.analyze_commutativity(program)["commute_matrix"]
    # A fresh checker per timing: its cache would otherwise answer the repeats.
    np.testing.assert_array_equal(qiskit_commute_matrix(program, CommutationChecker()), ours)
    t_ours = best_time(lambda: verifier.analyze_commutativity(program))
    t_qiskit = best_time(lambda: qiskit_commute_matrix(program, CommutationChecker()))
    rows.append(("analyze_commutativity 8q 120g / qiskit CommutationChecker", t_ours / t_qiskit, "<= 0.25"))

    print(f"{'label':60s} {'ratio':>8s} {'goal':>8s}")
    for label, ratio, goal in rows:
        print(f"{label:60s} {ratio:8.3f} {goal:>8s}")


if __name__ == "__main__":
    main()
