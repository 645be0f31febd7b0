/*
 * Builds and combines sums of Pauli strings held in a PauliTable: each string has x and z bit
 * masks of `words` 64-bit words plus one coefficient. Stored coefficients are in letter form,
 * meaning they multiply the product of X, Y and Z letters rather than X^x Z^z, and the two forms
 * differ by i^|x & z|. fold_pauli_terms builds a table from lists of (qubit, letter) factors,
 * multiply_pauli_sums forms every pairwise product of two tables, and jordan_wigner expands
 * products of fermionic creation and annihilation operators. Duplicate strings are combined, and
 * small coefficients dropped, by Merger, which preserves first-appearance order.
 */
#include "tarnvale/fermion_map.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace tarnvale {
namespace {

// Qubit q lives in word q / 64, so a largest qubit of 63 needs 1 word and 64 needs 2.
inline std::size_t words_for(std::int64_t largest_qubit) { return static_cast<std::size_t>(largest_qubit / 64 + 1); }

inline bool bit(const std::uint64_t* m, std::int64_t q) { return (m[q >> 6] >> (q & 63)) & 1; }
inline void flip(std::uint64_t* m, std::int64_t q) { m[q >> 6] ^= std::uint64_t(1) << (q & 63); }

// Flips bits 0..q-1: the parity string of the modes below q.
inline void flip_below(std::uint64_t* m, std::int64_t q) {
  // For q = 70, word 0 is inverted whole and word 1 is XORed with 0x3F, flipping bits 64..69; for
  // q = 64 no partial word is touched.
  const std::size_t full = static_cast<std::size_t>(q >> 6);
  for (std::size_t w = 0; w < full; ++w) m[w] = ~m[w];
  if (q & 63) m[full] ^= (std::uint64_t(1) << (q & 63)) - 1;
}

// Counts positions set in both masks; with x and z this is the number of Y letters.
inline int overlap(const std::uint64_t* a, const std::uint64_t* b, std::size_t words) {
  int n = 0;
  for (std::size_t w = 0; w < words; ++w) n += std::popcount(a[w] & b[w]);
  return n;
}

// c·i^k, as a swap of parts and signs (no general complex product).
inline cplx rotate(cplx c, int k) {
  // k & 3 maps negative powers too: k = −1 selects the last case, which is c·(−i).
  switch (k & 3) {
    case 0: return c;
    case 1: return {-c.imag(), c.real()};
    case 2: return {-c.real(), -c.imag()};
    default: return {c.imag(), -c.real()};
  }
}

// c·X^x Z^z in letter form: (−i)^|x & z|, i.e. i^(−|x & z|).
inline cplx to_letters(cplx c, const std::uint64_t* x, const std::uint64_t* z, std::size_t words) {
  // For a single Y position, c·XZ equals (−i·c)·Y, since XZ = −iY.
  return rotate(c, -overlap(x, z, words));
}

inline bool same_words(const std::uint64_t* a, const std::uint64_t* b, std::size_t words) {
  for (std::size_t w = 0; w < words; ++w)
    if (a[w] != b[w]) return false;
  return true;
}

std::uint64_t hash_words(const std::uint64_t* x, const std::uint64_t* z, std::size_t words) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (std::size_t w = 0; w < words; ++w) {
    h ^= x[w] + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    h ^= z[w] + 0xc4ceb9fe1a85ec53ULL + (h << 6) + (h >> 2);
    h *= 0xc4ceb9fe1a85ec53ULL;
  }
  return h ^ (h >> 33);
}

void reserve_table(PauliTable& t, std::size_t count, const char* what) {
  // Estimates each string as two masks of `words` 8-byte words plus one cplx, and checks this
  // before reserving.
  check_memory(static_cast<long double>(count) * (2 * t.words * sizeof(std::uint64_t) + sizeof(cplx)), what);
  t.x.reserve(count * t.words);
  t.z.reserve(count * t.words);
  t.coeffs.reserve(count);
}

// Rewords a table to `words` words per mask (padding with zeros).
PauliTable widened(const PauliTable& t, std::size_t words) {
  if (t.words == words) return t;
  PauliTable out;
  out.words = words;
  // The zero padding in the extra words means identity on the added qubits.
  out.x.assign(t.size() * words, 0);
  out.z.assign(t.size() * words, 0);
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::memcpy(&out.x[i * words], &t.x[i * t.words], t.words * sizeof(std::uint64_t));
    std::memcpy(&out.z[i * words], &t.z[i * t.words], t.words * sizeof(std::uint64_t));
  }
  out.coeffs = t.coeffs;
  return out;
}

// Adds strings into a table of distinct ones, in order of first appearance: open addressing
// grown as strings come, so that few distinct strings repeated many times stay in cache.
class Merger {
 public:
  // Every slot starts empty (−1). The slot count stays a power of two, so masking with size − 1
  // picks a slot.
  explicit Merger(std::size_t words) : slot_(kStart, -1) { out_.words = words; }

