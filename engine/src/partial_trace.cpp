/*
 * Reduces a row-major 2^n×2^n density matrix to the kept qubits by summing over every basis state
 * of the other qubits. Two lookup tables map each reduced index and each environment index to
 * full-register indices. Each output entry is then one sum over the environment states. Keeping no
 * qubits returns the 1×1 trace.
 */
#include "tarnvale/partial_trace.hpp"

#include <algorithm>

namespace tarnvale {

AlignedBuffer<cplx> partial_trace(const cplx* rho, int n_qubits, const std::vector<int>& keep) {
  if (n_qubits < 0 || n_qubits > 20) throw ValueError("partial trace needs 0 to 20 qubits, got " + std::to_string(n_qubits));
  const int k = static_cast<int>(keep.size());
  index_t kept_mask = 0;
  std::vector<index_t> kept_bit(k);
  for (int i = 0; i < k; ++i) {
    const int q = keep[i];
    if (q < 0 || q >= n_qubits)
      throw ValueError("kept qubit " + std::to_string(q) + " out of range for " + std::to_string(n_qubits) + " qubit(s)");
    kept_bit[i] = qubit_bit(n_qubits, q);
    if (kept_mask & kept_bit[i]) throw ValueError("kept qubit " + std::to_string(q) + " named twice");
    kept_mask |= kept_bit[i];
  }
  const index_t dim = dim_of(n_qubits), sub = dim_of(k), env = dim_of(n_qubits - k);
  // Full-register index of each reduced index and of each environment state.
  std::vector<index_t> scatter(sub, 0), env_index(env, 0);
  // Bits of the reduced index follow the order of keep, with the first listed qubit most
  // significant, so keep may reorder qubits.
  for (index_t r = 0; r < sub; ++r)
    for (int i = 0; i < k; ++i)
      if (r >> (k - 1 - i) & 1) scatter[r] |= kept_bit[i];
  std::vector<index_t> env_bits;
  // Scanning from the top bit keeps the environment bits in register order.
  for (int b = n_qubits - 1; b >= 0; --b)
    if (!(kept_mask >> b & 1)) env_bits.push_back(index_t(1) << b);  // most significant first
  for (index_t e = 0; e < env; ++e)
    for (std::size_t i = 0; i < env_bits.size(); ++i)
      if (e >> (env_bits.size() - 1 - i) & 1) env_index[e] |= env_bits[i];

  AlignedBuffer<cplx> out(static_cast<std::size_t>(sub * sub), "reduced density matrix");
  const int nt = threads_for(sub * sub * env);
#pragma omp parallel for collapse(2) schedule(static) num_threads(nt) if (nt > 1)
  for (std::int64_t r = 0; r < static_cast<std::int64_t>(sub); ++r)
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(sub); ++c) {
      cplx sum = 0.0;
      const index_t row = scatter[r], col = scatter[c];
      // Kept and environment bits never overlap, so OR joins them into one full index.
      for (index_t e = 0; e < env; ++e) sum += rho[(row | env_index[e]) * dim + (col | env_index[e])];
      out[static_cast<index_t>(r) * sub + static_cast<index_t>(c)] = sum;
    }
  return out;
}

}  // namespace tarnvale
