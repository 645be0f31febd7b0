/*
 * Checks the batched simulation calls against one-state runs: simulate_from_states row by row, and
 * param_batch_local_paulis against simulating each parameter row and reading out per-qubit X, Y
 * and Z expectations. Outputs are row-major, with dim amplitudes or 3n expectations per row. An
 * empty batch must give an empty result, and a NaN angle in any single row must reach the caller
 * as ValueError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarnvale/apply.hpp"
#include "tarnvale/state_batch.hpp"

using namespace tarnvale;

namespace {

const double kPi = std::acos(-1.0);

// A 32-bit linear congruential step whose top 24 bits, divided by 2^24 and shifted by 0.5, give
// parts in [−0.5, 0.5). The states are unnormalised and repeat for a given seed.
std::vector<cplx> random_states(std::size_t batch, index_t dim, unsigned seed) {
  std::vector<cplx> s(batch * dim);
  unsigned x = seed;
  auto next = [&x]() { x = x * 1664525u + 1013904223u; return (x >> 8) / double(1u << 24) - 0.5; };
  for (auto& a : s) a = cplx(next(), next());
  return s;
}

}  // namespace

TEST(SimulateFromStates, EachRowMatchesItsOwnSimulation) {
  Program p(3);
  p.add(GateKind::H, {0}).add(GateKind::RY, {1}, {0.3}).add(GateKind::CNOT, {1, 2}).add(GateKind::RZ, {2}, {-0.7});
  const std::size_t batch = 5;
  const index_t dim = 8;
  const std::vector<cplx> init = random_states(batch, dim, 7);
  // RY and RZ take one angle each, so each of the five rows uses two values, and row b reads
  // sets[2b] and sets[2b+1].
  const std::vector<double> sets = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};
  AlignedBuffer<cplx> shared = simulate_from_states(p, init.data(), batch);
  AlignedBuffer<cplx> own = simulate_from_states(p, init.data(), batch, sets.data());
  for (std::size_t b = 0; b < batch; ++b) {
    AlignedBuffer<cplx> ref = simulate(p, init.data() + b * dim);
    AlignedBuffer<cplx> ref_own = simulate(p, init.data() + b * dim, sets.data() + 2 * b);
    for (index_t i = 0; i < dim; ++i) {
      EXPECT_NEAR(std::abs(shared[b * dim + i] - ref[i]), 0.0, 1e-14);
      EXPECT_NEAR(std::abs(own[b * dim + i] - ref_own[i]), 0.0, 1e-14);
    }
  }
  // An empty batch is an empty buffer, not an error.
  EXPECT_EQ(simulate_from_states(p, init.data(), 0).size(), 0u);
}

TEST(SimulateFromStates, ABadAngleInOneRowIsThrownToTheCaller) {
  Program p(2);
  p.add(GateKind::RY, {0}, {0.1});
  const std::size_t batch = 64;
  const std::vector<cplx> init = random_states(batch, 4, 3);
  std::vector<double> sets(batch, 0.2);
  // With one angle per row, this is row 37 of 64.
  sets[37] = std::nan("");
  EXPECT_THROW(simulate_from_states(p, init.data(), batch, sets.data()), ValueError);
}

TEST(LocalPauliExpectations, KnownStates) {
  // Row 0: |+⟩ ⊗ |0⟩ gives X = (1, 0), Z = (0, 1).
  // Row 1: (|0⟩ + i|1⟩)/√2 on qubit 1, qubit 0 in |1⟩: Y1 = 1, Z0 = −1.
  const double r = 1.0 / std::sqrt(2.0);
  // Qubit 0 is the high bit of the amplitude index. Row 0 fills indices 0 and 2, which differ in
  // qubit 0. Row 1 fills 2 and 3, so qubit 0 is set and qubit 1 varies.
  const std::vector<cplx> states = {r, 0.0, r, 0.0, 0.0, 0.0, r, cplx(0.0, r)};
  const std::vector<double> e = local_pauli_expectations(states.data(), 2, 2);
  // Each row gives 3n values: X for qubits 0 to n−1, then Y, then Z. Row 1 therefore reads X
  // (0,0), Y (0,1), Z (−1,0).
  const std::vector<double> expected = {1, 0, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0};
  ASSERT_EQ(e.size(), expected.size());
  for (std::size_t i = 0; i < e.size(); ++i) EXPECT_NEAR(e[i], expected[i], 1e-15) << i;
}

TEST(LocalPauliExpectations, AgreeWithRotatedZ) {
  // ⟨X_q⟩ is ⟨Z_q⟩ after H on q; ⟨Y_q⟩ is ⟨Z_q⟩ after RX(π/2) on q.
  const int n = 3;
  const index_t dim = dim_of(n);
  std::vector<cplx> s = random_states(1, dim, 11);
  double norm = 0.0;
  for (auto& a : s) norm += std::norm(a);
  for (auto& a : s) a /= std::sqrt(norm);
  const std::vector<double> e = local_pauli_expectations(s.data(), 1, n);
  for (int q = 0; q < n; ++q) {
    Program h(n), rx(n);
    h.add(GateKind::H, {q});
    rx.add(GateKind::RX, {q}, {kPi / 2});
    const std::vector<double> zx = local_pauli_expectations(simulate(h, s.data()).data(), 1, n);
    const std::vector<double> zy = local_pauli_expectations(simulate(rx, s.data()).data(), 1, n);
    // zx[2n+q] and zy[2n+q] are Z entries of the rotated states, matched with the X entry e[q] and
    // the Y entry e[n+q].
    EXPECT_NEAR(e[q], zx[2 * n + q], 1e-13);
    EXPECT_NEAR(e[n + q], zy[2 * n + q], 1e-13);
  }
  EXPECT_THROW(local_pauli_expectations(s.data(), 1, 0), std::invalid_argument);
}

// Rows run one per thread below 16 qubits and one at a time (every thread on the row) from 16 on.
class ParamBatchLocalPaulis : public ::testing::TestWithParam<int> {};

TEST_P(ParamBatchLocalPaulis, EqualsTheReadOutOfEachSimulatedState) {
  const int n = GetParam();
  Program p(n);
  for (int q = 0; q < n; ++q) p.add(GateKind::RY, {q}, {0.0}).add(GateKind::RZ, {q}, {0.0});
  for (int q = 0; q + 1 < n; ++q) p.add(GateKind::CNOT, {q, q + 1});
  p.add(GateKind::RX, {n - 1}, {0.0});
  // With one angle each for RY, RZ and the final RX, np should be 2n+1, for example 7 for n = 3.
  // For n = 1 the CNOT loop adds nothing.
  const std::size_t batch = 5, np = p.n_params();
  std::vector<double> sets(batch * np);
  for (std::size_t i = 0; i < sets.size(); ++i) sets[i] = std::sin(0.37 * double(i) + 0.1) * kPi;
  const std::vector<double> got = param_batch_local_paulis(p, sets.data(), batch);
  ASSERT_EQ(got.size(), batch * 3 * n);
  AlignedBuffer<cplx> states = simulate_param_batch(p, sets.data(), batch);
  const std::vector<double> expected = local_pauli_expectations(states.data(), batch, n);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-12) << "entry " << i;
  EXPECT_TRUE(param_batch_local_paulis(p, sets.data(), 0).empty());
}

// The sizes fall on both sides of the 16-qubit switch.
INSTANTIATE_TEST_SUITE_P(Sizes, ParamBatchLocalPaulis, ::testing::Values(1, 3, 16));

TEST(ParamBatchLocalPaulisErrors, ABadAngleInOneRowIsThrownToTheCaller) {
  Program p(2);
  p.add(GateKind::RY, {0}, {0.1}).add(GateKind::CNOT, {0, 1});
  std::vector<double> sets(64, 0.2);
  sets[41] = std::nan("");
  // RY is the only gate with an angle, so the 64 values are 64 rows and the NaN sits in row 41.
  EXPECT_THROW(param_batch_local_paulis(p, sets.data(), sets.size()), ValueError);
}
