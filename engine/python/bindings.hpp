// Glue between the engine and Python: array conversions shared by the binding files.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <vector>

#include "tarnvale/common.hpp"
#include "tarnvale/program.hpp"

namespace tarnvale::py {

namespace nb = nanobind;

template <class T>
using In1 = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <class T>
using In2 = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
template <class T>
using Out = nb::ndarray<nb::numpy, T>;

// Hands a buffer to numpy without copying.
template <class T>
Out<T> to_numpy(AlignedBuffer<T>&& buf, std::initializer_list<size_t> shape, std::initializer_list<int64_t> strides = {}) {
  T* ptr = buf.release();
  nb::capsule owner(ptr, [](void* p) noexcept { std::free(p); });
  return Out<T>(ptr, shape, owner, strides);
}

template <class T>
Out<T> to_numpy(std::vector<T>&& v, std::initializer_list<size_t> shape) {
  auto* heap = new std::vector<T>(std::move(v));
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return Out<T>(heap->data(), shape, owner);
}

template <class T>
Out<T> to_numpy(std::vector<T>&& v) {
  const size_t size = v.size();
  return to_numpy(std::move(v), {size});
}

// Parameter sets of a batch must each hold the program's n_params angles.
inline void check_param_sets(const Program& p, size_t width) {
  if (width != p.n_params())
    throw ValueError("each parameter set needs " + std::to_string(p.n_params()) + " values, got " +
                     std::to_string(width));
}

// Qubit count of a state of `size` amplitudes; rejects sizes that are not 2^n, n >= 1.
int qubits_of_size(size_t size);

void bind_simulation(nb::module_& m);
void bind_pauli(nb::module_& m);
void bind_search(nb::module_& m);
void bind_state_batch(nb::module_& m);
void bind_commutator(nb::module_& m);
void bind_batch_sampling(nb::module_& m);
void bind_pauli_coefficients(nb::module_& m);
void bind_partial_trace(nb::module_& m);
void bind_fermion_map(nb::module_& m);

}  // namespace tarnvale::py
