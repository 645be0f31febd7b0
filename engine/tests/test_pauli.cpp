/*
 * Tests Pauli strings against a reference built by Kronecker products of 2×2 matrices, with
 * character 0 of a string acting on the most significant bit of the index. It covers parsing into
 * x and z bit masks, dense and CSR conversion, expectation values, products with their phases, and
 * the errors raised for bad input or an oversized dense matrix.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "dense_reference.hpp"
#include "tarnvale/pauli.hpp"

using namespace tarnvale;

namespace {
constexpr double kTol = 1e-12;
const cplx kI(0.0, 1.0);

using tarnvale_tests::Dense;
using tarnvale_tests::kron;

// Any other character, including 'I', gives the identity.
Dense single(char c) {
  switch (c) {
    case 'X': return {0.0, 1.0, 1.0, 0.0};
    case 'Y': return {0.0, -kI, kI, 0.0};
    case 'Z': return {1.0, 0.0, 0.0, -1.0};
    default: return {1.0, 0.0, 0.0, 1.0};
  }
}

// Reference: kron of the characters, qubit 0 leftmost.
Dense reference(const std::vector<std::string>& strings, const std::vector<cplx>& coeffs, int n) {
  const std::size_t dim = std::size_t(1) << n;
  Dense total(dim * dim, 0.0);
  for (std::size_t k = 0; k < strings.size(); ++k) {
    // m starts as the 1×1 identity. Each character is krond on the right, so the first character
    // ends up as the highest factor.
    Dense m{1.0};
    std::size_t d = 1;
    for (char c : strings[k]) {
      m = kron(m, d, single(c), 2);
      d *= 2;
    }
    for (std::size_t i = 0; i < total.size(); ++i) total[i] += coeffs[k] * m[i];
  }
  return total;
}

void expect_near(cplx a, cplx b, const std::string& where) {
  EXPECT_NEAR(a.real(), b.real(), kTol) << where;
  EXPECT_NEAR(a.imag(), b.imag(), kTol) << where;
}

// XYZ appears twice, so the sum must combine duplicate strings.
const std::vector<std::string> kStrings = {"XYZ", "ZZI", "YIY", "XYZ", "IXI", "YYX"};
const std::vector<cplx> kCoeffs = {0.5, -1.25, {0.3, 0.2}, 0.25, 2.0, -0.7};
}  // namespace

TEST(Pauli, CharacterZeroActsOnTheMostSignificantBit) {
  const PauliMask m = parse_pauli("XZ", 2);
  // 'X' at character 0 sets bit 1, the high bit of two, in x. 'Z' at character 1 sets bit 0 in z.
  EXPECT_EQ(m.x, 0b10u);
  EXPECT_EQ(m.z, 0b01u);
  const PauliSum sum = make_pauli_sum(2, {"XI"}, std::vector<cplx>{1.0}.data(), 1);
  const AlignedBuffer<cplx> d = to_dense(sum);
  // X on qubit 0 maps |00> (index 0) to |10> (index 2).
  expect_near(d[2 * 4 + 0], 1.0, "X⊗I");
}

TEST(Pauli, DenseMatrixEqualsKroneckerReference) {
  const PauliSum sum = make_pauli_sum(3, kStrings, kCoeffs.data(), kCoeffs.size());
  const AlignedBuffer<cplx> got = to_dense(sum);
  const Dense want = reference(kStrings, kCoeffs, 3);
  for (std::size_t i = 0; i < want.size(); ++i) expect_near(got[i], want[i], "entry " + std::to_string(i));
}

TEST(Pauli, SparseMatrixIsSortedCombinedAndEqualsDense) {
  // XX + YY cancels on |00>,|11>; the duplicate XYZ terms share positions.
  std::vector<std::string> strings = kStrings;
  strings.push_back("XXI");
  strings.push_back("YYI");
  std::vector<cplx> coeffs = kCoeffs;
  coeffs.push_back(1.0);
  coeffs.push_back(1.0);
  const PauliSum sum = make_pauli_sum(3, strings, coeffs.data(), coeffs.size());
  const CsrMatrix csr = to_csr(sum);
  const Dense want = reference(strings, coeffs, 3);
  // Eight rows of a 3-qubit matrix need nine row pointers.
  ASSERT_EQ(csr.indptr.size(), 9u);
  Dense got(64, 0.0);
  for (std::size_t r = 0; r < 8; ++r) {
    for (auto e = csr.indptr[r]; e < csr.indptr[r + 1]; ++e) {
      // Columns strictly ascend within each row, so no column is stored twice.
      if (e > csr.indptr[r]) {
        EXPECT_LT(csr.indices[e - 1], csr.indices[e]) << "row " << r;
      }
      // X⊗X|00⟩ = |11⟩ and Y⊗Y|00⟩ = i·i|11⟩ = −|11⟩ cancel. The CSR must drop such entries rather
      // than store zeros.
      EXPECT_NE(csr.data[e], cplx(0.0));
      got[r * 8 + csr.indices[e]] += csr.data[e];
    }
  }
  for (std::size_t i = 0; i < want.size(); ++i) expect_near(got[i], want[i], "entry " + std::to_string(i));
}

TEST(Pauli, ExpectationEqualsPsiDaggerMPsi) {
  const int n = 3;
  std::vector<cplx> psi(8);
  double nrm = 0.0;
  for (int i = 0; i < 8; ++i) {
    psi[i] = {std::cos(1.3 * i + 0.2), std::sin(0.7 * i - 0.4)};
    nrm += std::norm(psi[i]);
  }
  for (auto& a : psi) a /= std::sqrt(nrm);
  const PauliSum sum = make_pauli_sum(n, kStrings, kCoeffs.data(), kCoeffs.size());
  const Dense m = reference(kStrings, kCoeffs, n);
  cplx want = 0.0;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) want += std::conj(psi[r]) * m[r * 8 + c] * psi[c];
  expect_near(expectation(psi.data(), sum), want, "expectation");
}

TEST(Pauli, ProductPhases) {
  struct Case {
    const char *a, *b, *c;
    cplx phase;
  } cases[] = {
      {"X", "Y", "Z", kI},     {"Y", "X", "Z", -kI},   {"Y", "Z", "X", kI}, {"Z", "Y", "X", -kI},
      {"Z", "X", "Y", kI},     {"X", "Z", "Y", -kI},   {"X", "X", "I", 1.0}, {"IY", "ZI", "ZY", 1.0},
      {"XY", "YX", "ZZ", 1.0},
      {"XYZ", "YYY", "ZIX", 1.0},  // (XY)(YY)(ZY) = (iZ)(I)(−iX)
  };
  for (const Case& t : cases) {
    // Returns the phase and the string c with a·b = phase·c, taken qubit by qubit.
    auto [phase, c] = pauli_product(t.a, t.b);
    EXPECT_EQ(c, t.c) << t.a << "·" << t.b;
    expect_near(phase, t.phase, std::string(t.a) + "·" + t.b);
  }
}

TEST(Pauli, BadInputsAreValueErrors) {
  EXPECT_THROW(parse_pauli("XQ", 2), std::invalid_argument);
  EXPECT_THROW(parse_pauli("xz", 2), std::invalid_argument);
  // The string length must equal the qubit count.
  EXPECT_THROW(parse_pauli("XZ", 3), std::invalid_argument);
  // Both factors must have the same length.
  EXPECT_THROW(pauli_product("XX", "X"), std::invalid_argument);
  // One string with zero coefficients is refused.
  EXPECT_THROW(make_pauli_sum(2, {"XX"}, nullptr, 0), std::invalid_argument);
}

TEST(Pauli, DenseMatrixTooLargeIsMemoryError) {
  // At 34 qubits the dense matrix would hold 2^68 entries. The refusal depends on the width even
  // with no terms.
  const PauliSum sum = make_pauli_sum(34, {}, nullptr, 0);
  EXPECT_THROW(to_dense(sum), MemoryLimitError);
}
