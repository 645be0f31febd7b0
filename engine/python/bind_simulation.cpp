/*
 * Binds the simulation entry points. The Program class is built from flat op arrays, and functions
 * run programs into state vectors or unitaries and read probabilities, marginals, Z expectations
 * and samples from states. Each function checks shapes and converts integers with the GIL held,
 * releases it around the engine call, and hands the result buffer to numpy without a copy.
 * KIND_CODES publishes the integer code of each gate kind, for filling the kinds array that
 * Program's constructor takes.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include "bindings.hpp"
#include "tarnvale/apply.hpp"
#include "tarnvale/measure.hpp"

namespace tarnvale::py {

namespace {

// Validates the state's length as 2^n with n >= 1 and returns n through the out-parameter, along
// with the data pointer.
const cplx* state_ptr(const In1<cplx>& s, int& n) {
  n = qubits_of_size(s.shape(0));
  return s.data();
}

// A count or seed argument as the engine takes it: a non-negative integer below 2^64. nanobind's
// own conversion would refuse -1 with "incompatible function arguments", naming nothing.
std::uint64_t unsigned_arg(nb::handle value, const char* name) {
  // PyNumber_Index returns a new reference, or null for anything without __index__, such as a
  // float or a string, which is then refused by name.
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    PyErr_Clear();
    throw ValueError(std::string("argument '") + name + "' must be an integer, got " +
                     nb::type_name(value.type()).c_str());
  }
  // nb::steal takes over that reference, so it is released on every exit, including the throws
  // below.
  nb::object owned = nb::steal(index);
  int overflow = 0;
  // The signed read catches negatives: values below LLONG_MIN give overflow < 0, and an ordinary
  // negative gives overflow 0 with v < 0.
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (overflow < 0 || (overflow == 0 && v < 0))
    throw ValueError(std::string("argument '") + name + "' must be non-negative, got " +
                     nb::str(owned).c_str());
  // Values above LLONG_MAX arrive here with overflow > 0. The unsigned read accepts up to 2^64 - 1
  // and sets an error beyond that, which is turned into a ValueError.
  const unsigned long long u = PyLong_AsUnsignedLongLong(index);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw ValueError(std::string("argument '") + name + "' must be below 2**64, got " + nb::str(owned).c_str());
  }
  return u;
}

nb::tuple counts_tuple(Counts&& c) {
  return nb::make_tuple(to_numpy(std::move(c.outcomes)), to_numpy(std::move(c.counts)));
}

}  // namespace

void bind_simulation(nb::module_& m) {
  nb::dict codes;
  // The codes are the GateKind values 0 .. COUNT-1, each keyed by its kind's name from kind_info.
  for (int k = 0; k < static_cast<int>(GateKind::COUNT); ++k)
    codes[nb::str(std::string(kind_info(static_cast<GateKind>(k)).name).c_str())] = k;
  m.attr("KIND_CODES") = codes;

  nb::class_<Program>(m, "Program", "A validated engine program (see tarnvale._lowering).")
      .def("__init__",
           [](Program* self, int n_qubits, In1<int32_t> kinds, In1<int32_t> n_controls, In1<int64_t> qubit_offsets,
              In1<int32_t> qubits, In1<int64_t> param_offsets, In1<double> params, In1<int64_t> matrix_offsets,
              In1<cplx> matrices) {
             const size_t m_ops = kinds.shape(0);
             // kinds, n_controls and matrix_offsets need one entry per op, while qubit_offsets and
             // param_offsets need one more; for 3 ops that means lengths 3 and 4. Only these
             // lengths are checked here, and the contents go to Program::from_arrays together with
             // the length of each flat array.
             if (n_controls.shape(0) != m_ops || qubit_offsets.shape(0) != m_ops + 1 ||
                 param_offsets.shape(0) != m_ops + 1 || matrix_offsets.shape(0) != m_ops)
               throw ValueError("program arrays disagree on the number of operations");
             new (self) Program(Program::from_arrays(n_qubits, kinds.data(), n_controls.data(), m_ops,
                                                     qubit_offsets.data(), qubits.data(), qubits.shape(0),
                                                     param_offsets.data(), params.data(), params.shape(0),
                                                     matrix_offsets.data(), matrices.data(), matrices.shape(0)));
           })
      .def_prop_ro("n_qubits", &Program::n_qubits)
      .def_prop_ro("n_ops", [](const Program& p) { return p.ops().size(); })
      .def_prop_ro("n_params", &Program::n_params);

  m.def(
      "simulate",
      [](const Program& p, std::optional<In1<cplx>> initial, std::optional<In1<double>> params) {
        const index_t dim = dim_of(p.n_qubits());
        // Without initial, simulate receives null and starts from |0…0⟩; with it, the length must
        // equal 2^n.
        if (initial && initial->shape(0) != dim)
          throw ValueError("initial state has " + std::to_string(initial->shape(0)) + " amplitudes, expected " +
                           std::to_string(dim));
        // A params array replaces the program's stored angles and must hold exactly n_params
        // values; null keeps the stored ones.
        if (params && params->shape(0) != p.n_params())
          throw ValueError("expected " + std::to_string(p.n_params()) + " parameters, got " +
                           std::to_string(params->shape(0)));
        AlignedBuffer<cplx> s;
        {
          nb::gil_scoped_release release;
          s = simulate(p, initial ? initial->data() : nullptr, params ? params->data() : nullptr);
        }
        return to_numpy(std::move(s), {static_cast<size_t>(dim)});
      },
      nb::arg("program"), nb::arg("initial") = nb::none(), nb::arg("params") = nb::none(),
      "State after the program, from |0…0⟩ or `initial`; `params` replaces the program's angles.");

  m.def(
      "simulate_param_batch",
      [](const Program& p, In2<double> sets) {
        // Each row of sets is one parameter set. check_param_sets requires the width to be
        // n_params, and the row count becomes the batch size.
        check_param_sets(p, sets.shape(1));
        const size_t b = sets.shape(0), dim = dim_of(p.n_qubits());
        AlignedBuffer<cplx> s;
        {
          nb::gil_scoped_release release;
          s = simulate_param_batch(p, sets.data(), b);
        }
        return to_numpy(std::move(s), {b, dim});
      },
      nb::arg("program"), nb::arg("param_sets"), "States for B parameter sets of one program, shape (B, 2^n).");

  m.def(
      "simulate_programs",
      [](const std::vector<const Program*>& programs) {
        // An empty list is refused here. The output width comes from the first program, and
        // simulate_programs raises if any other program has a different qubit count.
        if (programs.empty()) throw ValueError("no programs given");
        const size_t dim = dim_of(programs[0]->n_qubits());
        AlignedBuffer<cplx> s;
        {
          nb::gil_scoped_release release;
          s = simulate_programs(programs);
        }
        return to_numpy(std::move(s), {programs.size(), dim});
      },
      nb::arg("programs"), "States of several programs with one qubit count, shape (B, 2^n).");

  m.def(
      "unitary",
      [](const Program& p) {
        const size_t dim = dim_of(p.n_qubits());
        AlignedBuffer<cplx> u;
        {
          nb::gil_scoped_release release;
          // unitary raises MemoryLimitError above 20 qubits, and the module's translator turns it
          // into MemoryError.
          u = unitary(p);
        }
        // Stored column by column: a Fortran-ordered view, no copy.
        return to_numpy(std::move(u), {dim, dim}, {1, static_cast<int64_t>(dim)});
      },
      nb::arg("program"), "The program's 2^n × 2^n unitary.");

  // probabilities, marginal and expval_z follow one pattern: validate the state and get n through
  // state_ptr, compute a vector with the GIL released, and return it as a 1-D array.
  m.def("probabilities", [](In1<cplx> s) {
    int n;
    const cplx* d = state_ptr(s, n);
    std::vector<double> out;
    { nb::gil_scoped_release release; out = probabilities(d, n); }
    return to_numpy(std::move(out));
  }, nb::arg("state"));
  m.def(
      "marginal",
      [](In1<cplx> s, const std::vector<int>& qubits) {
        int n;
        const cplx* d = state_ptr(s, n);
        std::vector<double> out;
        {
          nb::gil_scoped_release release;
          out = marginal(d, n, qubits);
        }
        return to_numpy(std::move(out));
      },
      nb::arg("state"), nb::arg("qubits"));
  m.def("expval_z", [](In1<cplx> s) {
    int n;
    const cplx* d = state_ptr(s, n);
    std::vector<double> out;
    {
      nb::gil_scoped_release release;
      out = expval_z(d, n);
    }
    return to_numpy(std::move(out));
  }, nb::arg("state"));
  m.def(
      "sample",
      [](In1<cplx> s, nb::handle shots_arg, nb::handle seed_arg) {
        int n;
        const cplx* d = state_ptr(s, n);
        // Both integers are converted before the release because unsigned_arg uses the Python C
        // API; each may be any value from 0 to 2^64 - 1.
        const std::uint64_t shots = unsigned_arg(shots_arg, "shots"), seed = unsigned_arg(seed_arg, "seed");
        Counts c;
        {
          nb::gil_scoped_release release;
          c = sample(d, n, shots, seed);
        }
        return counts_tuple(std::move(c));
      },
      nb::arg("state"), nb::arg("shots"), nb::arg("seed"),
      "(outcomes, counts): outcome indices ascending, bit n-1-q of an outcome is qubit q.");
  // check_shots validates a shot count ahead of time, with the same conversion and errors that
  // sample uses.
  m.def(
      "check_shots", [](nb::handle shots_arg) { check_shots(unsigned_arg(shots_arg, "shots")); }, nb::arg("shots"),
      "Raises unless `shots` draws can be made: an integer below 2**64 that memory can hold.");
  m.def(
      "sample_probabilities",
      [](In1<double> p, nb::handle shots_arg, nb::handle seed_arg) {
        // Here the length of the probability array gives the number of outcomes directly; it need
        // not be a power of two.
        const std::uint64_t shots = unsigned_arg(shots_arg, "shots"), seed = unsigned_arg(seed_arg, "seed");
        Counts c;
        {
          nb::gil_scoped_release release;
          c = sample_probabilities(p.data(), p.shape(0), shots, seed);
        }
        return counts_tuple(std::move(c));
      },
      nb::arg("probabilities"), nb::arg("shots"), nb::arg("seed"));
}

}  // namespace tarnvale::py
