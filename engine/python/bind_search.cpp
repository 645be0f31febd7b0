#include "bindings.hpp"

namespace tarnvale::py {
void bind_search(nb::module_&) {}
}  // namespace tarnvale::py
