/*
 * Exposes pauli_coefficients: it validates a batch of flattened 2^n × 2^n matrices, fills 4^n
 * traces per matrix with the GIL released, and returns them as a (rows, 4^n) numpy array.
 */
#include "bindings.hpp"
#include "tarnvale/pauli_coefficients.hpp"

namespace tarnvale::py {

void bind_pauli_coefficients(nb::module_& m) {
  m.def(
      "pauli_coefficients",
      [](In2<cplx> matrices, int n_qubits) {
        if (n_qubits < 0 || n_qubits > 12)
          throw ValueError("Pauli coefficients need 0 to 12 qubits, got " + std::to_string(n_qubits));
        // For n = 2, dim is 4 and there are 16 strings, so each input row must hold 16 entries and
        // each output row gets 16 coefficients.
        const size_t dim = dim_of(n_qubits), strings = size_t(1) << (2 * n_qubits), batch = matrices.shape(0);
        if (matrices.shape(1) != dim * dim)
          throw ValueError("each row must hold a " + std::to_string(dim) + "x" + std::to_string(dim) +
                           " matrix, got " + std::to_string(matrices.shape(1)) + " entries");
        // At least one element is allocated, so an empty batch still gets a buffer; the returned
        // shape is then (0, 4^n).
        AlignedBuffer<cplx> out(std::max<size_t>(batch * strings, 1), "Pauli coefficients");
        {
          nb::gil_scoped_release release;
          pauli_coefficients(matrices.data(), batch, n_qubits, out.data());
        }
        return to_numpy(std::move(out), {batch, strings});
      },
      nb::arg("matrices"), nb::arg("n_qubits"),
      "Tr(P_k M) for each row M (a flattened 2^n × 2^n matrix) and every string k = Σ k_j 4^(n−1−j), "
      "k_j in I, X, Y, Z for qubit j: shape (rows, 4^n).");
}

}  // namespace tarnvale::py
