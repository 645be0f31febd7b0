/*
 * Binds VectorIndex to Python and converts every argument while the GIL is held. id_of turns ids
 * into UTF-8 strings, top_k_of turns top_k into a size_t, and arrays are viewed as spans of float.
 * Calls that touch only C++ data then run with the GIL released. Results go back as numpy arrays,
 * as Python lists of str, or as None. fetch keeps the GIL for its whole call.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/string_view.h>

#include "bindings.hpp"
#include "tarnvale/search.hpp"

#include <limits>

namespace tarnvale::py {

namespace {

// An id as UTF-8. A str holding a lone surrogate has no UTF-8 form: refused by name rather
// than left to fail every overload.
std::string id_of(nb::handle id) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(id.ptr(), &size);
  // PyUnicode_AsUTF8AndSize returns null with a Python exception set; that exception is cleared so
  // the ValueError raised here is the one Python sees.
  if (!utf8) {
    PyErr_Clear();
    throw ValueError("id " + std::string(nb::repr(id).c_str()) + " is not valid UTF-8 text (it holds a lone surrogate)");
  }
  // Passing the explicit size keeps any embedded NUL characters inside the id.
  return std::string(utf8, static_cast<std::size_t>(size));
}

// All ids are converted before any index call, so one bad id raises before a batch upsert begins.
std::vector<std::string> ids_of(const std::vector<nb::str>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const nb::str& id : ids) out.push_back(id_of(id));
  return out;
}

// top_k as a count: any Python integer (numpy's too); one beyond the index asks for every row.
std::size_t top_k_of(nb::handle value) {
  // PyNumber_Index accepts any object with __index__, so numpy integers pass, while floats and
  // None are refused with a type error.
  PyObject* integer = PyNumber_Index(value.ptr());
  if (!integer) {
    PyErr_Clear();
    throw nb::type_error(("top_k must be an integer, got " + std::string(nb::inst_name(value).c_str())).c_str());
  }
  int overflow = 0;
  const long long k = PyLong_AsLongLongAndOverflow(integer, &overflow);
  Py_DECREF(integer);
  // overflow is -1 below LLONG_MIN and +1 above LLONG_MAX. Negatives of either size are refused
  // here.
  if (overflow < 0 || (overflow == 0 && k < 0))
    throw ValueError("top_k must be non-negative, got " + std::string(nb::repr(value).c_str()));
  // A positive value too large for long long becomes SIZE_MAX, which asks for every row.
  return overflow > 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(k);
}

}  // namespace

void bind_search(nb::module_& m) {
  nb::class_<VectorIndex>(m, "VectorIndex",
                          "Exact float32 vector index with string ids. Rows keep their first insertion position; "
                          "results are best first, ties in insertion order.")
      .def("__init__",
           [](VectorIndex* self, int64_t dimension, std::string_view metric) {
             // The dimension is taken as int64 and checked before the cast, so a negative value is
             // refused instead of wrapping to a huge size_t.
             if (dimension < 1) throw ValueError("an index needs a dimension of at least 1");
             new (self) VectorIndex(static_cast<size_t>(dimension), metric_from_name(metric));
           },
           nb::arg("dimension"), nb::arg("metric") = "cosine")
      .def_prop_ro("dimension", &VectorIndex::dimension)
      .def_prop_ro("metric", [](const VectorIndex& ix) { return std::string(metric_name(ix.metric())); })
      .def("count", &VectorIndex::count, "Rows stored.")
      .def(
          "upsert",
          [](VectorIndex& ix, const nb::str& id, In1<float> vector) {
            // The key is built before the release because id_of uses the Python C API, which needs
            // the GIL.
            const std::string key = id_of(id);
            nb::gil_scoped_release release;
            ix.upsert(key, std::span<const float>(vector.data(), vector.shape(0)));
          },
          nb::arg("id"), nb::arg("vector"), "Inserts or replaces one row; a replaced row keeps its position.")
      .def(
          "upsert",
          [](VectorIndex& ix, const std::vector<nb::str>& ids, In2<float> vectors) {
            // All keys are converted under the GIL; the row count and width passed on come from
            // the array's shape.
            const std::vector<std::string> keys = ids_of(ids);
            nb::gil_scoped_release release;
            ix.upsert(keys, vectors.data(), vectors.shape(0), vectors.shape(1));
          },
          nb::arg("ids"), nb::arg("vectors"), "Rows of a (B, d) float32 array under B ids.")
      .def(
          "delete",
          [](VectorIndex& ix, const nb::str& id) {
            const std::string key = id_of(id);
            nb::gil_scoped_release release;
            return ix.remove(key);
          },
          nb::arg("id"), "Removes a row; False when the id is unknown.")
      .def(
          "fetch",
          [](const VectorIndex& ix, const nb::str& id) -> nb::object {
            // A missing id returns None rather than raising.
            std::optional<std::vector<float>> row = ix.fetch(id_of(id));
            if (!row) return nb::none();
            return nb::cast(to_numpy(std::move(*row)));
          },
          nb::arg("id"), "The stored row as float32, or None.")
      .def(
          "query",
          [](const VectorIndex& ix, In1<float> vector, nb::handle top_k) {
            // top_k accepts None at the binding level, but top_k_of then refuses it through
            // PyNumber_Index with a type error.
            const std::size_t k = top_k_of(top_k);
            SearchHits hits;
            {
              nb::gil_scoped_release release;
              hits = ix.query(std::span<const float>(vector.data(), vector.shape(0)), k);
            }
            // ids go back as a Python list of str; the scores become a numpy array that takes over
            // the vector's storage.
            return nb::make_tuple(nb::cast(hits.ids), to_numpy(std::move(hits.scores)));
          },
          nb::arg("vector"), nb::arg("top_k").none(),
          "(ids, scores): similarities descending for cosine and dot, distances ascending for euclidean.");
}

}  // namespace tarnvale::py
