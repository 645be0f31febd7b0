/*
 * Carries fermionic and Pauli operators between Python and the engine's symbolic routines. It
 * binds the Jordan–Wigner map and the Pauli-sum fold, product and merge. A fermionic terms dict is
 * read straight from Python objects into flat offset, mode, action and coefficient arrays. Pauli
 * tables arrive as (x, z, coeffs) arrays and leave either as capsule-owned arrays or as a
 * canonical qubit terms dict. Each binding reads and checks its input under the GIL, releases the
 * GIL only for the engine call, and builds Python objects after taking it back.
 */
#include <nanobind/stl/tuple.h>

#include <bit>
#include <unordered_map>

#include "bindings.hpp"
#include "tarnvale/fermion_map.hpp"

namespace tarnvale::py {

namespace {

// (x, z, coeffs): masks as (N, words) uint64 arrays, coefficients in letter form.
nb::tuple table_tuple(PauliTable&& t) {
  // Each mask vector is moved to the heap and owned by a capsule whose deleter frees it, so the
  // returned arrays view the engine's storage and keep it alive; n strings of w words give (n, w)
  // arrays.
  const size_t n = t.size(), w = t.words;
  auto x = new std::vector<std::uint64_t>(std::move(t.x));
  auto z = new std::vector<std::uint64_t>(std::move(t.z));
  nb::capsule ox(x, [](void* p) noexcept { delete static_cast<std::vector<std::uint64_t>*>(p); });
  nb::capsule oz(z, [](void* p) noexcept { delete static_cast<std::vector<std::uint64_t>*>(p); });
  return nb::make_tuple(Out<std::uint64_t>(x->data(), {n, w}, ox), Out<std::uint64_t>(z->data(), {n, w}, oz),
                        to_numpy(std::move(t.coeffs)));
}

// Needs equal row counts across x, z and coeffs, equal word counts in x and z, and at least one
// word per row. The rows are then copied into a table with that word count.
PauliTable table_of(In2<std::uint64_t> x, In2<std::uint64_t> z, In1<cplx> c) {
  if (x.shape(0) != c.shape(0) || z.shape(0) != c.shape(0) || x.shape(1) != z.shape(1) || x.shape(1) < 1)
    throw ValueError("x and z masks must be (N, words) arrays with one coefficient per row");
  PauliTable t;
  t.words = x.shape(1);
  t.x.assign(x.data(), x.data() + x.shape(0) * x.shape(1));
  t.z.assign(z.data(), z.data() + z.shape(0) * z.shape(1));
  t.coeffs.assign(c.data(), c.data() + c.shape(0));
  return t;
}

// Python objects to and from the flat form: a FermionOperator's terms dict in, a canonical
// QubitOperator terms dict out. Reading here spares a Python-level pass over every factor.

[[noreturn]] void raise_python() { throw nb::python_error(); }

// Exact ints take the fast path. Floats, and objects without __index__, raise TypeError, so 2.0 is
// refused while True or a numpy integer passes through __index__. A result of -1 with a Python
// error set means overflow or a failed conversion, and that error is rethrown.
std::int64_t mode_of(PyObject* m) {
  if (PyLong_CheckExact(m)) {
    const long long v = PyLong_AsLongLong(m);
    if (v == -1 && PyErr_Occurred()) raise_python();
    return v;
  }
  if (PyFloat_Check(m) || !PyIndex_Check(m)) {
    throw nb::type_error(("mode " + std::string(nb::repr(nb::handle(m)).c_str()) + " is not an integer").c_str());
  }
  const long long v = PyLong_AsLongLong(nb::steal(PyNumber_Index(m)).ptr());
  if (v == -1 && PyErr_Occurred()) raise_python();
  return v;
}

// Every refusal ends as ValueError. An int other than 0 or 1 falls through to the float test and
// fails it, and a non-numeric object fails the float conversion. So 1, 1.0 and True all mean
// creation.
std::int64_t action_of(PyObject* a) {
  if (PyLong_CheckExact(a)) {
    const long v = PyLong_AsLong(a);
    if (v == 0 || v == 1) return v;
    PyErr_Clear();
  }
  const double v = PyFloat_AsDouble(a);
  // The conversion's error is cleared so that the ValueError below is the one raised.
  if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
  else if (v == 0.0 || v == 1.0) return static_cast<std::int64_t>(v);
  throw ValueError("action " + std::string(nb::repr(nb::handle(a)).c_str()) +
                   " is neither 1 (creation) nor 0 (annihilation)");
}

// offsets starts at 0, so term t's factors are modes and actions in [offsets[t], offsets[t+1]),
// with coeffs[t] as its weight: the layout jordan_wigner reads.
struct FermionArrays {
  std::vector<std::int64_t> offsets{0}, modes, actions;
  std::vector<cplx> coeffs;
};

// Walks the dict in its own order, adding a term's factors, then its end offset and coefficient. A
// key of () adds a term with no factors. Keys and factors may be any sequence, lists included, and
// a non-sequence raises the Python error carrying the given message.
FermionArrays read_fermion_terms(nb::dict terms) {
  FermionArrays f;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(terms.ptr(), &pos, &key, &value)) {
    nb::object factors = nb::steal(PySequence_Fast(key, "a term key must be a sequence of factors"));
    if (!factors.is_valid()) raise_python();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(factors.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* factor = PySequence_Fast_GET_ITEM(factors.ptr(), i);
      nb::object pair = nb::steal(PySequence_Fast(factor, "a factor must be a (mode, action) pair"));
      if (!pair.is_valid()) raise_python();
      if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2)
        throw ValueError("every factor of a fermionic key must be a (mode, action) pair");
      const std::int64_t mode = mode_of(PySequence_Fast_GET_ITEM(pair.ptr(), 0));
      // Negative modes are refused while reading, before the GIL is released.
      if (mode < 0) throw ValueError("mode " + std::to_string(mode) + " is negative");
      f.modes.push_back(mode);
      f.actions.push_back(action_of(PySequence_Fast_GET_ITEM(pair.ptr(), 1)));
    }
    f.offsets.push_back(static_cast<std::int64_t>(f.modes.size()));
    // Ints, floats and complex values are all accepted. A real part of -1.0 with an error set is
    // how this call signals failure.
    const Py_complex c = PyComplex_AsCComplex(value);
    if (c.real == -1.0 && PyErr_Occurred()) raise_python();
    f.coeffs.emplace_back(c.real, c.imag);
  }
  return f;
}

