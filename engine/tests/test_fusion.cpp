#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "tarnvale/apply.hpp"

using namespace tarnvale;

namespace {

// A random program over every kind, with extra controls and MATRIX gates of 1 to 4 qubits.
Program random_program(int n, int depth, std::mt19937_64& rng) {
  Program p(n);
  std::uniform_real_distribution<double> angle(-M_PI, M_PI), unit(-1.0, 1.0);
  for (int g = 0; g < depth; ++g) {
    const auto kind = static_cast<GateKind>(rng() % static_cast<int>(GateKind::COUNT));
    const KindInfo& info = kind_info(kind);
    const int arity = info.arity > 0 ? info.arity : 1 + static_cast<int>(rng() % 4);
    const int controls = static_cast<int>(rng() % 3);
    if (arity + controls > n) continue;
    std::vector<int> qs(n);
    for (int q = 0; q < n; ++q) qs[q] = q;
    std::shuffle(qs.begin(), qs.end(), rng);
    std::vector<double> params(info.n_params);
    for (double& a : params) a = angle(rng);
    std::vector<cplx> matrix;
    if (kind == GateKind::MATRIX) {  // any matrix: fusion must not assume unitarity
      matrix.resize(std::size_t(1) << (2 * arity));
      for (cplx& e : matrix) e = {unit(rng), unit(rng)};
    }
    p.add(kind, std::vector<int>(qs.begin(), qs.begin() + arity), params,
          std::vector<int>(qs.begin() + arity, qs.begin() + arity + controls), matrix);
  }
  return p;
}

AlignedBuffer<cplx> run(const Program& p, int max_fused, const std::vector<cplx>& initial) {
  AlignedBuffer<cplx> s(initial.size());
  std::copy(initial.begin(), initial.end(), s.data());
  apply_kernels(s.data(), p.n_qubits(), compile(p, nullptr, max_fused));
  return s;
}

// Largest |a[i] - b[i]|.
double max_difference(const AlignedBuffer<cplx>& a, const AlignedBuffer<cplx>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

double largest(const AlignedBuffer<cplx>& a) {
  double top = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) top = std::max(top, std::abs(a[i]));
  return top;
}

}  // namespace

TEST(Fusion, FusedProgramsEqualTheUnfusedOne) {
  std::mt19937_64 rng(2024);
  std::normal_distribution<double> normal;
  // 18 qubits take the parallel loops; the small sizes put blocks on every bit position.
  for (int n : {1, 2, 3, 5, 7, 18}) {
    const Program p = random_program(n, n == 18 ? 120 : 60, rng);
    std::vector<cplx> initial(std::size_t(1) << n);
    for (cplx& a : initial) a = {normal(rng), normal(rng)};
    const AlignedBuffer<cplx> want = run(p, 0, initial);
    const double scale = largest(want);
    for (int k : {1, 2, 3, 4, 5, 6, 64}) {  // 64: more than any kernel may hold
      if (k > n && n > 8) continue;
      const double worst = max_difference(run(p, k, initial), want);
      EXPECT_LE(worst, 1e-12 * std::max(1.0, scale)) << "n=" << n << " max_fused=" << k;
    }
  }
}

TEST(Fusion, BlocksStayWithinTheirSizeAndKeepGateOrder) {
  // A CNOT ladder with rotations: with blocks of 3 qubits no kernel is wider, and the kernels
  // sweep the state fewer times than half the gate count (a kernel controlled on c qubits,
  // either value, sweeps 1/2^c of it).
  const int n = 8;
  Program p(n);
  for (int layer = 0; layer < 3; ++layer) {
    for (int q = 0; q < n; ++q) p.add(GateKind::RY, {q}, {0.1 * (q + 1) + layer});
    for (int q = 0; q + 1 < n; ++q) p.add(GateKind::CNOT, {q, q + 1});
  }
  const std::vector<Kernel> kernels = compile(p, nullptr, 3);
  for (const Kernel& k : kernels) EXPECT_LE(k.targets.size() + k.controls.size() + k.zero_controls.size(), 3u);
  double sweeps = 0.0;
  for (const Kernel& k : kernels) sweeps += std::ldexp(1.0, -static_cast<int>(k.controls.size() + k.zero_controls.size()));
  EXPECT_LT(sweeps, p.ops().size() / 2);
  EXPECT_EQ(compile(p, nullptr, 0).size(), p.ops().size());
}

TEST(Fusion, QubitsABlockNeverFlipsSplitItIntoControlledKernels) {
  // Ladders whose blocks hold a qubit only as a control (CNOT control, CZ, diagonal gates):
  // the block runs as one smaller kernel per value of that qubit, and the state is unchanged.
  struct Case {
    int n;
    GateKind rotation, entangler;
  };
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  for (const Case& c : {Case{8, GateKind::RY, GateKind::CNOT}, Case{18, GateKind::RX, GateKind::CNOT},
                        Case{9, GateKind::H, GateKind::CZ}, Case{18, GateKind::RY, GateKind::CZ}}) {
    Program p(c.n);
    for (int layer = 0; layer < 3; ++layer) {
      for (int q = 0; q < c.n; ++q) {
        const std::vector<double> angle = kind_info(c.rotation).n_params ? std::vector<double>{0.3 * q + layer}
                                                                         : std::vector<double>{};
        p.add(c.rotation, {q}, angle);
        p.add(GateKind::RZ, {q}, {0.7 * q - layer});
      }
      for (int q = 0; q + 1 < c.n; ++q) p.add(c.entangler, {q, q + 1});
    }
    const std::vector<Kernel> kernels = compile(p, nullptr, 3);
    const bool split = std::any_of(kernels.begin(), kernels.end(), [](const Kernel& k) { return !k.zero_controls.empty(); });
    EXPECT_TRUE(split) << "n=" << c.n;
    for (const Kernel& k : kernels)
      for (int q : k.zero_controls) EXPECT_GE(c.n - 1 - q, 2) << "selector on one of the two lowest bits";
    std::vector<cplx> initial(std::size_t(1) << c.n);
    for (cplx& a : initial) a = {normal(rng), normal(rng)};
    const AlignedBuffer<cplx> want = run(p, 0, initial), got = run(p, 3, initial);
    EXPECT_LE(max_difference(got, want), 1e-12 * 8) << "n=" << c.n;
  }
}

