#include "tarnvale/measure.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace tarnvale {

namespace {
void check_state(int n) {
  if (n < 1 || n > kMaxQubits) throw ValueError("qubit count out of range: " + std::to_string(n));
}
inline double norm2(cplx a) { return a.real() * a.real() + a.imag() * a.imag(); }
}  // namespace

std::vector<double> probabilities(const cplx* s, int n) {
  check_state(n);
  const index_t dim = dim_of(n);
  check_memory(static_cast<long double>(dim) * sizeof(double), "the probabilities of " + std::to_string(n) + " qubits");
  std::vector<double> p(dim);
  const int nt = threads_for(dim);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(dim); ++i) p[i] = norm2(s[i]);
  return p;
}

std::vector<double> marginal(const cplx* s, int n, const std::vector<int>& qubits) {
  check_state(n);
  const int k = static_cast<int>(qubits.size());
  std::vector<char> seen(n, 0);
  for (int q : qubits) {
    if (q < 0 || q >= n)
      throw ValueError("qubit index " + std::to_string(q) + " out of range for " + std::to_string(n) + " qubit(s)");
    if (seen[q]) throw ValueError("qubit " + std::to_string(q) + " listed twice");
    seen[q] = 1;
  }
  const index_t dim = dim_of(n), out_dim = dim_of(k);
  // One partial distribution per part of the state, allocated here: an allocation failing
  // inside the parallel region would end the process instead of raising. Wide marginals use
  // fewer parts so the partials never outweigh the state.
  int nt = threads_for(dim);
  while (nt > 1 && out_dim * static_cast<index_t>(nt) > dim / 2) --nt;
  check_memory(static_cast<long double>(out_dim) * (nt + 1) * sizeof(double), "a marginal over " +
               std::to_string(k) + " qubit(s)");
  std::vector<double> out(out_dim, 0.0);
  std::vector<double> partial(nt > 1 ? out_dim * nt : 0, 0.0);
  for_each_part(static_cast<std::int64_t>(dim), nt, [&](int part, std::int64_t from, std::int64_t to) {
    double* local = nt > 1 ? partial.data() + out_dim * part : out.data();
    for (std::int64_t i = from; i < to; ++i) {
      index_t o = 0;
      for (int j = 0; j < k; ++j) o = (o << 1) | ((static_cast<index_t>(i) >> (n - 1 - qubits[j])) & 1);
      local[o] += norm2(s[i]);
    }
  });
  for (int t = 0; t < (nt > 1 ? nt : 0); ++t)
    for (index_t o = 0; o < out_dim; ++o) out[o] += partial[out_dim * t + o];
  return out;
}

std::vector<double> expval_z(const cplx* s, int n) {
  check_state(n);
  const index_t dim = dim_of(n);
  const int nt = threads_for(dim);
  std::vector<double> z(n, 0.0);
  std::vector<double> partial(static_cast<std::size_t>(n) * nt, 0.0);
  for_each_part(static_cast<std::int64_t>(dim), nt, [&](int part, std::int64_t from, std::int64_t to) {
    double* local = partial.data() + static_cast<std::size_t>(n) * part;
    for (std::int64_t i = from; i < to; ++i) {
      const double p = norm2(s[i]);
      for (int q = 0; q < n; ++q) local[q] += ((static_cast<index_t>(i) >> (n - 1 - q)) & 1) ? -p : p;
    }
  });
  for (int t = 0; t < nt; ++t)
    for (int q = 0; q < n; ++q) z[q] += partial[static_cast<std::size_t>(n) * t + q];
  return z;
}

namespace {

// `shots` draws from the weights weight(0..size-1) (checked finite and non-negative, need
// not be normalised): sorted uniforms merged against a running sum, O(size + shots log shots),
// with no prefix array. Weights are scaled by a power of two that brings the largest near 1,
// which is exact, so their sum cannot overflow and the draws equal those of the unscaled sum
// wherever that one is finite.
template <class Weight>
Counts draw(std::size_t size, Weight weight, std::uint64_t shots, std::uint64_t seed) {
  Counts c;
  if (shots == 0 || size == 0) return c;
  double largest = 0.0;
  std::size_t last_nonzero = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const double p = weight(i);
    if (!(p >= 0.0) || !std::isfinite(p))
      throw ValueError("probabilities must be non-negative finite numbers, got " + std::to_string(p) +
                       " at index " + std::to_string(i));
    if (p > largest) largest = p;
    if (p > 0.0) last_nonzero = i;
  }
  if (!(largest > 0.0)) throw ValueError("probabilities sum to zero");
  // Two factors: 2^1074, which lifts the smallest subnormal, is itself out of range.
  const int shift = -std::ilogb(largest);
  const double s1 = std::ldexp(1.0, shift / 2), s2 = std::ldexp(1.0, shift - shift / 2);
  auto scaled = [&](std::size_t i) { return weight(i) * s1 * s2; };
  double total = 0.0;
  for (std::size_t i = 0; i < size; ++i) total += scaled(i);

  check_shots(shots);
  std::mt19937_64 rng(seed);
  std::vector<double> u(shots);
  for (auto& x : u) x = static_cast<double>(rng() >> 11) * 0x1.0p-53 * total;
  std::sort(u.begin(), u.end());
  double acc = 0.0;
  std::size_t i = 0;
  for (std::size_t j = 0; j < size && i < shots; ++j) {
    const double p = scaled(j);
    if (p <= 0.0) continue;
    acc += p;
    std::uint64_t hits = 0;
    // Everything left lands in the last possible outcome, whatever rounding left of the sum.
    while (i < shots && (u[i] < acc || j == last_nonzero)) { ++i; ++hits; }
    if (hits) { c.outcomes.push_back(j); c.counts.push_back(hits); }
  }
  return c;
}

}  // namespace

void check_shots(std::uint64_t shots) {
  check_memory(static_cast<long double>(shots) * sizeof(double), std::to_string(shots) + " shots");
}

Counts sample_probabilities(const double* probs, std::size_t size, std::uint64_t shots, std::uint64_t seed) {
  return draw(size, [probs](std::size_t i) { return probs[i]; }, shots, seed);
}

// Draws straight from the amplitudes: no 2^n probability buffer beside the state.
Counts sample(const cplx* state, int n, std::uint64_t shots, std::uint64_t seed) {
  check_state(n);
  return draw(dim_of(n), [state](std::size_t i) { return norm2(state[i]); }, shots, seed);
}

}  // namespace tarnvale
