"""Process tomography by linear inversion from recorded input and output density matrices.

Conventions:
- Pauli strings P_k = σ_k0 ⊗ … ⊗ σ_k(n−1), σ = I, X, Y, Z, numbered k = Σ k_j·4^(n−1−j): qubit 0,
  the leftmost Kronecker factor, is the most significant digit (Qiskit's PTM order).
- Pauli transfer matrix R_ij = Tr(P_i E(P_j)) / 2^n, real. With a = (Tr P_k ρ)_k for an input and
  b likewise for its output, b = R·a; R = B·A⁺ over all recorded pairs.
- Chi matrix χ with E(ρ) = Σ χ_mn P_m ρ P_n, trace 1 for a trace-preserving process (Qiskit's
  `Chi` divided by 2^n); it is computed from R through the Choi matrix.
"""

from __future__ import annotations

import itertools
from functools import reduce

import numpy as np

from tarnvale import _engine
from tarnvale._args import check_int, check_type
from tarnvale.core import GateProgram  # noqa: F401  the package's gate model loads with tomography

_PAULIS = np.array([[[1, 0], [0, 1]], [[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]], dtype=complex)


def _one_qubit_states(with_minus: bool) -> list[np.ndarray]:
    states = [
        np.array([[1, 0], [0, 0]]),
        np.array([[0, 0], [0, 1]]),
        np.array([[0.5, 0.5], [0.5, 0.5]]),
        np.array([[0.5, -0.5j], [0.5j, 0.5]]),
    ]
    if with_minus:
        states += [np.array([[0.5, -0.5], [-0.5, 0.5]]), np.array([[0.5, 0.5j], [-0.5j, 0.5]])]
    return states


def _product_states(n_qubits: int, with_minus: bool) -> list[np.ndarray]:
    """Kronecker products of the one-qubit states, qubit 0 (the leftmost factor) varying slowest."""
    if n_qubits == 1:
        return _one_qubit_states(with_minus)
    if n_qubits >= 2:
        one = _one_qubit_states(with_minus)
        return [reduce(np.kron, factors) for factors in itertools.product(one, repeat=n_qubits)]
    dim = 2 ** n_qubits
    return [np.eye(dim) / dim]


def _pauli_basis(n_qubits: int) -> np.ndarray:
    """All 4^n Pauli strings as matrices, shape (4^n, 2^n, 2^n), in the module's numbering."""
    basis = np.ones((1, 1, 1), dtype=complex)
    for _ in range(n_qubits):
        basis = np.einsum("kab,lcd->klacbd", basis, _PAULIS).reshape(basis.shape[0] * 4, basis.shape[1] * 2, -1)
    return basis


def _pauli_vectors(matrices: list, n_qubits: int) -> np.ndarray:
    """(Tr P_k M)_k for every matrix, one engine call: shape (len(matrices), 4^n)."""
    dim = 2 ** n_qubits
    flat = np.ascontiguousarray(np.asarray(matrices, dtype=complex).reshape(len(matrices), dim * dim))
    return _engine.pauli_coefficients(flat, n_qubits)


class ChannelReconstruction:
    """Records input/output pairs of a process and reconstructs its PTM and chi matrix from them."""

    def __init__(self, n_qubits, input_states=None):
        self.n_qubits = check_int(n_qubits, "n_qubits")
        check_type(input_states, "input_states", list, optional=True)
        self.dim = 2 ** self.n_qubits
        self.input_states = input_states if input_states else self._default_input_states()
        self.input_output_pairs: list = []

    def _default_input_states(self) -> list:
        """The 4^n products of |0⟩, |1⟩, |+⟩, |+i⟩: they span every operator of the register."""
        return _product_states(self.n_qubits, with_minus=False)

    def add_input_output(self, input_state, output_state) -> None:
        self.input_output_pairs.append((input_state, output_state))

    def _pair_matrices(self) -> tuple[list, list]:
        inputs, outputs = [], []
        for pair in self.input_output_pairs:
            rho_in, rho_out = pair
            for matrix in (rho_in, rho_out):
                shape = np.shape(matrix)
                if shape != (self.dim, self.dim):
                    raise ValueError(f"A {self.n_qubits}-qubit process needs {self.dim} x {self.dim} density "
                                     f"matrices, got shape {shape}")
            inputs.append(rho_in)
            outputs.append(rho_out)
        return inputs, outputs

    def reconstruct_pauli_transfer_matrix(self) -> np.ndarray:
        """R with b = R·a for every recorded pair: R = B·A⁺, real."""
        inputs, outputs = self._pair_matrices()
        size = 4 ** self.n_qubits
        rank = 0
        if inputs:
            # Density matrices are Hermitian: their Pauli coefficients are real.
            a = _pauli_vectors(inputs, self.n_qubits).T.real
            b = _pauli_vectors(outputs, self.n_qubits).T.real
            u, singular, vh = np.linalg.svd(a, full_matrices=False)
            cutoff = singular.max(initial=0.0) * max(a.shape) * np.finfo(float).eps
            rank = int(np.count_nonzero(singular > cutoff))
        if rank < size:
            raise ValueError(f"The recorded input states span {rank} of the {size} operator dimensions; "
                             f"process tomography needs all {size}")
        # A⁺ = V·Σ⁻¹·Uᵀ; A has full row rank here.
        return np.ascontiguousarray(((b @ vh.T) / singular) @ u.T, dtype=np.float64)

    def reconstruct_chi_matrix(self) -> np.ndarray:
        """χ of the reconstructed process, through its Choi matrix J = (1/d) Σ_k P_kᵀ ⊗ E(P_k)."""
        ptm = self.reconstruct_pauli_transfer_matrix()
        d = self.dim
        basis = _pauli_basis(self.n_qubits)
        transposed = basis.transpose(0, 2, 1)
        # E(P_k) = Σ_i R_ik P_i, so J = (1/d) Σ_ki R_ik P_kᵀ ⊗ P_i.
        images = np.tensordot(ptm.T, basis, axes=1)  # E(P_k)
        choi = np.einsum("kab,kce->acbe", transposed, images).reshape(d * d, d * d) / d
        # J = Σ_mn χ_mn v_m v_n† with v_m = vec(P_mᵀ), and v_m† v_n = d·δ_mn.
        vectors = transposed.reshape(-1, d * d)
        return np.ascontiguousarray(vectors.conj() @ choi @ vectors.T / d ** 2, dtype=np.complex128)

    def process_fidelity(self, target_process):
        chi = self.reconstruct_chi_matrix()
        return np.clip(np.real(np.trace(chi @ target_process)), 0, 1)

    def average_gate_fidelity(self):
        if not self.input_output_pairs:
            return 0.0
        values = []
        for pair in self.input_output_pairs:
            rho_in, rho_out = pair
            values.append(np.real(np.trace(rho_in @ rho_out)))
        return np.mean(values)


def generate_input_states(n_qubits) -> list:
    """The 6^n products of the Pauli eigenstates |0⟩, |1⟩, |+⟩, |+i⟩, |−⟩, |−i⟩, qubit 0 slowest."""
    return _product_states(check_int(n_qubits, "n_qubits"), with_minus=True)


def _container_with(input_output_pairs, n_qubits) -> ChannelReconstruction:
    check_type(input_output_pairs, "input_output_pairs", list)
    container = ChannelReconstruction(check_int(n_qubits, "n_qubits"))
    for pair in input_output_pairs:
        rho_in, rho_out = pair
        container.add_input_output(rho_in, rho_out)
    return container


def pauli_transfer_matrix(input_output_pairs, n_qubits) -> np.ndarray:
    return _container_with(input_output_pairs, n_qubits).reconstruct_pauli_transfer_matrix()


def chi_matrix_reconstruction(input_output_pairs, n_qubits) -> np.ndarray:
    return _container_with(input_output_pairs, n_qubits).reconstruct_chi_matrix()


def reconstruct_process(quantum_process, n_qubits, n_measurements=100) -> dict:
    """Runs the process on every generated input state and reconstructs it from the pairs."""
    n_qubits = check_int(n_qubits, "n_qubits")
    check_int(n_measurements, "n_measurements")
    container = ChannelReconstruction(n_qubits)
    for state in generate_input_states(n_qubits):
        container.add_input_output(state, quantum_process(state))
    return {
        "chi_matrix": container.reconstruct_chi_matrix(),
        "ptm": container.reconstruct_pauli_transfer_matrix(),
        "average_fidelity": container.average_gate_fidelity(),
    }
