// Dense row-major matrices the engine tests build their references from.
#pragma once

#include <cstddef>
#include <vector>

#include "tarnvale/common.hpp"

namespace tarnvale_tests {

using Dense = std::vector<tarnvale::cplx>;

// a ⊗ b for a (da x da) and b (db x db): a's index is the more significant one.
inline Dense kron(const Dense& a, std::size_t da, const Dense& b, std::size_t db) {
  Dense out(da * db * da * db);
  for (std::size_t i = 0; i < da; ++i)
    for (std::size_t j = 0; j < da; ++j)
      for (std::size_t k = 0; k < db; ++k)
        for (std::size_t l = 0; l < db; ++l) out[(i * db + k) * (da * db) + j * db + l] = a[i * da + j] * b[k * db + l];
  return out;
}

}  // namespace tarnvale_tests
