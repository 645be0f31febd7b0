/*
 * Binds the pairwise commutator norms and single-op matrices for Python. Each result is computed
 * as an engine vector, copied into an aligned buffer and returned as a square 2-D numpy array.
 */
#include "bindings.hpp"
#include "tarnvale/commutator.hpp"

namespace tarnvale::py {

void bind_commutator(nb::module_& m) {
  m.def(
      "commutator_norms",
      [](const Program& p) {
        std::vector<double> norms;
        {
          nb::gil_scoped_release release;
          norms = commutator_norms(p);
        }
        // The norms arrive flat and row-major, one per ordered pair: 3 ops give 9 values, shaped
        // here as 3 × 3.
        const size_t ops = p.ops().size();
        AlignedBuffer<double> out(ops * ops, "commutator norms");
        std::copy(norms.begin(), norms.end(), out.data());
        return to_numpy(std::move(out), {ops, ops});
      },
      nb::arg("program"),
      "m × m Frobenius norms of the commutators of every pair of the program's ops on the full register.");
  m.def(
      "op_matrix",
      [](const Program& p, size_t j) {
        // The index is checked here because both op_matrix and ops()[j] below use it directly.
        if (j >= p.ops().size()) throw ValueError("op index " + std::to_string(j) + " out of range");
        std::vector<cplx> mat = op_matrix(p, j);
        // An op's n_qubits counts its extra controls too, so a 2-qubit gate with one control gives
        // an 8 × 8 matrix.
        const size_t d = size_t(1) << p.ops()[j].n_qubits;
        AlignedBuffer<cplx> out(mat.size(), "op matrix");
        std::copy(mat.begin(), mat.end(), out.data());
        return to_numpy(std::move(out), {d, d});
      },
      nb::arg("program"), nb::arg("op"),
      "An op's matrix over its own qubits, extra controls first (the first listed the most significant).");
}

}  // namespace tarnvale::py
