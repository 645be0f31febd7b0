// Symbolic Pauli sums over any number of qubits, and the Jordan–Wigner image of fermionic
// operators. Nothing here builds a state or a matrix, so no qubit count is capped.
//
// A table holds Pauli strings as bit masks of `words` 64-bit words each: bit q of `x` is set
// where qubit q carries X or Y, bit q of `z` where it carries Z or Y (so Y is both), with
// one coefficient per string in that letter form. Internally products are taken in the
// form c·X^x·Z^z, where (X^x1 Z^z1)(X^x2 Z^z2) = (−1)^|z1 & x2| X^(x1⊕x2) Z^(z1⊕z2) and
// X^x Z^z = (−i)^|x & z| · (letters), since XZ = −iY.
//
// Mapping convention: mode j is qubit j, |1⟩ occupied;
//   a†_j ↦ Z_0⋯Z_{j−1}·(X_j − iY_j)/2,   a_j ↦ Z_0⋯Z_{j−1}·(X_j + iY_j)/2,
// and a term is the product of its factors' images, left to right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnvale/common.hpp"

namespace tarnvale {

struct PauliTable {
  std::size_t words = 1;
  std::vector<std::uint64_t> x, z;  // size() × words
  std::vector<cplx> coeffs;
  std::size_t size() const { return coeffs.size(); }
};

// Strings that coincide are added together, in order of first appearance; strings whose
// summed coefficient has modulus at most `threshold` are dropped (a negative threshold keeps all);
// NaN and infinite coefficients are kept.
PauliTable merge_pauli(const PauliTable& table, double threshold);

// One string per term: term t's factors (qubits[k], letters[k]) for k in
// [term_offsets[t], term_offsets[t+1]) multiplied in order (letters 0..3 = I, X, Y, Z), times
// coeffs[t]. Qubits must be non-negative. Merged (see merge_pauli) when `threshold` >= 0.
PauliTable fold_pauli_terms(const std::int64_t* term_offsets, std::size_t n_terms, const std::int64_t* qubits,
                            const std::uint8_t* letters, const cplx* coeffs, double threshold);

// The merged product a·b, every string of a times every string of b.
PauliTable multiply_pauli_sums(const PauliTable& a, const PauliTable& b, double threshold);

// The merged Jordan–Wigner image of Σ_t coeffs[t] · (product of term t's factors), factor k
// being (modes[k], actions[k]) with action 1 = a†, 0 = a. ValueError for a negative mode or
// another action.
PauliTable jordan_wigner(const std::int64_t* term_offsets, std::size_t n_terms, const std::int64_t* modes,
                         const std::int64_t* actions, const cplx* coeffs, double threshold);

}  // namespace tarnvale
