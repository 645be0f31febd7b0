"""Grover programs as they grow: the diffusion's gate count against Qiskit's multi-controlled X, and a
12-qubit search built and simulated against the same search in Qiskit.

Gates: len(grover_diffusion(n).gates) over the gate count of Qiskit's ancilla-free multi-controlled X
on n − 1 controls transpiled to ['cx', 'u'] (goal: at most 2.0). A CCX is one gate of our program and
one instruction of the engine; the last column shows both programs lowered by Qiskit to cx + u, where
each CCX becomes six cx, for readers who export to hardware.

Time: building grover_search(12, [one marked string]) and simulating it on the engine, over building
the same search (H layer, X·H·mcx·H·X oracle, diffusion around qc.mcx) and simulating it with Qiskit's
Statevector (lower is better). Both find the marked string with the same probability.

    python bench/grover_scaling.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402

import tarnvale.core  # noqa: E402,F401  (attaches GateProgram.to_qiskit)
from tarnvale._lowering import lower_gate_program  # noqa: E402
from tarnvale.templates.grover import _default_iterations, grover_diffusion, grover_search  # noqa: E402

SIZES = (8, 12, 16, 20)
SEARCH_QUBITS, MARKED = 12, "101101011100"
BASIS = ["cx", "u"]


def qiskit_mcx(n_qubits: int):
    from qiskit import QuantumCircuit, transpile

    circuit = QuantumCircuit(n_qubits)
    circuit.mcx(list(range(n_qubits - 1)), n_qubits - 1)
    return transpile(circuit, basis_gates=BASIS)


def gate_rows() -> list[tuple]:
    from qiskit import transpile

    rows = []
    for n in SIZES:
        ours = grover_diffusion(n)
        peer = qiskit_mcx(n)
        ours_lowered = transpile(ours.to_qiskit(), basis_gates=BASIS)
        rows.append((n, len(ours.gates), peer.size(), len(ours.gates) / peer.size(),
                     ours_lowered.count_ops().get("cx", 0) / peer.count_ops().get("cx", 1)))
    return rows


def ours_search() -> np.ndarray:
    return lower_gate_program(grover_search(SEARCH_QUBITS, [MARKED])).state()


def qiskit_search() -> np.ndarray:
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Statevector

    n, everything = SEARCH_QUBITS, list(range(SEARCH_QUBITS))
    zeros = [i for i, bit in enumerate(MARKED) if bit == "0"]

    def phase_on_ones(circuit):
        circuit.h(n - 1)
        circuit.mcx(everything[:-1], n - 1)
        circuit.h(n - 1)

    circuit = QuantumCircuit(n)
    circuit.h(everything)
    for _ in range(_default_iterations(n)):
        circuit.x(zeros)
        phase_on_ones(circuit)
        circuit.x(zeros)
        circuit.h(everything)
        circuit.x(everything)
        phase_on_ones(circuit)
        circuit.x(everything)
        circuit.h(everything)
    # Qiskit's qubit 0 is the least significant bit; ours is the most significant.
    return Statevector(circuit.reverse_bits()).data


def main() -> None:
    print("n   diffusion gates   Qiskit mcx (cx+u)   ratio (goal <= 2.0)   cx after lowering both")
    for n, ours, peer, ratio, cx_ratio in gate_rows():
        print(f"{n:<3} {ours:>15} {peer:>19} {ratio:>21.2f} {cx_ratio:>24.2f}")

    index = int(MARKED, 2)
    found, peer_found = abs(ours_search()[index]) ** 2, abs(qiskit_search()[index]) ** 2
    assert abs(found - peer_found) < 1e-9, (found, peer_found)
    ours_time, peer_time = best_time(ours_search), best_time(qiskit_search)
    print(f"\ngrover_search({SEARCH_QUBITS}, one marked) build + simulate: {ours_time:.3f} s, "
          f"Qiskit {peer_time:.3f} s, ratio {ours_time / peer_time:.2f} (lower is better); "
          f"success probability {found:.6f}")


if __name__ == "__main__":
    main()
