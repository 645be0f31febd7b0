#include "tarnvale/batch_sampling.hpp"

#include <algorithm>
#include <exception>

#include "tarnvale/apply.hpp"

namespace tarnvale {

namespace {

// Runs `run(b)` for every b: one run per thread when states are below the size at which a
// single pass goes parallel, else in turn (each run then parallelises its own passes).
// The first exception is rethrown.
template <class Run>
void for_each_run(std::size_t batch, int max_qubits, Run run) {
  const bool per_thread = batch > 1 && dim_of(max_qubits) < kParallelThreshold && max_threads() > 1;
  if (!per_thread) {
    for (std::size_t b = 0; b < batch; ++b) run(b);
    return;
  }
  std::exception_ptr error;
#pragma omp parallel for schedule(dynamic) num_threads(max_threads())
  for (std::int64_t b = 0; b < static_cast<std::int64_t>(batch); ++b) {
    try {
      run(static_cast<std::size_t>(b));
    } catch (...) {
#pragma omp critical
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace

std::vector<Counts> sample_param_batch(const Program& program, const double* param_sets, std::size_t batch,
                                       const std::uint64_t* shots, const std::uint64_t* seeds) {
  std::vector<Counts> out(batch);
  const int n = program.n_qubits();
  const std::size_t np = program.n_params();
  for_each_run(batch, n, [&](std::size_t b) {
    AlignedBuffer<cplx> s = simulate(program, nullptr, param_sets + b * np);
    out[b] = sample(s.data(), n, shots[b], seeds[b]);
  });
  return out;
}

std::vector<Counts> sample_programs(const std::vector<const Program*>& programs, const std::uint64_t* shots,
                                    const std::uint64_t* seeds) {
  std::vector<Counts> out(programs.size());
  int widest = 0;
  for (const Program* p : programs) widest = std::max(widest, p->n_qubits());
  for_each_run(programs.size(), widest, [&](std::size_t b) {
    AlignedBuffer<cplx> s = simulate(*programs[b]);
    out[b] = sample(s.data(), programs[b]->n_qubits(), shots[b], seeds[b]);
  });
  return out;
}

}  // namespace tarnvale
