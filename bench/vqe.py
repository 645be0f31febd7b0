"""One VQE energy evaluation against a PennyLane lightning.qubit QNode of the same Hamiltonian.

12 qubits, 3 hardware-efficient layers, 40 random Pauli terms. Both energies are checked equal
first; the ratio is our time over the peer's (lower is better).

    python bench/vqe.py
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

from tarnvale.algorithms.vqe import VQE, create_hardware_efficient_ansatz

N_QUBITS, N_LAYERS, N_TERMS = 12, 3, 40



def lightning_energy(hamiltonian, n_qubits, n_layers):
    import pennylane as qml

    observables, coefficients = [], []
    for coefficient, string in hamiltonian:
        ops = [{"X": qml.PauliX, "Y": qml.PauliY, "Z": qml.PauliZ}[c](k) for k, c in enumerate(string) if c != "I"]
        observables.append(qml.prod(*ops) if len(ops) > 1 else (ops[0] if ops else qml.Identity(0)))
        coefficients.append(coefficient)
    operator = qml.Hamiltonian(coefficients, observables)
    device = qml.device("lightning.qubit", wires=n_qubits)

    @qml.qnode(device)
    def energy(params):
        k = 0
        for _ in range(n_layers):
            for q in range(n_qubits):
                qml.RY(params[k], wires=q)
                qml.RZ(params[k + 1], wires=q)
                k += 2
            for q in range(n_qubits - 1):
                qml.CNOT(wires=[q, q + 1])
        return qml.expval(operator)

    return energy


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    hamiltonian = [(float(rng.normal()), "".join(rng.choice(list("IXYZ"), N_QUBITS))) for _ in range(N_TERMS)]
    params = rng.uniform(0, 2 * np.pi, 2 * N_QUBITS * N_LAYERS)
    vqe = VQE(hamiltonian, create_hardware_efficient_ansatz(N_QUBITS, N_LAYERS))
    peer = lightning_energy(hamiltonian, N_QUBITS, N_LAYERS)
    ours, theirs = vqe._compute_expectation(params), float(peer(params))
    assert abs(ours - theirs) < 1e-9, (ours, theirs)
    t_ours = best_time(lambda: vqe._compute_expectation(params))
    t_peer = best_time(lambda: peer(params))
    print(f"{'label':58s} {'ratio':>8s} {'goal':>8s}")
    print(f"{'VQE._compute_expectation 12q 3 layers 40 terms / lightning':58s} {t_ours / t_peer:8.3f} {'<= 0.3':>8s}")


if __name__ == "__main__":
    main()
