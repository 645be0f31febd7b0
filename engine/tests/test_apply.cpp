#include <gtest/gtest.h>

#include <cmath>

#include "tarnvale/apply.hpp"
#include "tarnvale/measure.hpp"

using namespace tarnvale;

namespace {
constexpr double kTol = 1e-12;
const double kR = 1.0 / std::sqrt(2.0);

void expect_state(const AlignedBuffer<cplx>& s, const std::vector<cplx>& want) {
  ASSERT_EQ(s.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(s[i].real(), want[i].real(), kTol) << "amplitude " << i;
    EXPECT_NEAR(s[i].imag(), want[i].imag(), kTol) << "amplitude " << i;
  }
}
}  // namespace

TEST(Apply, HadamardOnQubitZeroIsMostSignificant) {
  Program p(2);
  p.add(GateKind::H, {0});
  // |00> + |10>: qubit 0 is the leftmost bit of the index.
  expect_state(simulate(p), {kR, 0.0, kR, 0.0});
}

TEST(Apply, BellState) {
  Program p(2);
  p.add(GateKind::H, {0}).add(GateKind::CNOT, {0, 1});
  expect_state(simulate(p), {kR, 0.0, 0.0, kR});
}

TEST(Apply, ExtraControlsGateTheTarget) {
  Program p(3);
  p.add(GateKind::X, {0}).add(GateKind::X, {2}, {}, {0});  // controlled-X from qubit 0
  std::vector<cplx> want(8, 0.0);
  want[0b101] = 1.0;
  expect_state(simulate(p), want);
}

TEST(Apply, FusedRunsMatchStepByStep) {
  Program fused(1);
  fused.add(GateKind::RY, {0}, {0.3}).add(GateKind::RZ, {0}, {1.1}).add(GateKind::H, {0});
  Mat2 m = matmul2(matrix_1q(GateKind::H, nullptr),
                   matmul2(matrix_1q(GateKind::RZ, std::vector<double>{1.1}.data()),
                           matrix_1q(GateKind::RY, std::vector<double>{0.3}.data())));
  expect_state(simulate(fused), {m[0], m[2]});
}

TEST(Apply, BadQubitIndexIsRejected) {
  Program p(2);
  EXPECT_THROW(p.add(GateKind::H, {2}), std::invalid_argument);
  EXPECT_THROW(p.add(GateKind::CNOT, {1, 1}), std::invalid_argument);
  EXPECT_THROW(p.add(GateKind::RX, {0}, {}), std::invalid_argument);
}

TEST(Measure, ExpvalZAndMarginal) {
  Program p(2);
  p.add(GateKind::X, {1});
  auto s = simulate(p);
  auto z = expval_z(s.data(), 2);
  EXPECT_NEAR(z[0], 1.0, kTol);
  EXPECT_NEAR(z[1], -1.0, kTol);
  auto m = marginal(s.data(), 2, {1});
  EXPECT_NEAR(m[1], 1.0, kTol);
}
