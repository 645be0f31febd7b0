// Commutators of the operations of one program, pair by pair.
//
// Each pair is compared on the union of its qubits (k of them, extra controls
// included): the Frobenius norm there times √(2^(n−k)) is the norm of the
// commutator on the whole register, since both operators are the identity on the
// other qubits. No 2^n × 2^n matrix is formed, and pairs on disjoint qubits cost nothing.
#pragma once

#include <vector>

#include "tarnvale/program.hpp"

namespace tarnvale {

// Largest union of two operations' qubits that the pairwise test accepts.
inline constexpr int kMaxCommutatorQubits = 12;

// The operation's matrix over its own qubits (extra controls first, then the gate's
// qubits, the first listed the most significant), row-major.
std::vector<cplx> op_matrix(const Program& program, std::size_t op);

// ‖A·B − B·A‖_F on the full register for every pair of ops: an m × m row-major
// symmetric matrix with a zero diagonal.
std::vector<double> commutator_norms(const Program& program);

}  // namespace tarnvale
