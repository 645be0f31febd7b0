// Pauli strings and weighted sums of them.
//
// A string has one character per qubit from "IXYZ" (uppercase only). Character i
// acts on qubit i, which is bit (n - 1 - i) of the state index (see common.hpp):
// "XZ" is X on qubit 0 and Z on qubit 1, i.e. the matrix kron(X, Z). Qiskit's
// SparsePauliOp labels run the other way (their rightmost character is qubit 0),
// so a Qiskit label must be reversed before it is passed here.
//
// Internally a string is a pair of bit masks over the state index: `x` where the
// character is X or Y, `z` where it is Z or Y. Since Y = i·X·Z,
//   P|j⟩ = i^{n_y} · (−1)^{popcount(j & z)} · |j ⊕ x⟩,
// so every computation below is index arithmetic on these masks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnvale/common.hpp"

namespace tarnvale {

struct PauliMask {
  index_t x = 0;
  index_t z = 0;
  int n_y = 0;  // the string's factor is i^{n_y}
};

// Parses a string of `n_qubits` characters; ValueError for other lengths or characters.
PauliMask parse_pauli(std::string_view s, int n_qubits);

// A weighted sum Σ c_k P_k on a fixed number of qubits.
struct PauliSum {
  int n_qubits = 0;
  std::vector<PauliMask> terms;
  std::vector<cplx> coeffs;
};

// Validates the strings (all of length n_qubits) and pairs them with their weights.
PauliSum make_pauli_sum(int n_qubits, const std::vector<std::string>& strings, const cplx* coeffs,
                        std::size_t n_coeffs);

// ⟨ψ|Σ c_k P_k|ψ⟩ on an n-qubit state of 2^n amplitudes; O(2^n) per term.
cplx expectation(const cplx* state, const PauliSum& sum);

// The dense 2^n × 2^n matrix of the sum, row-major.
AlignedBuffer<cplx> to_dense(const PauliSum& sum);

// Compressed sparse rows. Within a row, columns ascend; terms that land on the same
// position are added together, and entries that cancel to exactly zero are left out.
struct CsrMatrix {
  std::vector<cplx> data;
  std::vector<std::int64_t> indices;
  std::vector<std::int64_t> indptr;  // 2^n + 1 row starts
};

CsrMatrix to_csr(const PauliSum& sum);

// a·b = phase · c for strings of equal length; returns (phase, c) with phase one of ±1, ±i.
std::pair<cplx, std::string> pauli_product(std::string_view a, std::string_view b);

}  // namespace tarnvale
