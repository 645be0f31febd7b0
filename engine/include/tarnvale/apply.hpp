// Applying programs to state vectors.
//
// A program is first compiled against its angles into kernels: neighbouring gates are
// fused into blocks of up to `max_fused` qubits (one dense pass over the state instead of
// one pass per gate), and each kernel picks the cheapest loop for its matrix (diagonal,
// permutation, dense). A block's dense kernel does 2^k complex multiply-adds per
// amplitude while a pass costs the same memory traffic for any k, so k is set where the
// kernel turns from memory-bound to compute-bound on this kind of machine (kDefaultMaxFused).
#pragma once

#include <vector>

#include "tarnvale/program.hpp"

namespace tarnvale {

struct Kernel {
  enum class Type { Diag1, Dense1, PermX, Swap, DenseK, DiagN };
  Type type;
  std::vector<int> targets;  // qubit indices, first is the matrix's most significant
  std::vector<int> controls;
  // 2x2 (Dense1, Diag1 uses m[0], m[3]), 2^k x 2^k (DenseK), or for DiagN one diagonal
  // (entries for 0 and 1) per target, uncontrolled
  std::vector<cplx> m;
  std::vector<int> zero_controls;  // qubits that must be 0 for the kernel to act
};

// Largest fused block, in qubits, measured on the layered and brickwork benchmark circuits
// (16 to 24 qubits, AVX2, double). On one thread the kernels are bound by their arithmetic: a
// 2-qubit block keeps its group and accumulators in registers, a 3-qubit one spills them and
// costs more than the two 2-qubit passes it replaces (20 qubits: brickwork 0.17 s against
// 0.22 s, layered 0.22 s against 0.23 s). When several threads share the memory bus, passes
// over memory dominate and 3-qubit blocks win (24 qubits on 8 threads: layered 1.3 s against
// 1.5 s, brickwork 0.68 s against 0.85 s).
inline constexpr int kDefaultMaxFused = 2;
inline constexpr int kThreadedMaxFused = 3;

// Kernels for `program` with angles `params` (the program's own when null). Blocks hold up
// to `max_fused` qubits (negative: kThreadedMaxFused when the state is large enough to be
// applied on several threads, else kDefaultMaxFused); 0 gives one kernel per gate, unfused.
std::vector<Kernel> compile(const Program& program, const double* params = nullptr, int max_fused = -1);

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
