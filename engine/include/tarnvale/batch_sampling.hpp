// Many measured runs in one call: each run is simulated and sampled with its own
// shot count and seed, and only its counts come back.
//
// A run's counts equal `sample(simulate(...), shots, seed)` for that run alone, so a
// caller may batch runs without changing what any of them draws. Small states run one
// per thread, each thread holding one state at a time; large ones use every thread each.
#pragma once

#include <cstdint>
#include <vector>

#include "tarnvale/measure.hpp"
#include "tarnvale/program.hpp"

namespace tarnvale {

// One structure, `batch` angle sets (row-major batch × program.n_params()).
std::vector<Counts> sample_param_batch(const Program& program, const double* param_sets, std::size_t batch,
                                       const std::uint64_t* shots, const std::uint64_t* seeds);

// Several programs, each with its own qubit count.
std::vector<Counts> sample_programs(const std::vector<const Program*>& programs, const std::uint64_t* shots,
                                    const std::uint64_t* seeds);

}  // namespace tarnvale
