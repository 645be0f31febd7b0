/*
 * Checks commutator_norms, which returns an m×m row-major table whose entry i*m+j is the Frobenius
 * norm of AB − BA for ops i and j taken on the full register. Pinned pairs test known values and
 * the table's symmetry and zero diagonal. A random five-qubit program checks every pair above the
 * diagonal against dense_norm, built from unitary(). op_matrix is checked for a doubly controlled
 * X.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tarnvale/apply.hpp"
#include "tarnvale/commutator.hpp"

using namespace tarnvale;

namespace {

// Full-register reference: ‖AB − BA‖_F from the two ops' dense unitaries.
double dense_norm(const Program& a, const Program& b) {
  // dim is the full register dimension, so the loops below cost dim³ per pair; this only suits
  // small registers.
  const index_t dim = dim_of(a.n_qubits());
  AlignedBuffer<cplx> ua = unitary(a), ub = unitary(b);  // column-major
  double sum = 0.0;
  for (index_t r = 0; r < dim; ++r)
    for (index_t c = 0; c < dim; ++c) {
      cplx ab = 0.0, ba = 0.0;
      for (index_t s = 0; s < dim; ++s) {
        // Column-major storage puts element (r, s) at s*dim + r, so ab accumulates Σ_s
        // A[r,s]·B[s,c].
        ab += ua[s * dim + r] * ub[c * dim + s];
        ba += ub[s * dim + r] * ua[c * dim + s];
      }
      // std::norm is the squared modulus, so sum is the squared Frobenius norm until the square
      // root.
      sum += std::norm(ab - ba);
    }
  return std::sqrt(sum);
}

TEST(Commutator, PinnedPairs) {
  struct Case {
    GateKind a;
    std::vector<int> qa;
    GateKind b;
    std::vector<int> qb;
    int n;
    double norm;
  };
  // XZ − ZX = −2iY has two entries of modulus 2, giving √8 = 2√2 on one qubit. With a second, idle
  // qubit the identity doubles the dimension and the norm grows by √2, to 4. Ops on different
  // qubits, CNOT with X on its target or Z on its control, and the diagonal S and T all commute,
  // giving 0.
  const std::vector<Case> cases = {
      {GateKind::X, {0}, GateKind::Z, {0}, 1, 2.0 * std::sqrt(2.0)},
      {GateKind::X, {0}, GateKind::Z, {0}, 2, 4.0},
      {GateKind::X, {0}, GateKind::Z, {1}, 2, 0.0},
      {GateKind::CNOT, {0, 1}, GateKind::X, {1}, 2, 0.0},
      {GateKind::CNOT, {0, 1}, GateKind::Z, {0}, 2, 0.0},
      {GateKind::S, {0}, GateKind::T, {0}, 1, 0.0},
  };
  for (const Case& c : cases) {
    Program p(c.n);
    p.add(c.a, c.qa).add(c.b, c.qb);
    const std::vector<double> norms = commutator_norms(p);
    // For two ops the table is 2×2: index 1 is (0, 1), index 2 is (1, 0), index 0 is the diagonal.
    EXPECT_NEAR(norms[1], c.norm, 1e-12);
    EXPECT_EQ(norms[1], norms[2]);
    EXPECT_EQ(norms[0], 0.0);
  }
}

TEST(Commutator, MatchesDenseProductsOnRandomOps) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  const std::vector<GateKind> kinds = {GateKind::H,    GateKind::X,    GateKind::RX,  GateKind::RZ, GateKind::CNOT,
                                       GateKind::CZ,   GateKind::SWAP, GateKind::MS,  GateKind::CCX,
                                       GateKind::CSWAP, GateKind::GPI2};
  const int n = 5;
  Program prog(n);
  for (int g = 0; g < 30; ++g) {
    const GateKind kind = kinds[rng() % kinds.size()];
    const int arity = kind_info(kind).arity;
    // Zero or one control. Controls and targets are cut from one shuffled list, so no qubit
    // repeats within an op.
    const int n_controls = static_cast<int>(rng() % 2);
    std::vector<int> qubits(n);
    for (int q = 0; q < n; ++q) qubits[q] = q;
    std::shuffle(qubits.begin(), qubits.end(), rng);
    std::vector<int> controls(qubits.begin(), qubits.begin() + n_controls);
    std::vector<int> targets(qubits.begin() + n_controls, qubits.begin() + n_controls + arity);
    std::vector<double> params(kind_info(kind).n_params);
    for (double& p : params) p = angle(rng);
    prog.add(kind, targets, params, controls);
  }
  const std::vector<double> norms = commutator_norms(prog);
  const std::size_t m = prog.ops().size();
  // Rebuilds op j as a one-op program from the program's flat arrays. The op's qubits start at
  // qubit_offset with its controls first, then its targets; n_qubits counts both.
  auto single = [&](std::size_t j) {
    const Op& op = prog.ops()[j];
    const auto& qs = prog.qubits();
    std::vector<int> controls(qs.begin() + op.qubit_offset, qs.begin() + op.qubit_offset + op.n_controls);
    std::vector<int> targets(qs.begin() + op.qubit_offset + op.n_controls, qs.begin() + op.qubit_offset + op.n_qubits);
    std::vector<double> params(prog.params().begin() + op.param_offset,
                               prog.params().begin() + op.param_offset + op.n_params);
    Program one(n);
    one.add(op.kind, targets, params, controls);
    return one;
  };
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j) EXPECT_NEAR(norms[i * m + j], dense_norm(single(i), single(j)), 1e-10);
}

TEST(Commutator, ControlledMatrixHasGateInLastBlock) {
  Program p(3);
  p.add(GateKind::X, {2}, {}, {0, 1});
  // The matrix comes back row-major with 2³ × 2³ = 64 entries.
  const std::vector<cplx> m = op_matrix(p, 0);
  ASSERT_EQ(m.size(), 64u);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      // Controls 0 and 1 are the two high bits, so only rows 6 and 7 have both set. There X on
      // qubit 2 flips the low bit: row 6 maps to column 7 and row 7 to column 6.
      const int expect_col = r >= 6 ? (r ^ 1) : r;
      EXPECT_EQ(m[r * 8 + c], cplx(c == expect_col ? 1.0 : 0.0));
    }
}

}  // namespace
