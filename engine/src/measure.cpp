#include "tarnvale/measure.hpp"

#include <algorithm>
#include <omp.h>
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
  const int nt = threads_for(dim);
  std::vector<double> out(out_dim, 0.0);
#pragma omp parallel num_threads(nt) if (nt > 1)
  {
    std::vector<double> local(out_dim, 0.0);
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(dim); ++i) {
      index_t o = 0;
      for (int j = 0; j < k; ++j) o = (o << 1) | ((static_cast<index_t>(i) >> (n - 1 - qubits[j])) & 1);
      local[o] += norm2(s[i]);
    }
#pragma omp critical
    for (index_t o = 0; o < out_dim; ++o) out[o] += local[o];
  }
  return out;
}

std::vector<double> expval_z(const cplx* s, int n) {
  check_state(n);
  const index_t dim = dim_of(n);
  const int nt = threads_for(dim);
  std::vector<double> z(n, 0.0);
#pragma omp parallel num_threads(nt) if (nt > 1)
  {
    std::vector<double> local(n, 0.0);
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(dim); ++i) {
      const double p = norm2(s[i]);
      for (int q = 0; q < n; ++q) local[q] += ((static_cast<index_t>(i) >> (n - 1 - q)) & 1) ? -p : p;
    }
#pragma omp critical
    for (int q = 0; q < n; ++q) z[q] += local[q];
  }
  return z;
}

Counts sample_probabilities(const double* probs, std::size_t size, std::uint64_t shots, std::uint64_t seed) {
  Counts c;
  if (shots == 0 || size == 0) return c;
  // Sorted uniforms merged against a running sum: O(size + shots log shots), no prefix array.
  std::mt19937_64 rng(seed);
  double total = 0.0;
  for (std::size_t i = 0; i < size; ++i) {
    if (!(probs[i] >= 0.0)) throw ValueError("probabilities must be non-negative numbers");
    total += probs[i];
  }
  if (!(total > 0.0)) throw ValueError("probabilities sum to zero");
  std::vector<double> u(shots);
  for (auto& x : u) x = static_cast<double>(rng() >> 11) * 0x1.0p-53 * total;
  std::sort(u.begin(), u.end());
  double acc = 0.0;
  std::size_t i = 0;
  std::size_t last_nonzero = 0;
  for (std::size_t j = 0; j < size; ++j)
    if (probs[j] > 0.0) last_nonzero = j;
  for (std::size_t j = 0; j < size && i < shots; ++j) {
    if (probs[j] <= 0.0) continue;
    acc += probs[j];
    std::uint64_t hits = 0;
    // Everything left lands in the last possible outcome, whatever rounding left of the sum.
    while (i < shots && (u[i] < acc || j == last_nonzero)) { ++i; ++hits; }
    if (hits) { c.outcomes.push_back(j); c.counts.push_back(hits); }
  }
  return c;
}

Counts sample(const cplx* state, int n, std::uint64_t shots, std::uint64_t seed) {
  const std::vector<double> p = probabilities(state, n);
  return sample_probabilities(p.data(), p.size(), shots, seed);
}

}  // namespace tarnvale
