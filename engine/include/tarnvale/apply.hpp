// Applying programs to state vectors.
//
// A program is first compiled against its angles into kernels: runs of one-qubit
// gates are fused per qubit (they commute with work on other qubits), and each
// kernel picks the cheapest loop for its matrix (diagonal, permutation, dense).
#pragma once

#include <vector>

#include "tarnvale/program.hpp"

namespace tarnvale {

struct Kernel {
  enum class Type { Diag1, Dense1, PermX, Swap, DenseK };
  Type type;
  std::vector<int> targets;  // qubit indices, first is the matrix's most significant
  std::vector<int> controls;
  std::vector<cplx> m;       // 2x2 (Dense1, Diag1 uses m[0], m[3]) or 2^k x 2^k
};

// Kernels for `program` with angles `params` (the program's own when null).
std::vector<Kernel> compile(const Program& program, const double* params = nullptr);

// Applies kernels to an n-qubit state in place with up to `threads` threads (0: policy).
void apply_kernels(cplx* state, int n_qubits, const std::vector<Kernel>& kernels, int threads = 0);

// Convenience: compile and apply.
void apply_program(cplx* state, const Program& program, const double* params = nullptr, int threads = 0);

// A new state: |0…0⟩ (or a copy of `initial`) with the program applied.
AlignedBuffer<cplx> simulate(const Program& program, const cplx* initial = nullptr,
                             const double* params = nullptr);

// B parameter sets (row-major B × program.n_params()) through one structure.
// Returns B states back to back.
AlignedBuffer<cplx> simulate_param_batch(const Program& program, const double* param_sets, std::size_t batch);

// Several programs over the same qubit count; states back to back.
AlignedBuffer<cplx> simulate_programs(const std::vector<const Program*>& programs);

// The 2^n × 2^n unitary, stored column by column (column j is the program applied to |j⟩).
AlignedBuffer<cplx> unitary(const Program& program);

}  // namespace tarnvale
