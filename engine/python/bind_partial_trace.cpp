/*
 * Exposes partial_trace to Python: it checks that rho is a square 2^n × 2^n matrix, traces out the
 * qubits not in keep with the GIL released, and returns the reduced matrix as a numpy array that
 * owns the engine's buffer.
 */
#include "bindings.hpp"
#include "tarnvale/partial_trace.hpp"

namespace tarnvale::py {

void bind_partial_trace(nb::module_& m) {
  m.def(
      "partial_trace",
      [](In2<cplx> rho, const std::vector<int>& keep) {
        const size_t dim = rho.shape(0);
        int n = 0;
        while ((size_t(1) << n) < dim && n < 40) ++n;
        // n is the smallest exponent with 2^n >= dim, capped at 40. A dim of 6 stops at n = 3, and
        // 8 != 6 refuses it, as it refuses any dim above 2^40.
        if (rho.shape(1) != dim || (size_t(1) << n) != dim)
          throw ValueError("a density matrix must be 2^n x 2^n, got " + std::to_string(rho.shape(0)) + "x" +
                           std::to_string(rho.shape(1)));
        AlignedBuffer<cplx> out;
        {
          nb::gil_scoped_release release;
          out = partial_trace(rho.data(), n, keep);
        }
        // The reduced size follows from keep's length alone: keeping 2 qubits gives a 4 × 4
        // result.
        const size_t sub = size_t(1) << keep.size();
        return to_numpy(std::move(out), {sub, sub});
      },
      nb::arg("rho"), nb::arg("keep"),
      "Reduced density matrix of the kept qubits (engine order: qubit q is bit n-1-q; the first kept "
      "qubit is the most significant bit of the reduced index).");
}

}  // namespace tarnvale::py
