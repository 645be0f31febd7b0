/*
 * Checks the simulator against hand-worked and dense-matrix results: small circuits with known
 * final amplitudes, a run of one-qubit gates against the product of their 2x2 matrices, and a
 * ten-gate three-qubit program against the product of each gate embedded as an 8x8 matrix. It also
 * checks that bad qubits, parameter counts and offsets raise std::invalid_argument, and that an
 * oversized state raises MemoryLimitError naming its size. Amplitudes are compared by real and
 * imaginary part separately.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tarnvale/apply.hpp"
#include "tarnvale/measure.hpp"

using namespace tarnvale;

namespace {
constexpr double kTol = 1e-12;
// kR is the amplitude of an equal superposition of two basis states.
const double kR = 1.0 / std::sqrt(2.0);

void expect_state(const AlignedBuffer<cplx>& s, const std::vector<cplx>& want) {
  // ASSERT stops the test on a size mismatch before the loop could index s past its end.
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
  // add returns the Program, so gates chain. CNOT lists its control first, giving (|00> +
  // |11>)/√2.
  p.add(GateKind::H, {0}).add(GateKind::CNOT, {0, 1});
  expect_state(simulate(p), {kR, 0.0, 0.0, kR});
}

TEST(Apply, ExtraControlsGateTheTarget) {
  Program p(3);
  // X on qubit 2 fires only because qubit 0 was set, leaving |101>, index 5, with qubit 0 as the
  // top bit.
  p.add(GateKind::X, {0}).add(GateKind::X, {2}, {}, {0});  // controlled-X from qubit 0
  std::vector<cplx> want(8, 0.0);
  want[0b101] = 1.0;
  expect_state(simulate(p), want);
}

TEST(Apply, FusedRunsMatchStepByStep) {
  Program fused(1);
  fused.add(GateKind::RY, {0}, {0.3}).add(GateKind::RZ, {0}, {1.1}).add(GateKind::H, {0});
  // The later gate multiplies on the left. Starting from |0> selects column 0 of the row-major
  // product, m[0] and m[2].
  Mat2 m = matmul2(matrix_1q(GateKind::H, nullptr),
                   matmul2(matrix_1q(GateKind::RZ, std::vector<double>{1.1}.data()),
                           matrix_1q(GateKind::RY, std::vector<double>{0.3}.data())));
  expect_state(simulate(fused), {m[0], m[2]});
}

TEST(Apply, BadQubitIndexIsRejected) {
  Program p(2);
  // Qubit 2 is out of range for two qubits, CNOT repeats a qubit, and RX is given no angle; add
  // raises each through validate_op.
  EXPECT_THROW(p.add(GateKind::H, {2}), std::invalid_argument);
  EXPECT_THROW(p.add(GateKind::CNOT, {1, 1}), std::invalid_argument);
  EXPECT_THROW(p.add(GateKind::RX, {0}, {}), std::invalid_argument);
}

TEST(Measure, ExpvalZAndMarginal) {
  Program p(2);
  // X on qubit 1 leaves |01>: ⟨Z⟩ is +1 on qubit 0 and -1 on qubit 1, and qubit 1's marginal puts
  // all weight on outcome 1.
  p.add(GateKind::X, {1});
  auto s = simulate(p);
  auto z = expval_z(s.data(), 2);
  EXPECT_NEAR(z[0], 1.0, kTol);
  EXPECT_NEAR(z[1], -1.0, kTol);
  auto m = marginal(s.data(), 2, {1});
  EXPECT_NEAR(m[1], 1.0, kTol);
}

namespace {
// Dense reference: the n-qubit matrix of a gate on `qubits` (first is most significant).
std::vector<cplx> embed(int n, const std::vector<cplx>& g, const std::vector<int>& qubits) {
  const size_t dim = size_t(1) << n, k = qubits.size(), d = size_t(1) << k;
  std::vector<cplx> out(dim * dim, 0.0);
  for (size_t col = 0; col < dim; ++col) {
    size_t local_c = 0;
    // local_c gathers the gate qubits' bits in listed order, e.g. n=3, qubits {2, 0}, col 0b110
    // gives bits 0 then 1, so local_c = 0b01.
    for (size_t t = 0; t < k; ++t) local_c = (local_c << 1) | ((col >> (n - 1 - qubits[t])) & 1);
    for (size_t local_r = 0; local_r < d; ++local_r) {
      // Row keeps every bit outside the gate and overwrites the gate qubits' bits from local_r.
      size_t row = col;
      for (size_t t = 0; t < k; ++t) {
        size_t bit = size_t(1) << (n - 1 - qubits[t]);
        row = (local_r >> (k - 1 - t)) & 1 ? (row | bit) : (row & ~bit);
      }
      out[row * dim + col] += g[local_r * d + local_c];
    }
  }
  return out;
}

std::vector<cplx> matmul(const std::vector<cplx>& a, const std::vector<cplx>& b, size_t dim) {
  std::vector<cplx> c(dim * dim, 0.0);
  for (size_t i = 0; i < dim; ++i)
    for (size_t j = 0; j < dim; ++j)
      for (size_t l = 0; l < dim; ++l) c[i * dim + j] += a[i * dim + l] * b[l * dim + j];
  return c;
}
}  // namespace

TEST(Unitary, FusedProgramMatchesDenseProductOfItsGates) {
  // One-qubit runs, absorbed into two-qubit gates, controlled gates and a matrix gate.
  const int n = 3;
  Program p(n);
  // Each gate's dense matrix is kept beside the program, so the reference is built without any
  // fusion.
  std::vector<std::pair<std::vector<cplx>, std::vector<int>>> gates;
  auto add = [&](GateKind kind, std::vector<int> qs, std::vector<double> params = {}) {
    p.add(kind, qs, params);
    gates.push_back({dense_matrix(kind, params.data(), nullptr, static_cast<int>(qs.size())), qs});
  };
  add(GateKind::RY, {0}, {0.4});
  add(GateKind::RZ, {1}, {1.3});
  add(GateKind::GPI2, {0}, {0.2});
  add(GateKind::CNOT, {0, 1});
  add(GateKind::H, {2});
  add(GateKind::MS, {2, 0}, {0.3, -0.8, 1.1});
  add(GateKind::CCX, {2, 1, 0});
  add(GateKind::T, {1});
  add(GateKind::CSWAP, {1, 0, 2});
  add(GateKind::GPI, {2}, {2.2});
  const size_t dim = 8;
  std::vector<cplx> want(dim * dim, 0.0);
  for (size_t i = 0; i < dim; ++i) want[i * dim + i] = 1.0;
  // Each later gate multiplies on the left, so want ends as the last gate times the previous ones.
  for (auto& [g, qs] : gates) want = matmul(embed(n, g, qs), want, dim);
  auto u = unitary(p);  // column-major
  for (size_t r = 0; r < dim; ++r)
    for (size_t c = 0; c < dim; ++c) {
      // u is read at [c*dim + r] because unitary returns column-major data while want is
      // row-major.
      EXPECT_NEAR(u[c * dim + r].real(), want[r * dim + c].real(), kTol) << r << "," << c;
      EXPECT_NEAR(u[c * dim + r].imag(), want[r * dim + c].imag(), kTol) << r << "," << c;
    }
}

TEST(Memory, OversizedStateIsAMemoryErrorNamingTheSize) {
  // 39 qubits need 2^39 amplitudes of 16 bytes, 8 TiB, which the message must state.
  Program p(39);
  try {
    simulate(p);
    FAIL() << "expected MemoryLimitError";
  } catch (const MemoryLimitError& e) {
    EXPECT_NE(std::string(e.what()).find("8.0 TiB"), std::string::npos) << e.what();
  }
}

TEST(Program, OffsetsOutsideTheirArraysAreRejected) {
  // One H on qubit 0: bad_q starts at -1, past_q ends beyond the one-entry qubit array, and bad_p
  // starts at -1. A null matrices pointer with count 0 is accepted.
  const std::int32_t kinds[] = {static_cast<std::int32_t>(GateKind::H)}, controls[] = {0}, qubits[] = {0};
  const std::int64_t matrix[] = {-1};
  const double params[] = {0.0};
  const std::int64_t good_q[] = {0, 1}, bad_q[] = {-1, 1}, past_q[] = {0, 2}, zero_p[] = {0, 0}, bad_p[] = {-1, 0};
  EXPECT_NO_THROW(Program::from_arrays(1, kinds, controls, 1, good_q, qubits, 1, zero_p, params, 0, matrix, nullptr, 0));
  EXPECT_THROW(Program::from_arrays(1, kinds, controls, 1, bad_q, qubits, 1, zero_p, params, 0, matrix, nullptr, 0),
               std::invalid_argument);
  EXPECT_THROW(Program::from_arrays(1, kinds, controls, 1, past_q, qubits, 1, zero_p, params, 0, matrix, nullptr, 0),
               std::invalid_argument);
  EXPECT_THROW(Program::from_arrays(1, kinds, controls, 1, good_q, qubits, 1, bad_p, params, 1, matrix, nullptr, 0),
               std::invalid_argument);
}
