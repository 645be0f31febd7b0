/*
 * Checks partial_trace on a four-qubit density matrix built as a Kronecker product of factors.
 * Tracing out any factor must leave the rest times that factor's trace. The order of the
 * kept-qubit list sets the order of the result's factors. An empty list gives the scalar full
 * trace and keeping every qubit returns ρ. Out-of-range, negative or repeated qubits throw
 * ValueError.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dense_reference.hpp"
#include "tarnvale/partial_trace.hpp"

using namespace tarnvale;

namespace {

using tarnvale_tests::Dense;
using tarnvale_tests::kron;

// Row-major d×d with Gaussian entries. They need not be Hermitian, since the partial trace of a
// product still factors.
Dense random_matrix(std::mt19937& rng, std::size_t d) {
  std::normal_distribution<double> g;
  Dense m(d * d);
  for (cplx& v : m) v = cplx(g(rng), g(rng));
  return m;
}

cplx trace(const Dense& m, std::size_t d) {
  cplx t = 0.0;
  for (std::size_t i = 0; i < d; ++i) t += m[i * d + i];
  return t;
}

void expect_matrix(const AlignedBuffer<cplx>& got, const Dense& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(std::abs(got[i] - want[i]), 0.0, 1e-12) << i;
}

// ρ = A ⊗ B ⊗ C on qubits (0), (1, 2), (3): tracing out any factor leaves the others times its trace.
TEST(PartialTrace, ProductsKeepTheirFactors) {
  std::mt19937 rng(1);
  const Dense a = random_matrix(rng, 2), b = random_matrix(rng, 4), c = random_matrix(rng, 2);
  // kron(a, 2, b, 4) is 8×8, and adding c makes it 16×16 with a's qubit as the highest bit.
  const Dense rho = kron(kron(a, 2, b, 4), 8, c, 2);
  const cplx ta = trace(a, 2), tb = trace(b, 4), tc = trace(c, 2);
  Dense want = a;
  for (cplx& v : want) v *= tb * tc;
  expect_matrix(partial_trace(rho.data(), 4, {0}), want);
  want = kron(a, 2, c, 2);
  for (cplx& v : want) v *= tb;
  expect_matrix(partial_trace(rho.data(), 4, {0, 3}), want);
  want = kron(c, 2, a, 2);  // order of the kept list decides the order of the factors
  for (cplx& v : want) v *= tb;
  expect_matrix(partial_trace(rho.data(), 4, {3, 0}), want);
  want = b;
  for (cplx& v : want) v *= ta * tc;
  expect_matrix(partial_trace(rho.data(), 4, {1, 2}), want);
  // Keeping no qubit gives a 1×1 matrix holding Tr(ρ) = ta·tb·tc.
  expect_matrix(partial_trace(rho.data(), 4, {}), Dense{ta * tb * tc});
  expect_matrix(partial_trace(rho.data(), 4, {0, 1, 2, 3}), rho);
}

TEST(PartialTrace, RejectsBadQubits) {
  // Sixteen zeros form a 4×4 matrix, so n = 2. The three calls try qubit 2 beyond the range, a
  // negative qubit, and a repeated one.
  const Dense rho(16, 0.0);
  EXPECT_THROW(partial_trace(rho.data(), 2, {2}), ValueError);
  EXPECT_THROW(partial_trace(rho.data(), 2, {-1}), ValueError);
  EXPECT_THROW(partial_trace(rho.data(), 2, {1, 1}), ValueError);
}

}  // namespace
