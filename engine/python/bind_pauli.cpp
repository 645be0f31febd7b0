/*
 * Binds the Pauli-sum routines. Each entry builds a PauliSum from label strings and a coefficient
 * array through make_pauli_sum while the GIL is held. It then evaluates the sum against a state,
 * as a dense matrix or in CSR form, with the GIL released. pauli_product is bound straight to the
 * engine function.
 */
#include <nanobind/stl/complex.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string_view.h>

#include "bindings.hpp"
#include "tarnvale/pauli.hpp"

namespace tarnvale::py {

void bind_pauli(nb::module_& m) {
  m.def(
      "pauli_expectation",
      [](In1<cplx> state, const std::vector<std::string>& strings, In1<cplx> coeffs) {
        // The qubit count comes from the state's length, which must be 2^n with n >= 1, and the
        // sum is then built for that n.
        const int n = qubits_of_size(state.shape(0));
        const PauliSum sum = make_pauli_sum(n, strings, coeffs.data(), coeffs.shape(0));
        // The release lasts to the end of the lambda, so only the expectation itself runs without
        // the GIL; the sum and the array views were built while it was held.
        nb::gil_scoped_release release;
        return expectation(state.data(), sum);
      },
      nb::arg("state"), nb::arg("strings"), nb::arg("coeffs"),
      "⟨ψ|Σ c_k P_k|ψ⟩. Character i of a string acts on qubit i (Qiskit labels are reversed).");

  m.def(
      "pauli_matrix",
      [](int n, const std::vector<std::string>& strings, In1<cplx> coeffs) {
        const PauliSum sum = make_pauli_sum(n, strings, coeffs.data(), coeffs.shape(0));
        AlignedBuffer<cplx> out;
        {
          nb::gil_scoped_release release;
          out = to_dense(sum);
        }
        // The shape comes from the n_qubits argument and matches the 2^n × 2^n buffer that
        // to_dense fills.
        const size_t dim = dim_of(n);
        return to_numpy(std::move(out), {dim, dim});
      },
      nb::arg("n_qubits"), nb::arg("strings"), nb::arg("coeffs"), "Dense 2^n × 2^n matrix of Σ c_k P_k; character i of a string acts on qubit i (bit n-1-i of the index).");

  m.def(
      "pauli_sparse",
      [](int n, const std::vector<std::string>& strings, In1<cplx> coeffs) {
        const PauliSum sum = make_pauli_sum(n, strings, coeffs.data(), coeffs.shape(0));
        CsrMatrix csr;
        {
          nb::gil_scoped_release release;
          csr = to_csr(sum);
        }
        // Each CSR vector is moved into its numpy array, so the three arrays of the tuple take
        // over the engine's storage.
        return nb::make_tuple(to_numpy(std::move(csr.data)), to_numpy(std::move(csr.indices)),
                              to_numpy(std::move(csr.indptr)));
      },
      nb::arg("n_qubits"), nb::arg("strings"), nb::arg("coeffs"),
      "(data, indices, indptr) of Σ c_k P_k in CSR form, characters ordered as in pauli_matrix; columns "
      "ascend within a row, coinciding terms are added and exact zeros left out.");

  m.def("pauli_product", &pauli_product, nb::arg("a"), nb::arg("b"),
        "(phase, string) with a·b = phase · string.");
}

}  // namespace tarnvale::py
