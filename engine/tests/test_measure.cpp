/*
 * Tests sample_probabilities and sample. Both return a Counts whose outcomes ascend, each with its
 * number of draws, and the same seed repeats the same result. Weights need not sum to one, but
 * they must be finite and nonnegative with a positive total. check_shots refuses, with
 * MemoryLimitError, shot counts that would not fit in available memory, before any drawing starts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "tarnvale/measure.hpp"

using namespace tarnvale;

TEST(Sample, SeedRepeatsAndCountsAddUp) {
  const std::vector<double> p = {0.5, 0.0, 0.25, 0.25};
  Counts a = sample_probabilities(p.data(), p.size(), 10000, 42);
  Counts b = sample_probabilities(p.data(), p.size(), 10000, 42);
  EXPECT_EQ(a.outcomes, b.outcomes);
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(std::accumulate(a.counts.begin(), a.counts.end(), std::uint64_t(0)), 10000u);
  // Outcomes ascend, and an outcome of probability zero is never drawn.
  EXPECT_EQ(a.outcomes, (std::vector<std::uint64_t>{0, 2, 3}));
  // Binomial spread for 10000 draws at p = 0.5 is √(10000·0.25) = 50, so the bound allows five
  // standard deviations.
  EXPECT_NEAR(static_cast<double>(a.counts[0]), 5000.0, 5 * 50.0);
}

TEST(Sample, UnnormalisedAndDegenerateDistributions) {
  // A single nonzero weight of 3.0 makes outcome 2 certain without any normalising by the caller.
  const std::vector<double> certain = {0.0, 0.0, 3.0};
  Counts c = sample_probabilities(certain.data(), certain.size(), 7, 1);
  EXPECT_EQ(c.outcomes, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(c.counts, (std::vector<std::uint64_t>{7}));
  const std::vector<double> zero = {0.0, 0.0};
  EXPECT_THROW(sample_probabilities(zero.data(), zero.size(), 1, 1), std::invalid_argument);
  // One negative weight is refused even though the total, 0.4, is positive.
  const std::vector<double> negative = {0.5, -0.1};
  EXPECT_THROW(sample_probabilities(negative.data(), negative.size(), 1, 1), std::invalid_argument);
}

TEST(Sample, StateOutcomesAreQubitZeroLeftmost) {
  // |01⟩ with qubit 0 = 0 and qubit 1 = 1 is index 1.
  std::vector<cplx> s = {0.0, 1.0, 0.0, 0.0};
  Counts c = sample(s.data(), 2, 5, 3);
  EXPECT_EQ(c.outcomes, (std::vector<std::uint64_t>{1}));
}

TEST(Sample, WeightsOfAnyFiniteMagnitudeAndNonFiniteRefused) {
  const std::vector<double> huge = {1e308, 1e308};
  // The two weights sum to 2e308, beyond the largest finite double, yet both outcomes are still
  // drawn about evenly.
  Counts c = sample_probabilities(huge.data(), huge.size(), 20000, 3);
  ASSERT_EQ(c.outcomes, (std::vector<std::uint64_t>{0, 1}));
  // For 20000 draws at p = 0.5 the spread is √5000 ≈ 71, so again five standard deviations.
  EXPECT_NEAR(static_cast<double>(c.counts[0]), 10000.0, 5 * 71.0);
  // A power-of-two scale changes nothing: the same seed gives the same counts.
  const std::vector<double> p = {0.1, 0.3, 0.6}, scaled = {0.1 * 0x1p-1000, 0.3 * 0x1p-1000, 0.6 * 0x1p-1000};
  Counts a = sample_probabilities(p.data(), p.size(), 5000, 9), b = sample_probabilities(scaled.data(), 3, 5000, 9);
  EXPECT_EQ(a.counts, b.counts);
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    const std::vector<double> q = {bad, 1.0};
    EXPECT_THROW(sample_probabilities(q.data(), q.size(), 1, 1), std::invalid_argument);
  }
}

TEST(Sample, ShotsBeyondMemoryAreRefusedBeforeDrawing) {
  EXPECT_NO_THROW(check_shots(0));
  EXPECT_NO_THROW(check_shots(1000));
  // The refusal depends on a known memory figure, so the test skips when available_memory reports
  // none.
  if (available_memory() <= 0) GTEST_SKIP() << "available memory unknown";
  EXPECT_THROW(check_shots(std::uint64_t(1) << 63), MemoryLimitError);
  const std::vector<double> p = {1.0};
  EXPECT_THROW(sample_probabilities(p.data(), p.size(), std::uint64_t(1) << 63, 1), MemoryLimitError);
}
