// One program run from many starting states, and the one-qubit Pauli read-outs of many states.
//
// Layer circuits prepare a different input state per row and then apply one structure of
// gates, so a batch is one program, B initial states and (optionally) B angle sets.
#pragma once

#include <cstddef>
#include <vector>

#include "tarnvale/program.hpp"

namespace tarnvale {

// B states back to back: row b is `initial` row b (2^n amplitudes) with the program applied,
// using angle set b of `param_sets` (row-major B × n_params) or the program's own angles when
// `param_sets` is null.
AlignedBuffer<cplx> simulate_from_states(const Program& program, const cplx* initial, std::size_t batch,
                                         const double* param_sets = nullptr);

// ⟨X_q⟩, ⟨Y_q⟩ and ⟨Z_q⟩ of every qubit of B states (each 2^n amplitudes, need not be
// normalised): row-major B × 3 × n, the blocks in the order X, Y, Z, qubit 0 first.
std::vector<double> local_pauli_expectations(const cplx* states, std::size_t batch, int n_qubits);

// The same read-outs of the program's state from |0…0⟩ for each of B angle sets (row-major
// B × n_params), each state reduced as soon as it is computed: peak memory is one state per
// thread plus the B × 3 × n results, whatever B.
std::vector<double> param_batch_local_paulis(const Program& program, const double* param_sets, std::size_t batch);

}  // namespace tarnvale
