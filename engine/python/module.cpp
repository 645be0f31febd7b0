/*
 * Defines the _engine extension module. It installs a translator that maps MemoryLimitError to
 * Python's MemoryError, then registers max_threads and every bind_* group on the module. It also
 * defines qubits_of_size, which the binding files share.
 */
#include "bindings.hpp"

namespace tarnvale::py {

int qubits_of_size(size_t size) {
  int n = 0;
  while ((size_t(1) << n) < size && n < 63) ++n;
  // size < 2 refuses 0 and 1 amplitudes, so every accepted state has at least one qubit.
  if (size < 2 || (size_t(1) << n) != size)
    throw ValueError("a state must have 2^n amplitudes with n >= 1, got " + std::to_string(size));
  return n;
}

}  // namespace tarnvale::py

NB_MODULE(_engine, m) {
  namespace nb = nanobind;
  m.doc() = "tarnvale's native engine: state vectors, sampling, unitaries, Pauli algebra and vector search.";
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      // Any exception other than MemoryLimitError leaves this translator uncaught and goes on to
      // nanobind's other translators.
      std::rethrow_exception(p);
    } catch (const tarnvale::MemoryLimitError& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    }
  });
  m.def("max_threads", &tarnvale::max_threads, "Threads the engine uses (TARNVALE_NUM_THREADS caps it).");
  tarnvale::py::bind_simulation(m);
  tarnvale::py::bind_pauli(m);
  tarnvale::py::bind_search(m);
  tarnvale::py::bind_state_batch(m);
  tarnvale::py::bind_commutator(m);
  tarnvale::py::bind_batch_sampling(m);
  tarnvale::py::bind_pauli_coefficients(m);
  tarnvale::py::bind_partial_trace(m);
  tarnvale::py::bind_fermion_map(m);
}
