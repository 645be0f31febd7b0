// Gate kinds and their matrices. Angles and phases are radians.
//
// Matrices are row-major over the gate's own qubits, the first listed qubit being
// the most significant (the same order as the state index).
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "tarnvale/common.hpp"

namespace tarnvale {

enum class GateKind : int {
  I = 0, H, X, Y, Z, S, SDG, T, TDG,
  P,      // phase(λ) = diag(1, e^{iλ})
  RX, RY, RZ,
  CNOT,   // [control, target]
  CZ, SWAP,
  CCX,    // [c0, c1, target]
  CSWAP,  // [control, a, b]
  GPI,    // [[0, e^{-iφ}], [e^{iφ}, 0]]
  GPI2,   // [[1, -i e^{-iφ}], [-i e^{iφ}, 1]] / √2
  MS,     // exp(-i θ/2 σφ0⊗σφ1), σφ = cos φ X + sin φ Y; params (φ0, φ1, θ)
  MATRIX, // general k-qubit unitary, 2^k × 2^k, row-major
  COUNT
};

struct KindInfo {
  std::string_view name;
  int arity;       // qubits the gate itself acts on (-1: from the matrix size)
  int n_params;
};

const KindInfo& kind_info(GateKind kind);
GateKind kind_from_int(int code);

using Mat2 = std::array<cplx, 4>;

// Matrix of a one-qubit kind.
Mat2 matrix_1q(GateKind kind, const double* params);

// Whether a one-qubit kind is diagonal (its off-diagonal entries are zero).
bool is_diagonal_1q(GateKind kind);

// Dense matrix of any kind over its own qubits (no extra controls).
std::vector<cplx> dense_matrix(GateKind kind, const double* params, const cplx* matrix, int arity);

// 2x2 product a·b.
Mat2 matmul2(const Mat2& a, const Mat2& b);

}  // namespace tarnvale
