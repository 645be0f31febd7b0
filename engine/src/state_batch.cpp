#include "tarnvale/state_batch.hpp"

#include <algorithm>
#include <omp.h>
#include <string>

#include "tarnvale/apply.hpp"

namespace tarnvale {

namespace {

// Small states run one per thread; a large one uses every thread itself.
bool rows_in_parallel(std::size_t batch, index_t dim) {
  return batch > 1 && dim < (index_t(1) << 16) && max_threads() > 1;
}

void check_qubits(int n_qubits) {
  if (n_qubits < 1 || n_qubits > kMaxQubits)
    throw ValueError("qubit count must be in [1, " + std::to_string(kMaxQubits) + "], got " +
                     std::to_string(n_qubits));
}

}  // namespace

AlignedBuffer<cplx> simulate_from_states(const Program& program, const cplx* initial, std::size_t batch,
                                         const double* param_sets) {
  const int n = program.n_qubits();
  const index_t dim = dim_of(n);
  const std::size_t np = program.n_params();
  AlignedBuffer<cplx> out(static_cast<std::size_t>(dim) * batch,
                          std::to_string(batch) + " state vectors of " + std::to_string(n) + " qubits");
  if (batch == 0) return out;
  std::copy(initial, initial + dim * batch, out.data());
  const bool par = rows_in_parallel(batch, dim);
  const int inner = par ? 1 : 0;
  // A row's angles are checked, and its kernels built, inside the region: an error there
  // (a non-finite angle, no memory) must leave it through the trap, never past the region.
  ErrorTrap trap;
  if (param_sets == nullptr) {
    // One structure and one angle set: compile once, apply to every row.
    const std::vector<Kernel> kernels = compile(program);
#pragma omp parallel for schedule(dynamic) num_threads(max_threads()) if (par)
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(batch); ++b)
      trap.run([&] { apply_kernels(out.data() + b * dim, n, kernels, inner); });
  } else {
#pragma omp parallel for schedule(dynamic) num_threads(max_threads()) if (par)
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(batch); ++b)
      trap.run([&] { apply_program(out.data() + b * dim, program, param_sets + b * np, inner); });
  }
  trap.rethrow();
  return out;
}

namespace {

// One state's ⟨X_q⟩, ⟨Y_q⟩, ⟨Z_q⟩ into `row` (3 × n, blocks X, Y, Z). Pairs (i, i | bit) with the
// qubit's bit clear in i: ⟨Z⟩ = Σ |a0|² − |a1|², ⟨X⟩ = 2 Re Σ conj(a0)·a1, ⟨Y⟩ = 2 Im Σ conj(a0)·a1.
void local_paulis_of(const cplx* s, int n_qubits, double* row) {
  const index_t dim = dim_of(n_qubits);
  const std::size_t nq = static_cast<std::size_t>(n_qubits);
  for (int q = 0; q < n_qubits; ++q) {
    const index_t bit = qubit_bit(n_qubits, q);
    double z = 0.0;
    cplx cross = 0.0;
    for (index_t hi = 0; hi < dim; hi += 2 * bit) {
      for (index_t i = hi; i < hi + bit; ++i) {
        const cplx a0 = s[i], a1 = s[i + bit];
        z += std::norm(a0) - std::norm(a1);
        cross += std::conj(a0) * a1;
      }
    }
    row[q] = 2.0 * cross.real();
    row[nq + q] = 2.0 * cross.imag();
    row[2 * nq + q] = z;
  }
}

}  // namespace

std::vector<double> local_pauli_expectations(const cplx* states, std::size_t batch, int n_qubits) {
  check_qubits(n_qubits);
  const index_t dim = dim_of(n_qubits);
  const std::size_t nq = static_cast<std::size_t>(n_qubits);
  std::vector<double> out(batch * 3 * nq, 0.0);
  const bool par = batch > 1 && dim * batch >= kParallelThreshold / 4 && max_threads() > 1;
#pragma omp parallel for schedule(dynamic) num_threads(max_threads()) if (par)
  for (std::int64_t b = 0; b < static_cast<std::int64_t>(batch); ++b)
    local_paulis_of(states + b * dim, n_qubits, out.data() + b * 3 * nq);
  return out;
}

std::vector<double> param_batch_local_paulis(const Program& program, const double* param_sets, std::size_t batch) {
  const int n = program.n_qubits();
  const index_t dim = dim_of(n);
  const std::size_t np = program.n_params(), nq = static_cast<std::size_t>(n);
  std::vector<double> out(batch * 3 * nq, 0.0);
  if (batch == 0) return out;
  const bool par = rows_in_parallel(batch, dim);
  const int workers = par ? max_threads() : 1;
  // One working state per thread, reused row after row: memory does not grow with the batch.
  AlignedBuffer<cplx> work(static_cast<std::size_t>(dim) * workers,
                           std::to_string(workers) + " state vectors of " + std::to_string(n) + " qubits");
  ErrorTrap trap;
#pragma omp parallel for schedule(dynamic) num_threads(workers) if (par)
  for (std::int64_t b = 0; b < static_cast<std::int64_t>(batch); ++b) {
    trap.run([&] {
      cplx* s = work.data() + static_cast<std::size_t>(par ? omp_get_thread_num() : 0) * dim;
      std::fill(s, s + dim, cplx(0.0));
      s[0] = 1.0;
      apply_program(s, program, param_sets + b * np, par ? 1 : 0);
      local_paulis_of(s, n, out.data() + b * 3 * nq);
    });
  }
  trap.rethrow();
  return out;
}

}  // namespace tarnvale
