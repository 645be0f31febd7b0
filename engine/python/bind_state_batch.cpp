/*
 * Binds routines that work on many states at once. One applies a program to B given initial
 * states, with an optional angle set per state. Two others read the single-qubit X, Y and Z
 * expectations, either of B given states or of the states a program gives for B angle sets. Shapes
 * are checked with the GIL held, the engine runs with it released, and results become numpy arrays
 * over the engine's buffers.
 */
#include <nanobind/stl/optional.h>

#include "bindings.hpp"
#include "tarnvale/state_batch.hpp"

namespace tarnvale::py {

void bind_state_batch(nb::module_& m) {
  m.def(
      "simulate_from_states",
      [](const Program& p, In2<cplx> initial, std::optional<In2<double>> param_sets) {
        const size_t b = initial.shape(0), dim = dim_of(p.n_qubits());
        // Every row must hold exactly 2^n amplitudes for the program's n.
        if (initial.shape(1) != dim)
          throw ValueError("initial states have " + std::to_string(initial.shape(1)) + " amplitudes, expected " +
                           std::to_string(dim));
        // When param_sets is given, it needs one row per initial state and n_params columns; when
        // it is absent, a null pointer is passed on.
        if (param_sets && (param_sets->shape(0) != b || param_sets->shape(1) != p.n_params()))
          throw ValueError("parameter sets must have shape (" + std::to_string(b) + ", " +
                           std::to_string(p.n_params()) + ")");
        AlignedBuffer<cplx> s;
        {
          nb::gil_scoped_release release;
          s = simulate_from_states(p, initial.data(), b, param_sets ? param_sets->data() : nullptr);
        }
        return to_numpy(std::move(s), {b, dim});
      },
      nb::arg("program"), nb::arg("initial"), nb::arg("param_sets") = nb::none(),
      "Row b: initial state b (B × 2^n) with the program applied, with angle set b when given; shape (B, 2^n).");

  m.def(
      "local_pauli_expectations",
      [](In2<cplx> states) {
        const size_t b = states.shape(0);
        // n comes from the row length, so each row must hold 2^n amplitudes with n >= 1.
        const int n = qubits_of_size(states.shape(1));
        std::vector<double> out;
        {
          nb::gil_scoped_release release;
          out = local_pauli_expectations(states.data(), b, n);
        }
        // The flat vector holds B·3·n values; for B = 2 and n = 4 that is 24 values, viewed as
        // shape (2, 3, 4).
        return to_numpy(std::move(out), {b, size_t(3), static_cast<size_t>(n)});
      },
      nb::arg("states"), "⟨X_q⟩, ⟨Y_q⟩, ⟨Z_q⟩ of B states (B × 2^n): shape (B, 3, n), qubit 0 first.");

  m.def(
      "param_batch_local_paulis",
      [](const Program& p, In2<double> sets) {
        check_param_sets(p, sets.shape(1));
        const size_t b = sets.shape(0), n = static_cast<size_t>(p.n_qubits());
        std::vector<double> out;
        {
          nb::gil_scoped_release release;
          out = param_batch_local_paulis(p, sets.data(), b);
        }
        return to_numpy(std::move(out), {b, size_t(3), n});
      },
      nb::arg("program"), nb::arg("param_sets"),
      "⟨X_q⟩, ⟨Y_q⟩, ⟨Z_q⟩ of the program's state for B parameter sets, no state kept: shape (B, 3, n).");
}

}  // namespace tarnvale::py
