// Reading a state: probabilities, marginals, ⟨Z⟩ and sampling.
//
// Outcome indices follow the state index: written in binary with n digits they are
// bitstrings with qubit 0 leftmost.
#pragma once

#include <cstdint>
#include <vector>

#include "tarnvale/common.hpp"

namespace tarnvale {

std::vector<double> probabilities(const cplx* state, int n_qubits);

// Distribution over `qubits` (in the order given; the first is the most significant bit).
std::vector<double> marginal(const cplx* state, int n_qubits, const std::vector<int>& qubits);

// ⟨Z_q⟩ for every qubit q.
std::vector<double> expval_z(const cplx* state, int n_qubits);

struct Counts {
  std::vector<std::uint64_t> outcomes;  // ascending
  std::vector<std::uint64_t> counts;
};

// `shots` draws from `probs` (need not be normalised) with a 64-bit Mersenne
// Twister seeded by `seed`; the same seed gives the same counts.
Counts sample_probabilities(const double* probs, std::size_t size, std::uint64_t shots, std::uint64_t seed);

Counts sample(const cplx* state, int n_qubits, std::uint64_t shots, std::uint64_t seed);

// Throws MemoryLimitError when `shots` draws cannot be made in the memory available now (the
// draws are held and sorted in one buffer): the test both samplers make before they draw.
void check_shots(std::uint64_t shots);

}  // namespace tarnvale