// Keys with factors in ascending qubit order and no "I"; the identity is ().
nb::dict qubit_terms(const PauliTable& t) {
  // Indexed by code = x bit + 2·z bit, so 1 is X, 2 is Z and 3 is Y. Code 0 never occurs, because
  // only set bits of x | z are visited.
  nb::object names[4] = {nb::none(), nb::str("X"), nb::str("Z"), nb::str("Y")};
  nb::dict out;
  std::vector<std::pair<std::int64_t, int>> factors;
  std::unordered_map<std::int64_t, nb::object> cache;
  for (std::size_t i = 0; i < t.size(); ++i) {
    factors.clear();
    for (std::size_t w = 0; w < t.words; ++w) {
      const std::uint64_t xw = t.x[i * t.words + w], zw = t.z[i * t.words + w];
      // Words in order and bits lowest first give ascending qubits: bit 3 of word 1 is qubit 67.
      for (std::uint64_t bits = xw | zw; bits; bits &= bits - 1) {
        const int b = std::countr_zero(bits);
        const int code = static_cast<int>((xw >> b) & 1) + 2 * static_cast<int>((zw >> b) & 1);
        factors.emplace_back(static_cast<std::int64_t>(w * 64 + b), code);
      }
    }
    nb::object key = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(factors.size())));
    for (std::size_t k = 0; k < factors.size(); ++k) {
      // Factors repeat across keys: one (qubit, letter) tuple each, shared.
      nb::object& cached = cache[factors[k].first * 4 + factors[k].second];
      if (!cached.is_valid()) {
        PyObject* pair = PyTuple_New(2);
        PyTuple_SET_ITEM(pair, 0, PyLong_FromLongLong(factors[k].first));
        PyObject* letter = names[factors[k].second].ptr();
        Py_INCREF(letter);
        PyTuple_SET_ITEM(pair, 1, letter);
        cached = nb::steal(pair);
      }
      PyObject* pair = cached.ptr();
      Py_INCREF(pair);
      PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(k), pair);
    }
    PyObject_GC_UnTrack(key.ptr());  // holds only (int, str) tuples: nothing for the collector to visit
    nb::object value = nb::steal(PyComplex_FromDoubles(t.coeffs[i].real(), t.coeffs[i].imag()));
    // Setting a key that is already present replaces its value, so a string repeated in an
    // unmerged table keeps only its last coefficient.
    if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) raise_python();
  }
  return out;
}

