// Reduced density matrices: tracing out every qubit but a chosen list.
//
// The density matrix is 2^n × 2^n, row-major, in the engine's qubit order (qubit q is bit
// n−1−q of an index). The reduced matrix is 2^k × 2^k over the kept qubits in the order
// given, the first listed the most significant bit of its index, as everywhere in the engine.
//   reduced[r][c] = Σ_e ρ[(r, e)][(c, e)]
// where (r, e) places the bits of r on the kept qubits and those of e on the others.
#pragma once

#include <vector>

#include "tarnvale/common.hpp"

namespace tarnvale {

// ValueError for a kept qubit outside [0, n) or named twice. No kept qubit gives [[Tr ρ]].
AlignedBuffer<cplx> partial_trace(const cplx* rho, int n_qubits, const std::vector<int>& keep);

}  // namespace tarnvale
