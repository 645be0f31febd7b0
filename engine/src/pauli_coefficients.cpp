/*
 * For each of batch row-major dim×dim matrices stored back to back, writes Tr(M·P) for all 4^n
 * Pauli strings P. The results are not normalised and go into out at b·4^n + k.
 */
#include "tarnvale/pauli_coefficients.hpp"

#include <bit>

namespace tarnvale {

void pauli_coefficients(const cplx* matrices, std::size_t batch, int n_qubits, cplx* out) {
  if (n_qubits < 0 || n_qubits > 12)
    throw ValueError("Pauli coefficients need 0 to 12 qubits, got " + std::to_string(n_qubits));
  const index_t dim = dim_of(n_qubits), strings = index_t(1) << (2 * n_qubits);
  static const cplx kPhase[4] = {1.0, cplx(0.0, 1.0), -1.0, cplx(0.0, -1.0)};
  const index_t work = static_cast<index_t>(batch) * strings * dim;
  const int nt = threads_for(work);
#pragma omp parallel for collapse(2) schedule(static) num_threads(nt) if (nt > 1)
  for (std::int64_t b = 0; b < static_cast<std::int64_t>(batch); ++b) {
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(strings); ++k) {
      index_t x = 0, z = 0;
      int n_y = 0;
      for (int j = 0; j < n_qubits; ++j) {
        // The string index k holds one base-4 digit per qubit, 0..3 for I, X, Y, Z, with the first
        // qubit most significant. With two qubits, k = 6 gives X then Y.
        const int digit = static_cast<int>((static_cast<index_t>(k) >> (2 * (n_qubits - 1 - j))) & 3);
        const index_t bit = qubit_bit(n_qubits, j);
        if (digit == 1 || digit == 2) x |= bit;
        if (digit == 2 || digit == 3) z |= bit;
        if (digit == 2) ++n_y;
      }
      const cplx* m = matrices + static_cast<index_t>(b) * dim * dim;
      cplx sum = 0.0;
      for (index_t c = 0; c < dim; ++c) {
        // P maps c to c⊕x with sign (−1)^{|c&z|} and phase i^{n_y}, so only M[c][c⊕x] enters the
        // trace.
        const cplx v = m[c * dim + (c ^ x)];
        sum += (std::popcount(c & z) & 1) ? -v : v;
      }
      out[static_cast<index_t>(b) * strings + static_cast<index_t>(k)] = kPhase[n_y & 3] * sum;
    }
  }
}

}  // namespace tarnvale
