/*
 * Describes each gate kind by a table entry and builds its matrices. matrix_1q returns a row-major
 * 2×2 for one-qubit kinds, and matmul2 multiplies two of those. dense_matrix returns the row-major
 * 2^arity×2^arity matrix of any kind, using matrix_1q for the one-qubit ones. Parameters arrive as
 * a plain array, read only by the kinds that use them.
 */
#include "tarnvale/gates.hpp"

#include <cmath>

namespace tarnvale {

namespace {
// Entries follow the enum order because kind_info indexes the table by the enum value. The last
// number matches how many parameters the builders read: three for MS, and one for P, RX, RY, RZ,
// GPI and GPI2.
constexpr KindInfo kInfo[] = {
    {"I", 1, 0},     {"H", 1, 0},    {"X", 1, 0},     {"Y", 1, 0},    {"Z", 1, 0},
    {"S", 1, 0},     {"SDG", 1, 0},  {"T", 1, 0},     {"TDG", 1, 0},  {"P", 1, 1},
    {"RX", 1, 1},    {"RY", 1, 1},   {"RZ", 1, 1},    {"CNOT", 2, 0}, {"CZ", 2, 0},
    {"SWAP", 2, 0},  {"CCX", 3, 0},  {"CSWAP", 3, 0}, {"GPI", 1, 1},  {"GPI2", 1, 1},
    {"MS", 2, 3},    {"MATRIX", -1, 0},
};
// Checks only the count of entries, not their order.
static_assert(sizeof(kInfo) / sizeof(kInfo[0]) == static_cast<int>(GateKind::COUNT));

const cplx I1{0.0, 1.0};
}  // namespace

const KindInfo& kind_info(GateKind kind) { return kInfo[static_cast<int>(kind)]; }

// The range is checked before the cast, so kind_info never reads past the table.
GateKind kind_from_int(int code) {
  if (code < 0 || code >= static_cast<int>(GateKind::COUNT))
    throw ValueError("unknown gate kind code " + std::to_string(code));
  return static_cast<GateKind>(code);
}

bool is_diagonal_1q(GateKind k) {
  switch (k) {
    case GateKind::I: case GateKind::Z: case GateKind::S: case GateKind::SDG:
    case GateKind::T: case GateKind::TDG: case GateKind::P: case GateKind::RZ:
      return true;
    default:
      return false;
  }
}

// Entries are {m00, m01, m10, m11}, the layout that matmul2 multiplies. Fixed gates never read p.
Mat2 matrix_1q(GateKind k, const double* p) {
  const double r = 1.0 / std::sqrt(2.0);
  switch (k) {
    case GateKind::I: return {1.0, 0.0, 0.0, 1.0};
    case GateKind::H: return {r, r, r, -r};
    case GateKind::X: return {0.0, 1.0, 1.0, 0.0};
    case GateKind::Y: return {0.0, -I1, I1, 0.0};
    case GateKind::Z: return {1.0, 0.0, 0.0, -1.0};
    case GateKind::S: return {1.0, 0.0, 0.0, I1};
    case GateKind::SDG: return {1.0, 0.0, 0.0, -I1};
    case GateKind::T: return {1.0, 0.0, 0.0, std::polar(1.0, M_PI / 4)};
    case GateKind::TDG: return {1.0, 0.0, 0.0, std::polar(1.0, -M_PI / 4)};
    case GateKind::P: return {1.0, 0.0, 0.0, std::polar(1.0, p[0])};
    case GateKind::RX: {
      double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
      return {c, -I1 * s, -I1 * s, c};
    }
    case GateKind::RY: {
      double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
      return {c, -s, s, c};
    }
    case GateKind::RZ:
      // θ = π gives diag(−i, i), which is Z times the global phase −i.
      return {std::polar(1.0, -p[0] / 2), 0.0, 0.0, std::polar(1.0, p[0] / 2)};
    case GateKind::GPI:
      return {0.0, std::polar(1.0, -p[0]), std::polar(1.0, p[0]), 0.0};
    case GateKind::GPI2:
      // φ = 0 gives the same matrix as RX(π/2).
      return {r, -I1 * std::polar(r, -p[0]), -I1 * std::polar(r, p[0]), r};
    default:
      throw ValueError(std::string("gate ") + std::string(kind_info(k).name) + " is not a one-qubit gate");
  }
}

Mat2 matmul2(const Mat2& a, const Mat2& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3],
          a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}

// Column c of a permutation gate holds a 1 at row f(c), so f maps basis state c to its image. The
// first operand is the most significant bit; for example, CSWAP takes 5 (101) to 6 (110). Fixed
// kinds index a matrix of their own size, so arity must match the kind.
std::vector<cplx> dense_matrix(GateKind k, const double* p, const cplx* matrix, int arity) {
  const std::size_t d = std::size_t(1) << arity;
  std::vector<cplx> m(d * d, 0.0);
  auto set_perm = [&](auto f) {
    for (std::size_t c = 0; c < d; ++c) m[f(c) * d + c] = 1.0;
  };
  switch (k) {
    case GateKind::CNOT: set_perm([](std::size_t c) { return (c & 2) ? c ^ 1 : c; }); break;
    case GateKind::CZ:
      // Only |11⟩, index 3, changes sign.
      for (std::size_t c = 0; c < 4; ++c) m[c * 4 + c] = (c == 3) ? -1.0 : 1.0;
      break;
    case GateKind::SWAP: set_perm([](std::size_t c) { return ((c & 1) << 1) | ((c >> 1) & 1); }); break;
    case GateKind::CCX: set_perm([](std::size_t c) { return (c & 6) == 6 ? c ^ 1 : c; }); break;
    case GateKind::CSWAP:
      set_perm([](std::size_t c) { return (c & 4) ? (4 | ((c & 1) << 1) | ((c >> 1) & 1)) : c; });
      break;
    case GateKind::MS: {
      // exp(-iθ/2 A), A = σφ0⊗σφ1 squares to identity: cos(θ/2) I - i sin(θ/2) A.
      const double c = std::cos(p[2] / 2), s = std::sin(p[2] / 2);
      // p[0] and p[1] are the two qubits' phases and p[2] is the angle, so θ = 0 leaves the
      // identity.
      const cplx e0 = std::polar(1.0, p[0]), e1 = std::polar(1.0, p[1]);
      // σφ = [[0, e^{-iφ}], [e^{iφ}, 0]]; A[r][c] = σ0[r0][c0] σ1[r1][c1].
      auto sig = [](cplx e, int r, int col) -> cplx { return r == col ? cplx(0.0) : (r == 0 ? std::conj(e) : e); };
      for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col) {
          cplx a = sig(e0, r >> 1, col >> 1) * sig(e1, r & 1, col & 1);
          m[r * 4 + col] = (r == col ? cplx(c) : cplx(0.0)) - I1 * s * a;
        }
      break;
    }
    // Copies d·d entries as given, so matrix must hold that many in row-major order.
    case GateKind::MATRIX:
      for (std::size_t i = 0; i < d * d; ++i) m[i] = matrix[i];
      break;
    default: {
      Mat2 a = matrix_1q(k, p);
      for (int i = 0; i < 4; ++i) m[i] = a[i];
    }
  }
  return m;
}

}  // namespace tarnvale
