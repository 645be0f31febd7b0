/*
 * Tests pauli_coefficients, which writes 4^n values for each matrix of a batch, equal to Tr(P·M)
 * with no division by the dimension. P runs over all Pauli strings, with string k read as base-4
 * digits, I, X, Y, Z = 0 to 3, and qubit 0 as the highest digit.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tarnvale/pauli.hpp"
#include "tarnvale/pauli_coefficients.hpp"

using namespace tarnvale;

namespace {

std::string label(std::size_t k, int n) {
  std::string s;
  // Takes digit j from the top. For n = 2, k = 13 gives digits 3 and 1, so the label is "ZX".
  for (int j = 0; j < n; ++j) s += "IXYZ"[(k >> (2 * (n - 1 - j))) & 3];
  return s;
}

// Reference: Tr(P M) from the dense matrix of the string.
cplx dense_trace(const std::string& s, const std::vector<cplx>& m, int n) {
  const cplx one = 1.0;
  const AlignedBuffer<cplx> p = to_dense(make_pauli_sum(n, {s}, &one, 1));
  const index_t dim = dim_of(n);
  cplx t = 0.0;
  for (index_t r = 0; r < dim; ++r)
    for (index_t c = 0; c < dim; ++c) t += p[r * dim + c] * m[c * dim + r];
  return t;
}

TEST(PauliCoefficients, MatchDenseTracesOfRandomMatrices) {
  std::mt19937 rng(3);
  std::normal_distribution<double> g;
  for (int n = 1; n <= 3; ++n) {
    const index_t dim = dim_of(n), strings = index_t(1) << (2 * n);
    // Two d×d matrices stored back to back; out holds their 4^n coefficients one after the other.
    std::vector<cplx> batch(2 * dim * dim);
    for (cplx& v : batch) v = cplx(g(rng), g(rng));
    std::vector<cplx> out(2 * strings);
    pauli_coefficients(batch.data(), 2, n, out.data());
    for (int b = 0; b < 2; ++b) {
      std::vector<cplx> m(batch.begin() + b * dim * dim, batch.begin() + (b + 1) * dim * dim);
      for (index_t k = 0; k < strings; ++k) {
        const cplx want = dense_trace(label(k, n), m, n);
        EXPECT_NEAR(std::abs(out[b * strings + k] - want), 0.0, 1e-12) << label(k, n);
      }
    }
  }
}

TEST(PauliCoefficients, NumbersQubitZeroAsTheHighDigit) {
  // |0⟩⟨0| ⊗ |+⟩⟨+| = (I + Z)/2 ⊗ (I + X)/2: nonzero at II, IX, ZI, ZX = 0, 1, 12, 13, each 1.
  const std::vector<cplx> m = {0.5, 0.5, 0, 0, 0.5, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<cplx> out(16);
  pauli_coefficients(m.data(), 1, 2, out.data());
  // Each of the four strings has trace 1 against this M, since Tr(Z·|0⟩⟨0|) = 1 and Tr(X·|+⟩⟨+|) =
  // 1. Every other string gives 0.
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(std::abs(out[k] - cplx(k == 0 || k == 1 || k == 12 || k == 13)), 0.0, 1e-15);
}

}  // namespace
