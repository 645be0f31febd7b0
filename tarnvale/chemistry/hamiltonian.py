"""The Jordan–Wigner mapping of fermionic operators, and molecular Hamiltonians.

Mapping convention: mode j is qubit j, with |1⟩ the occupied state;
    a†ⱼ ↦ Z₀⋯Zⱼ₋₁·(Xⱼ − iYⱼ)/2,    aⱼ ↦ Z₀⋯Zⱼ₋₁·(Xⱼ + iYⱼ)/2,
and a term is the product of its factors' images, left to right. Every term maps, whatever
its length. Results are canonical: one entry per Pauli string, factors in ascending qubit
order, no "I" factors, the identity under (), complex coefficients, entries of modulus at most
1e-12 dropped, strings in order of first appearance. With the matrix order of
`QubitOperator.to_matrix` (qubit 0 most significant) the image's matrix is the fermionic
operator in the occupation basis, aⱼ carrying the sign (−1)^(occupied modes below j).

The expansion and merging of Pauli products run on the engine, for any mode index.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Tuple  # noqa: F401  (annotations)

import numpy as np

from tarnvale import _engine
from tarnvale._args import check_float, check_int, check_type

from .operators import _THRESHOLD, FermionOperator, QubitOperator


def jordan_wigner_transform(fermion_op: FermionOperator, n_qubits: Optional[int] = None) -> QubitOperator:
    """The Jordan–Wigner image of `fermion_op` (see the module's convention), canonical.

    `n_qubits` is checked as an integer and otherwise has no effect: the mapping is symbolic.
    The input is unchanged.
    """
    check_int(n_qubits, "n_qubits", optional=True)
    terms = fermion_op.terms
    if type(terms) is not dict:
        terms = dict(terms.items())
    return QubitOperator(_engine.jordan_wigner_terms(terms, _THRESHOLD))


def fermion_to_qubit_operator(fermion_op: FermionOperator, method: str = "jordan_wigner") -> QubitOperator:
    check_type(method, "method", str)
    if method == "jordan_wigner":
        return jordan_wigner_transform(fermion_op)
    raise ValueError(f"Unknown transformation method: {method}")


class MolecularHamiltonian:
    """H = E_nuc + Σᵢⱼ hᵢⱼ a†ᵢaⱼ + ½ Σᵢⱼₖₗ gᵢⱼₖₗ a†ᵢa†ⱼaₗaₖ over n orbitals (one mode, one qubit each)."""

    def __init__(self, one_body_integrals: np.ndarray, two_body_integrals: np.ndarray,
                 nuclear_repulsion: float = 0.0):
        nuclear_repulsion = check_float(nuclear_repulsion, "nuclear_repulsion")
        self.one_body = one_body_integrals
        self.two_body = two_body_integrals
        self.nuclear_repulsion = nuclear_repulsion
        self.n_orbitals = one_body_integrals.shape[0]
        self.n_qubits = self.n_orbitals

    def to_fermion_operator(self) -> FermionOperator:
        """Entries not of modulus at most 1e-12 (NaN and infinities stay): the constant, then hᵢⱼ
        in row-major order, then ½gᵢⱼₖₗ under ((i, 1), (j, 1), (l, 0), (k, 0)) in lexicographic
        order of (i, j, k, l)."""
        n = self.n_orbitals
        op = FermionOperator()
        if not abs(self.nuclear_repulsion) <= _THRESHOLD:
            op.terms[()] = self.nuclear_repulsion
        h, g = self.one_body, self.two_body
        if n > 0:
            # Reading the last needed element raises numpy's IndexError for too small an array.
            h[n - 1, n - 1]
            g[n - 1, n - 1, n - 1, n - 1]
        one = h[:n, :n]
        rows, cols = np.nonzero(~(np.abs(one) <= _THRESHOLD))
        for i, j, value in zip(rows.tolist(), cols.tolist(), one[rows, cols]):
            op.terms[((i, 1), (j, 0))] = value
        two = g[:n, :n, :n, :n]
        index = np.nonzero(~(np.abs(two) <= _THRESHOLD))
        for i, j, k, l, value in zip(*(a.tolist() for a in index), two[index]):
            op.terms[((i, 1), (j, 1), (l, 0), (k, 0))] = 0.5 * value
        return op

    def to_qubit_operator(self, method: str = "jordan_wigner") -> QubitOperator:
        check_type(method, "method", str)
        return fermion_to_qubit_operator(self.to_fermion_operator(), method)


def _ratio(bond_length, default: float) -> np.float64:
    """bond_length / default as a numpy double: a zero bond length gives infinite integrals, as
    IEEE division does, rather than an error."""
    return np.float64(check_float(bond_length, "bond_length")) / default


def create_h2_hamiltonian(bond_length: float = 0.74) -> MolecularHamiltonian:
    r = _ratio(bond_length, 0.74)
    h = np.array([[-1.25 * r, 0.0], [0.0, -1.25 * r]])
    g = np.zeros((2, 2, 2, 2))
    with np.errstate(divide="ignore"):
        return _h2(h, g, r)


def _h2(h: np.ndarray, g: np.ndarray, r: np.float64) -> MolecularHamiltonian:
    g[0, 0, 0, 0] = 0.6757 / r
    g[1, 1, 1, 1] = 0.6757 / r
    g[0, 1, 1, 0] = 0.6645 / r
    g[1, 0, 0, 1] = 0.6645 / r
    return MolecularHamiltonian(h, g, 0.7151 / r)


def _fill_two_body(n: int, same: float, pair: float, r: float) -> np.ndarray:
    g = np.zeros((n, n, n, n))
    for i in range(n):
        g[i, i, i, i] = same / r
        for j in range(i + 1, n):
            g[i, j, j, i] = pair / r
            g[j, i, i, j] = pair / r
    return g


def create_lih_hamiltonian(bond_length: float = 1.54) -> MolecularHamiltonian:
    r = _ratio(bond_length, 1.54)
    h = np.array([[-2.5 * r, -0.1, 0.0, 0.0], [-0.1, -2.3 * r, 0.0, 0.0],
                  [0.0, 0.0, -2.5 * r, -0.1], [0.0, 0.0, -0.1, -2.3 * r]])
    with np.errstate(divide="ignore"):
        return MolecularHamiltonian(h, _fill_two_body(4, 0.8, 0.5, r), 0.9 / r)


def create_beh2_hamiltonian(bond_length: float = 1.33) -> MolecularHamiltonian:
    r = _ratio(bond_length, 1.33)
    h = np.diag([-3.0 * r, -2.8 * r, -2.8 * r, -3.0 * r, -2.8 * r, -2.8 * r])
    with np.errstate(divide="ignore"):
        return MolecularHamiltonian(h, _fill_two_body(6, 1.0, 0.6, r), 1.5 / r)
