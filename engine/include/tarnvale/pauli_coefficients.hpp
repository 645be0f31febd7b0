// Pauli coefficients Tr(P_k M) of dense 2^n × 2^n matrices, for every Pauli string k.
//
// Strings are numbered k = Σ_j k_j·4^(n−1−j), k_j ∈ {0: I, 1: X, 2: Y, 3: Z} for qubit j, so
// qubit 0 (the leftmost Kronecker factor, the index's most significant bit) is the most
// significant digit. A string has one nonzero per row (see pauli.hpp), so each coefficient
// costs 2^n: P[r][c] = i^{n_y}·(−1)^{popcount(c & z)} at r = c ⊕ x, and
//   Tr(P M) = i^{n_y} Σ_c (−1)^{popcount(c & z)} M[c][c ⊕ x].
#pragma once

#include <cstddef>

#include "tarnvale/common.hpp"

namespace tarnvale {

// `batch` row-major matrices of 2^n × 2^n back to back in `matrices`; writes batch × 4^n
// coefficients to `out`, one row per matrix.
void pauli_coefficients(const cplx* matrices, std::size_t batch, int n_qubits, cplx* out);

}  // namespace tarnvale