  void add(const std::uint64_t* x, const std::uint64_t* z, cplx c) {
    const std::size_t W = out_.words;
    const std::uint64_t hash = hash_words(x, z, W);
    // Linear probing: starts at hash mod slot count and steps by one, wrapping around.
    for (std::size_t h = hash & (slot_.size() - 1);; h = (h + 1) & (slot_.size() - 1)) {
      const std::int64_t s = slot_[h];
      if (s < 0) {
        out_.x.insert(out_.x.end(), x, x + W);
        out_.z.insert(out_.z.end(), z, z + W);
        out_.coeffs.push_back(c);
        hashes_.push_back(hash);
        slot_[h] = static_cast<std::int64_t>(out_.size() - 1);
        // Keeps at most half the slots in use, so a probe always reaches an empty slot.
        if (2 * out_.size() > slot_.size()) grow();
        return;
      }
      // Equal masks mean the same string, so only its coefficient is accumulated.
      if (same_words(&out_.x[s * W], x, W) && same_words(&out_.z[s * W], z, W)) {
        out_.coeffs[s] += c;
        return;
      }
    }
  }

  // The table, without strings whose coefficient has modulus at most `threshold` (none dropped
  // when it is negative). NaN and infinite coefficients are kept.
  PauliTable take(double threshold) {
    PauliTable out = std::move(out_);
    if (threshold < 0) return out;
    const std::size_t W = out.words;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // A NaN modulus compares false and is kept; a threshold of 0 drops only exact zeros.
      if (std::abs(out.coeffs[i]) <= threshold) continue;
      if (kept != i) {
        // Stable in-place compaction; W * 8 is the byte size of one W-word mask.
        std::memmove(&out.x[kept * W], &out.x[i * W], W * 8);
        std::memmove(&out.z[kept * W], &out.z[i * W], W * 8);
        out.coeffs[kept] = out.coeffs[i];
      }
      ++kept;
    }
    out.x.resize(kept * W);
    out.z.resize(kept * W);
    out.coeffs.resize(kept);
    return out;
  }

 private:
  static constexpr std::size_t kStart = 1024;

  void grow() {
    // Re-places every string from its stored hash without rereading the masks.
    slot_.assign(slot_.size() * 2, -1);
    for (std::size_t k = 0; k < hashes_.size(); ++k) {
      std::size_t h = hashes_[k] & (slot_.size() - 1);
      while (slot_[h] >= 0) h = (h + 1) & (slot_.size() - 1);
      slot_[h] = static_cast<std::int64_t>(k);
    }
  }

  PauliTable out_;
  std::vector<std::int64_t> slot_;
  std::vector<std::uint64_t> hashes_;
};

}  // namespace

PauliTable merge_pauli(const PauliTable& in, double threshold) {
  Merger merger(in.words);
  for (std::size_t i = 0; i < in.size(); ++i) merger.add(&in.x[i * in.words], &in.z[i * in.words], in.coeffs[i]);
  return merger.take(threshold);
}

PauliTable fold_pauli_terms(const std::int64_t* term_offsets, std::size_t n_terms, const std::int64_t* qubits,
                            const std::uint8_t* letters, const cplx* coeffs, double threshold) {
  // Term i's factors are [term_offsets[i], term_offsets[i + 1]), so n_terms + 1 offsets are read;
  // with no terms none are.
  const std::int64_t n_factors = n_terms ? term_offsets[n_terms] : 0;
  std::int64_t largest = 0;
  for (std::int64_t k = 0; k < n_factors; ++k) {
    if (qubits[k] < 0) throw ValueError("qubit index " + std::to_string(qubits[k]) + " is negative");
    if (letters[k] > 3) throw ValueError("Pauli letter code " + std::to_string(letters[k]) + " is not one of 0..3");
    largest = std::max(largest, qubits[k]);
  }
  PauliTable t;
  // An empty input still gets one word per mask.
  t.words = words_for(largest);
  const std::size_t W = t.words;
  reserve_table(t, n_terms, "a Pauli sum");
  std::vector<std::uint64_t> x(W), z(W);
  for (std::size_t i = 0; i < n_terms; ++i) {
    std::fill(x.begin(), x.end(), 0);
    std::fill(z.begin(), z.end(), 0);
    int phase = 0;  // powers of i
    // Multiplies the string on the right by each factor in turn: X then Y on one qubit gives phase
    // 1 and leaves x = 0, z = 1, i.e. X·Y = iZ.
    for (std::int64_t k = term_offsets[i]; k < term_offsets[i + 1]; ++k) {
      const std::int64_t q = qubits[k];
      const int letter = letters[k];  // 1 X = X, 2 Y = i·XZ, 3 Z = Z
      if (letter == 0) continue;
      const bool fx = letter == 1 || letter == 2, fz = letter == 2 || letter == 3;
      if (letter == 2) phase += 1;
      if (fx && bit(z.data(), q)) phase += 2;  // moving the factor's X left past the string's Z on q
      if (fx) flip(x.data(), q);
      if (fz) flip(z.data(), q);
    }
    t.x.insert(t.x.end(), x.begin(), x.end());
    t.z.insert(t.z.end(), z.begin(), z.end());
    t.coeffs.push_back(to_letters(rotate(coeffs[i], phase), x.data(), z.data(), W));
  }
  // With a negative threshold, duplicate strings are left unmerged.
  return threshold >= 0 ? merge_pauli(t, threshold) : t;
}

