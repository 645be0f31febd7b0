/*
 * Checks that the batched samplers give each row the same counts it would get if simulated and
 * sampled on its own. sample_param_batch runs one program over a flat array of parameter sets,
 * with a shot count and a seed per row. sample_programs runs a list of programs that may differ in
 * width. Both return one Counts per row, which expect_same compares by outcomes and counts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tarnvale/apply.hpp"
#include "tarnvale/batch_sampling.hpp"

using namespace tarnvale;

namespace {
void expect_same(const Counts& a, const Counts& b) {
  EXPECT_EQ(a.outcomes, b.outcomes);
  EXPECT_EQ(a.counts, b.counts);
}
}  // namespace

TEST(BatchSampling, EachRowDrawsWhatItWouldAlone) {
  Program p(3);
  p.add(GateKind::RY, {0}, {0.0}).add(GateKind::RY, {1}, {0.0}).add(GateKind::CNOT, {1, 2});
  // Three rows of two angles each: row b reads sets[2b] and sets[2b+1] for its two RY gates. The
  // last row is π, 0.0, so qubit 1 stays |0⟩ and the CNOT never fires.
  const std::vector<double> sets = {0.3, 1.1, 2.0, -0.7, M_PI, 0.0};
  const std::vector<std::uint64_t> shots = {500, 1000, 7}, seeds = {1, 2, 3};
  const std::vector<Counts> runs = sample_param_batch(p, sets.data(), 3, shots.data(), seeds.data());
  ASSERT_EQ(runs.size(), 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    // Reference for row b: its state comes from the two parameters at offset 2*b. It is then
    // sampled with that row's own shot count and seed.
    AlignedBuffer<cplx> s = simulate(p, nullptr, sets.data() + 2 * b);
    expect_same(runs[b], sample(s.data(), 3, shots[b], seeds[b]));
  }
  // RY(π) on qubit 0 and nothing else: every shot of the last row is |100⟩.
  EXPECT_EQ(runs[2].outcomes, (std::vector<std::uint64_t>{0b100}));
  EXPECT_EQ(runs[2].counts, (std::vector<std::uint64_t>{7}));
}

TEST(BatchSampling, ProgramsOfDifferentWidths) {
  Program bell(2), flip(3);
  bell.add(GateKind::H, {0}).add(GateKind::CNOT, {0, 1});
  flip.add(GateKind::X, {2});
  // bell appears twice. Its third row gets zero shots, which must give an empty Counts.
  const std::vector<const Program*> programs = {&bell, &flip, &bell};
  const std::vector<std::uint64_t> shots = {1000, 5, 0}, seeds = {9, 9, 9};
  const std::vector<Counts> runs = sample_programs(programs, shots.data(), seeds.data());
  ASSERT_EQ(runs.size(), 3u);
  // H then CNOT leaves only |00⟩ and |11⟩ with weight.
  EXPECT_EQ(runs[0].outcomes, (std::vector<std::uint64_t>{0b00, 0b11}));
  // X on qubit 2 of three sets the lowest bit, since qubit 0 is the most significant.
  EXPECT_EQ(runs[1].outcomes, (std::vector<std::uint64_t>{0b001}));
  EXPECT_EQ(runs[1].counts, (std::vector<std::uint64_t>{5}));
  EXPECT_TRUE(runs[2].outcomes.empty());
  AlignedBuffer<cplx> s = simulate(bell);
  expect_same(runs[0], sample(s.data(), 2, 1000, 9));
}
