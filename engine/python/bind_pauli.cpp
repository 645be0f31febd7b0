#include "bindings.hpp"

namespace tarnvale::py {
void bind_pauli(nb::module_&) {}
}  // namespace tarnvale::py
