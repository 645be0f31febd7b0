#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarnvale/fermion_map.hpp"

using namespace tarnvale;

namespace {
void expect_entry(const PauliTable& t, std::size_t i, std::uint64_t x, std::uint64_t z, cplx c) {
  ASSERT_LT(i, t.size());
  EXPECT_EQ(t.x[i * t.words], x) << "entry " << i;
  EXPECT_EQ(t.z[i * t.words], z) << "entry " << i;
  EXPECT_NEAR(std::abs(t.coeffs[i] - c), 0.0, 1e-15) << "entry " << i;
}
}  // namespace

TEST(FermionMap, NumberOperatorAndHoppingWithParityString) {
  // a†0 a0 = (I − Z0)/2; a†0 a2 + a†2 a0 = (X0 Z1 X2 + Y0 Z1 Y2)/2.
  const std::int64_t offsets[] = {0, 2, 4, 6}, modes[] = {0, 0, 0, 2, 2, 0}, actions[] = {1, 0, 1, 0, 1, 0};
  const cplx coeffs[] = {1.0, 1.0, 1.0};
  PauliTable number = jordan_wigner(offsets, 1, modes, actions, coeffs, 1e-12);
  ASSERT_EQ(number.size(), 2u);
  expect_entry(number, 0, 0, 0, 0.5);
  expect_entry(number, 1, 0, 1, -0.5);
  const std::int64_t hop_offsets[] = {0, 2, 4};
  PauliTable hop = jordan_wigner(hop_offsets, 2, modes + 2, actions + 2, coeffs, 1e-12);
  ASSERT_EQ(hop.size(), 2u);
  expect_entry(hop, 0, 0b101, 0b010, 0.5);
  expect_entry(hop, 1, 0b101, 0b111, 0.5);
}

TEST(FermionMap, RepeatedFactorsVanishAndBadFactorsAreRefused) {
  const std::int64_t offsets[] = {0, 2}, modes[] = {3, 3}, actions[] = {1, 1};
  const cplx coeffs[] = {1.0};
  EXPECT_EQ(jordan_wigner(offsets, 1, modes, actions, coeffs, 1e-12).size(), 0u);
  const std::int64_t negative[] = {-1, 0}, wrong_action[] = {1, 2};
  EXPECT_THROW(jordan_wigner(offsets, 1, negative, actions, coeffs, 1e-12), std::invalid_argument);
  EXPECT_THROW(jordan_wigner(offsets, 1, modes, wrong_action, coeffs, 1e-12), std::invalid_argument);
}

TEST(FermionMap, ModesBeyondOneWord) {
  const std::int64_t offsets[] = {0, 1}, modes[] = {130}, actions[] = {0};
  const cplx coeffs[] = {1.0};
  PauliTable t = jordan_wigner(offsets, 1, modes, actions, coeffs, 1e-12);
  ASSERT_EQ(t.words, 3u);
  ASSERT_EQ(t.size(), 2u);  // a_130 = Z_<130 (X_130 + i Y_130)/2
  EXPECT_EQ(t.z[0], ~std::uint64_t(0));
  EXPECT_EQ(t.z[1], ~std::uint64_t(0));
  EXPECT_EQ(t.x[2], std::uint64_t(1) << 2);
  EXPECT_NEAR(std::abs(t.coeffs[1] - cplx(0.0, 0.5)), 0.0, 1e-15);
}

TEST(FermionMap, FoldsAndProductsOfPauliSums) {
  // X then Z on qubit 0 is X·Z = −iY; the product with Y gives −i·Y·Y = −i·I.
  const std::int64_t offsets[] = {0, 2}, qubits[] = {0, 0};
  const std::uint8_t letters[] = {1, 3};
  const cplx coeffs[] = {1.0};
  PauliTable xz = fold_pauli_terms(offsets, 1, qubits, letters, coeffs, -1.0);
  expect_entry(xz, 0, 1, 1, cplx(0.0, -1.0));
  PauliTable y;
  y.x = {1};
  y.z = {1};
  y.coeffs = {1.0};
  expect_entry(multiply_pauli_sums(xz, y, 1e-12), 0, 0, 0, cplx(0.0, -1.0));
  // Merging adds coinciding strings and drops what cancels.
  PauliTable twice = xz;
  twice.x.push_back(1);
  twice.z.push_back(1);
  twice.coeffs.push_back(cplx(0.0, 1.0));
  EXPECT_EQ(merge_pauli(twice, 1e-12).size(), 0u);
  EXPECT_EQ(merge_pauli(twice, -1.0).size(), 1u);
}

TEST(FermionMap, MergingKeepsNaNAndInfiniteCoefficients) {
  // Only a modulus at most the threshold is small: NaN is not, and inf − inf is NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  PauliTable t;
  t.x = {1, 2, 4, 4, 0};
  t.z = {0, 0, 0, 0, 1};
  t.coeffs = {cplx(nan, 0.0), cplx(inf, 0.0), cplx(inf, 0.0), cplx(-inf, 0.0), cplx(1e-13, 0.0)};
  const PauliTable merged = merge_pauli(t, 1e-12);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_TRUE(std::isnan(merged.coeffs[0].real()));
  EXPECT_EQ(merged.coeffs[1].real(), inf);
  EXPECT_TRUE(std::isnan(merged.coeffs[2].real()));
  // The image of a NaN-weighted a†0: both of its strings.
  const std::int64_t offsets[] = {0, 1}, modes[] = {0}, actions[] = {1};
  const cplx coeffs[] = {cplx(nan, 0.0)};
  EXPECT_EQ(jordan_wigner(offsets, 1, modes, actions, coeffs, 1e-12).size(), 2u);
}