PauliTable multiply_pauli_sums(const PauliTable& a_in, const PauliTable& b_in, double threshold) {
  const std::size_t W = std::max(a_in.words, b_in.words);
  const PauliTable a = widened(a_in, W), b = widened(b_in, W);
  Merger merger(W);
  std::vector<std::uint64_t> x(W), z(W);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint64_t *xa = &a.x[i * W], *za = &a.z[i * W];
    // Back to X^x Z^z form: letters = i^|x & z| X^x Z^z.
    const cplx ca = rotate(a.coeffs[i], overlap(xa, za, W));
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::uint64_t *xb = &b.x[j * W], *zb = &b.z[j * W];
      const cplx cb = rotate(b.coeffs[j], overlap(xb, zb, W));
      // X^xa Z^za · X^xb Z^zb = (−1)^|za & xb| X^(xa ^ xb) Z^(za ^ zb), so the masks combine by
      // XOR.
      for (std::size_t w = 0; w < W; ++w) {
        x[w] = xa[w] ^ xb[w];
        z[w] = za[w] ^ zb[w];
      }
      const cplx p{ca.real() * cb.real() - ca.imag() * cb.imag(), ca.real() * cb.imag() + ca.imag() * cb.real()};
      // For a = Z and b = X, the overlap gives −1 and the result x = z = 1 rotates by −i, giving
      // iY, as ZX = iY.
      merger.add(x.data(), z.data(), to_letters((overlap(za, xb, W) & 1) ? -p : p, x.data(), z.data(), W));
    }
  }
  return merger.take(threshold);
}

PauliTable jordan_wigner(const std::int64_t* term_offsets, std::size_t n_terms, const std::int64_t* modes,
                         const std::int64_t* actions, const cplx* coeffs, double threshold) {
  const std::int64_t n_factors = n_terms ? term_offsets[n_terms] : 0;
  std::int64_t largest = 0;
  for (std::size_t t = 0; t < n_terms; ++t)
    if (term_offsets[t + 1] < term_offsets[t]) throw ValueError("term offsets must not decrease");
  for (std::int64_t k = 0; k < n_factors; ++k) {
    if (modes[k] < 0) throw ValueError("mode " + std::to_string(modes[k]) + " is negative");
    if (actions[k] != 0 && actions[k] != 1)
      throw ValueError("action " + std::to_string(actions[k]) + " is neither 1 (creation) nor 0 (annihilation)");
    largest = std::max(largest, modes[k]);
  }
  const std::size_t W = words_for(largest);
  for (std::size_t i = 0; i < n_terms; ++i) {
    const std::int64_t length = term_offsets[i + 1] - term_offsets[i];
    // Rejected before allocation, since each factor doubles the strings: 40 factors already give
    // 2^40.
    if (length > 40) throw MemoryLimitError("a term of " + std::to_string(length) + " factors expands to 2^" +
                                            std::to_string(length) + " Pauli strings");
  }
  Merger merger(W);
  // Each term expands in a small buffer, then goes to the merger string by string. Each factor
  // doubles the strings: s becomes s·½X_j Z_<j and ±s·½X_j Z_<j Z_j (+ for a†, − for a), with
  // the sign (−1)^(z_j of s) of moving X_j left past s's Z on j.
  std::vector<std::uint64_t> x, z;
  std::vector<cplx> c;
  for (std::size_t i = 0; i < n_terms; ++i) {
    // Buffers sized for the fully expanded term; count doubles per factor until it equals total.
    const std::size_t total = std::size_t(1) << (term_offsets[i + 1] - term_offsets[i]);
    x.assign(total * W, 0);
    z.assign(total * W, 0);
    c.assign(total, 0.0);
    c[0] = coeffs[i];
    std::size_t count = 1;
    for (std::int64_t k = term_offsets[i]; k < term_offsets[i + 1]; ++k) {
      const std::int64_t j = modes[k];
      const double second = actions[k] == 1 ? 0.5 : -0.5;
      for (std::size_t s = 0; s < count; ++s) {
        std::uint64_t *xa = &x[s * W], *za = &z[s * W];
        // The sign is read from z_j before this factor's flips change it.
        const cplx v = bit(za, j) ? -c[s] : c[s];
        flip(xa, j);
        flip_below(za, j);
        std::memcpy(&x[(count + s) * W], xa, W * 8);
        std::memcpy(&z[(count + s) * W], za, W * 8);
        flip(&z[(count + s) * W], j);
        // Both halves take half of v: a single a†_0 with coefficient 1 gives 0.5·X0 and 0.5·X0Z0,
        // i.e. (X0 − iY0)/2 in letter form.
        c[s] = 0.5 * v;
        c[count + s] = second * v;
      }
      count *= 2;
    }
    // Each expanded string is converted to letter form and merged across all terms.
    for (std::size_t s = 0; s < count; ++s)
      merger.add(&x[s * W], &z[s * W], to_letters(c[s], &x[s * W], &z[s * W], W));
  }
  return merger.take(threshold);
}

}  // namespace tarnvale