// Enforces the layout fold_pauli_terms reads: n_coeffs + 1 offsets, starting at 0, never
// decreasing and ending at the factor count, so every term's range lies inside the arrays. For
// example, [0, 2, 2, 5] describes terms of 2, 0 and 3 factors.
void check_offsets(const In1<int64_t>& offsets, size_t n_factors, size_t n_coeffs) {
  if (offsets.shape(0) != n_coeffs + 1) throw ValueError("term offsets need one entry per term plus one");
  const int64_t* o = offsets.data();
  if (o[0] != 0) throw ValueError("term offsets must start at 0");
  for (size_t t = 0; t < n_coeffs; ++t)
    if (o[t + 1] < o[t]) throw ValueError("term offsets must not decrease");
  if (static_cast<size_t>(o[n_coeffs]) != n_factors) throw ValueError("term offsets must end at the factor count");
}

}  // namespace

void bind_fermion_map(nb::module_& m) {
  m.def(
      "jordan_wigner_terms",
      [](nb::dict terms, double threshold) {
        // Reading needs the GIL, since it calls into Python objects; the released section then
        // touches only these C++ arrays.
        const FermionArrays f = read_fermion_terms(terms);
        PauliTable t;
        {
          nb::gil_scoped_release release;
          t = jordan_wigner(f.offsets.data(), f.coeffs.size(), f.modes.data(), f.actions.data(), f.coeffs.data(),
                            threshold);
        }
        // Building the dict creates Python objects, so it runs only after the GIL is back.
        return qubit_terms(t);
      },
      nb::arg("terms"), nb::arg("threshold") = 1e-12,
      "The Jordan–Wigner image of a fermionic terms dict {((mode, action), ...): c} as a canonical qubit terms "
      "dict {((qubit, letter), ...): complex}: factors ascending, no identity factors, strings in order of first "
      "appearance, |c| <= threshold dropped. TypeError for a mode that is not an integer, ValueError for a "
      "negative mode, an action other than 0 or 1, or a factor that is not a pair.");
  m.def("pauli_terms", [](In2<std::uint64_t> x, In2<std::uint64_t> z, In1<cplx> c) { return qubit_terms(table_of(x, z, c)); },
        nb::arg("x"), nb::arg("z"), nb::arg("coeffs"), "A table (x, z, coeffs) as a canonical qubit terms dict.");
  // The default threshold of -1 skips merging, so row t of the result is term t. Any threshold of
  // 0 or more merges coinciding strings and may drop rows.
  m.def(
      "pauli_fold",
      [](In1<int64_t> offsets, In1<int64_t> qubits, In1<std::uint8_t> letters, In1<cplx> coeffs, double threshold) {
        if (qubits.shape(0) != letters.shape(0)) throw ValueError("one letter per qubit is needed");
        check_offsets(offsets, qubits.shape(0), coeffs.shape(0));
        PauliTable t;
        {
          nb::gil_scoped_release release;
          t = fold_pauli_terms(offsets.data(), coeffs.shape(0), qubits.data(), letters.data(), coeffs.data(),
                               threshold);
        }
        return table_tuple(std::move(t));
      },
      nb::arg("term_offsets"), nb::arg("qubits"), nb::arg("letters"), nb::arg("coeffs"), nb::arg("threshold") = -1.0,
      "Each term's factors (letters 0..3 = I, X, Y, Z) multiplied in order: (x, z, coeffs), one row per term, or "
      "merged when threshold >= 0.");
  m.def(
      "pauli_sum_product",
      [](In2<std::uint64_t> xa, In2<std::uint64_t> za, In1<cplx> ca, In2<std::uint64_t> xb, In2<std::uint64_t> zb,
         In1<cplx> cb, double threshold) {
        // Both tables are copied out of the numpy arrays before the engine call.
        const PauliTable a = table_of(xa, za, ca), b = table_of(xb, zb, cb);
        PauliTable t;
        {
          nb::gil_scoped_release release;
          t = multiply_pauli_sums(a, b, threshold);
        }
        return table_tuple(std::move(t));
      },
      nb::arg("xa"), nb::arg("za"), nb::arg("ca"), nb::arg("xb"), nb::arg("zb"), nb::arg("cb"),
      nb::arg("threshold") = 1e-12, "The merged product A·B of two Pauli sums given as (x, z, coeffs).");
  m.def(
      "pauli_merge",
      [](In2<std::uint64_t> x, In2<std::uint64_t> z, In1<cplx> c, double threshold) {
        const PauliTable in = table_of(x, z, c);
        PauliTable t;
        {
          nb::gil_scoped_release release;
          t = merge_pauli(in, threshold);
        }
        return table_tuple(std::move(t));
      },
      nb::arg("x"), nb::arg("z"), nb::arg("coeffs"), nb::arg("threshold") = 1e-12,
      "Coinciding strings added, in order of first appearance; |c| <= threshold dropped.");
}

}  // namespace tarnvale::py
