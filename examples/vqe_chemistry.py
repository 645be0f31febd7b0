"""VQE on the model Hamiltonians of `tarnvale.chemistry`, checked against exact diagonalisation.

A `MolecularHamiltonian` is mapped to qubits by Jordan–Wigner (one qubit per spin orbital); its
Pauli terms become the (coefficient, Pauli string) list that `VQE` takes, character k of a string
acting on qubit k. The exact ground energy is the lowest eigenvalue of the operator's matrix. The
integrals of these models are illustrative, not those of a quantum-chemistry basis set. Run with
--quick for the two-qubit H2 model only and fewer iterations.
"""

import sys

import numpy as np

from tarnvale.algorithms import VQE, create_hardware_efficient_ansatz
from tarnvale.chemistry import create_h2_hamiltonian, create_lih_hamiltonian

QUICK = "--quick" in sys.argv[1:]


def pauli_terms(operator, n_qubits: int) -> list:
    """A QubitOperator's terms as [(coefficient, "IXZY..."), ...] for `VQE`."""
    terms = []
    for factors, coefficient in operator.terms.items():
        letters = ["I"] * n_qubits
        for qubit, letter in factors:
            letters[qubit] = letter
        # Jordan–Wigner images of a Hermitian Hamiltonian have real coefficients.
        terms.append((float(np.real(coefficient)), "".join(letters)))
    return terms


def main() -> None:
    models = {"H2": create_h2_hamiltonian()} if QUICK else {"H2": create_h2_hamiltonian(),
                                                             "LiH": create_lih_hamiltonian()}
    np.random.seed(0)  # VQE draws its starting point from numpy's global generator
    for name, hamiltonian in models.items():
        operator = hamiltonian.to_qubit_operator()
        n = hamiltonian.n_qubits
        exact = float(np.linalg.eigvalsh(operator.to_matrix(n)).min())
        ansatz = create_hardware_efficient_ansatz(n, n_layers=2)
        vqe = VQE(pauli_terms(operator, n), ansatz, optimizer_method="COBYLA",
                  max_iterations=150 if QUICK else 2000)
        result = vqe.run()
        print(f"{name}: {n} qubits, {len(operator.terms)} Pauli terms")
        print(f"  VQE energy   {result.eigenvalue:+.6f} Ha after {result.n_iterations} evaluations")
        print(f"  exact energy {exact:+.6f} Ha (error {result.eigenvalue - exact:.2e})")


if __name__ == "__main__":
    main()
