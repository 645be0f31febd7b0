"""Fermionic operators as matrices in the occupation basis, built independently of the library:
mode j is qubit j (qubit 0 the most significant bit), |1⟩ occupied, and aⱼ carries the sign
(−1)^(occupied modes below j)."""

from functools import reduce

import numpy as np
import scipy.sparse as sp

LOWER = sp.csr_matrix(np.array([[0, 1], [0, 0]], dtype=complex))  # |0⟩⟨1|: empties an occupied mode
PARITY = sp.csr_matrix(np.diag([1.0, -1.0]).astype(complex))
ONE = sp.identity(2, dtype=complex, format="csr")


def annihilator(j: int, n: int) -> sp.csr_matrix:
    return reduce(lambda a, b: sp.kron(a, b, format="csr"), [PARITY] * j + [LOWER] + [ONE] * (n - j - 1))


def term_matrix(key, n: int) -> sp.csr_matrix:
    out = sp.identity(2**n, dtype=complex, format="csr")
    for mode, action in key:
        a = annihilator(mode, n)
        out = out @ (a.conj().T if action == 1 else a)
    return out


def fermion_matrix(terms: dict, n: int) -> np.ndarray:
    total = sp.csr_matrix((2**n, 2**n), dtype=complex)
    for key, c in terms.items():
        total = total + c * term_matrix(key, n)
    return total.toarray()


def random_fermion_terms(rng, n_modes: int, n_terms: int, max_factors: int = 4) -> dict:
    """Random keys of 1 to max_factors factors over a few modes (so modes repeat), complex coefficients."""
    terms = {}
    for _ in range(n_terms):
        length = int(rng.integers(1, max_factors + 1))
        key = tuple((int(rng.integers(n_modes)), int(rng.integers(2))) for _ in range(length))
        terms[key] = complex(rng.normal(), rng.normal())
    return terms
