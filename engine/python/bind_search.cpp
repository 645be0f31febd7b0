#include <nanobind/stl/optional.h>
#include <nanobind/stl/string_view.h>

#include "bindings.hpp"
#include "tarnvale/search.hpp"

namespace tarnvale::py {

void bind_search(nb::module_& m) {
  nb::class_<VectorIndex>(m, "VectorIndex",
                          "Exact float32 vector index with string ids. Rows keep their first insertion position; "
                          "results are best first, ties in insertion order.")
      .def("__init__",
           [](VectorIndex* self, int64_t dimension, std::string_view metric) {
             if (dimension < 1) throw ValueError("an index needs a dimension of at least 1");
             new (self) VectorIndex(static_cast<size_t>(dimension), metric_from_name(metric));
           },
           nb::arg("dimension"), nb::arg("metric") = "cosine")
      .def_prop_ro("dimension", &VectorIndex::dimension)
      .def_prop_ro("metric", [](const VectorIndex& ix) { return std::string(metric_name(ix.metric())); })
      .def("count", &VectorIndex::count, "Rows stored.")
      .def(
          "upsert",
          [](VectorIndex& ix, const std::string& id, In1<float> vector) {
            nb::gil_scoped_release release;
            ix.upsert(id, std::span<const float>(vector.data(), vector.shape(0)));
          },
          nb::arg("id"), nb::arg("vector"), "Inserts or replaces one row; a replaced row keeps its position.")
      .def(
          "upsert",
          [](VectorIndex& ix, const std::vector<std::string>& ids, In2<float> vectors) {
            nb::gil_scoped_release release;
            ix.upsert(ids, vectors.data(), vectors.shape(0), vectors.shape(1));
          },
          nb::arg("ids"), nb::arg("vectors"), "Rows of a (B, d) float32 array under B ids.")
      .def(
          "delete",
          [](VectorIndex& ix, const std::string& id) {
            nb::gil_scoped_release release;
            return ix.remove(id);
          },
          nb::arg("id"), "Removes a row; False when the id is unknown.")
      .def(
          "fetch",
          [](const VectorIndex& ix, const std::string& id) -> nb::object {
            std::optional<std::vector<float>> row = ix.fetch(id);
            if (!row) return nb::none();
            return nb::cast(to_numpy(std::move(*row)));
          },
          nb::arg("id"), "The stored row as float32, or None.")
      .def(
          "query",
          [](const VectorIndex& ix, In1<float> vector, int64_t top_k) {
            if (top_k < 0) throw ValueError("top_k must be non-negative, got " + std::to_string(top_k));
            SearchHits hits;
            {
              nb::gil_scoped_release release;
              hits = ix.query(std::span<const float>(vector.data(), vector.shape(0)), static_cast<size_t>(top_k));
            }
            return nb::make_tuple(nb::cast(hits.ids), to_numpy(std::move(hits.scores)));
          },
          nb::arg("vector"), nb::arg("top_k"),
          "(ids, scores): similarities descending for cosine and dot, distances ascending for euclidean.");
}

}  // namespace tarnvale::py