TEST(Fusion, RunsOfLowQubitKernelsAppliedChunkByChunkEqualOneByOne) {
  // 17 qubits: kernels on the low 14 bits run chunk by chunk; the others one at a time.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  const int n = 17;
  const Program p = random_program(n, 150, rng);
  std::vector<cplx> initial(std::size_t(1) << n);
  for (cplx& a : initial) a = {normal(rng), normal(rng)};
  for (int k : {0, 3}) {
    const std::vector<Kernel> kernels = compile(p, nullptr, k);
    AlignedBuffer<cplx> together(initial.size()), alone(initial.size());
    std::copy(initial.begin(), initial.end(), together.data());
    std::copy(initial.begin(), initial.end(), alone.data());
    apply_kernels(together.data(), n, kernels);
    for (const Kernel& kernel : kernels) apply_kernels(alone.data(), n, {kernel});
    EXPECT_LE(max_difference(together, alone), 1e-9) << "max_fused=" << k;
  }
}

TEST(Fusion, GatheredDiagonalsAndRealBlocksEqualTheUnfusedRun) {
  // Rotation layers whose phase gates are gathered into one diagonal pass, leaving real blocks
  // (RY with CNOT or SWAP), a layer where the diagonal is followed by a gate on the top qubit
  // (the diagonal then runs over the whole state, not chunk by chunk), and controlled phases
  // that the gathered diagonals must pass.
  struct Case {
    int n;
    GateKind entangler;
    bool top_gate;
  };
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> angle(-M_PI, M_PI);
  for (const Case& c : {Case{5, GateKind::CNOT, false}, Case{9, GateKind::SWAP, true}, Case{17, GateKind::CNOT, true},
                        Case{18, GateKind::CNOT, false}}) {
    Program p(c.n);
    for (int layer = 0; layer < 3; ++layer) {
      for (int q = 0; q < c.n; ++q) {
        p.add(GateKind::RY, {q}, {angle(rng)});
        p.add(q % 3 == 0 ? GateKind::P : GateKind::RZ, {q}, {angle(rng)});
        if (q % 4 == 1) p.add(GateKind::T, {q});
      }
      p.add(GateKind::RZ, {c.n - 1}, {angle(rng)}, {0});  // controlled phase: commutes with the diagonals
      if (c.top_gate) p.add(GateKind::H, {0});
      for (int q = 0; q + 1 < c.n; ++q) p.add(c.entangler, {q, q + 1});
    }
    const std::vector<Kernel> kernels = compile(p, nullptr, 3);
    EXPECT_TRUE(std::any_of(kernels.begin(), kernels.end(), [](const Kernel& k) { return k.type == Kernel::Type::DiagN; }))
        << "n=" << c.n;
    EXPECT_TRUE(std::any_of(kernels.begin(), kernels.end(), [](const Kernel& k) {
      return k.type == Kernel::Type::DenseK &&
             std::all_of(k.m.begin(), k.m.end(), [](cplx e) { return e.imag() == 0.0; });
    })) << "n=" << c.n;
    std::vector<cplx> initial(std::size_t(1) << c.n);
    for (cplx& a : initial) a = {normal(rng), normal(rng)};
    const AlignedBuffer<cplx> want = run(p, 0, initial);
    const double scale = largest(want);
    for (int threads : {1, 4}) {
      AlignedBuffer<cplx> got(initial.size());
      std::copy(initial.begin(), initial.end(), got.data());
      apply_kernels(got.data(), c.n, kernels, threads);
      EXPECT_LE(max_difference(got, want), 1e-12 * scale) << "n=" << c.n << " threads=" << threads;
    }
  }
}

TEST(Fusion, GatheredChunksOfLargeStatesEqualKernelsOneByOne) {
  // 24 qubits on two threads: runs that touch high bits are worked in gathered chunks; with
  // rotation layers their gathered diagonals take the factors of bits outside each chunk.
  std::mt19937_64 rng(9);
  std::normal_distribution<double> normal;
  const int n = 24;
  Program p = random_program(n, 60, rng);
  for (int layer = 0; layer < 2; ++layer) {
    for (int q = 0; q < n; ++q) {
      p.add(GateKind::RY, {q}, {0.3 * q - layer});
      p.add(GateKind::RZ, {q}, {0.2 * q + layer});
    }
    for (int q = 0; q + 1 < n; ++q) p.add(GateKind::CNOT, {q, q + 1});
  }
  const std::vector<Kernel> kernels = compile(p, nullptr, 3);
  AlignedBuffer<cplx> together(std::size_t(1) << n), alone(std::size_t(1) << n);
  for (std::size_t i = 0; i < together.size(); ++i) together[i] = alone[i] = {normal(rng), normal(rng)};
  apply_kernels(together.data(), n, kernels, 2);
  for (const Kernel& kernel : kernels) apply_kernels(alone.data(), n, {kernel}, 2);
  EXPECT_LE(max_difference(together, alone), 1e-9);
}
