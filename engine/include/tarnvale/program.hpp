// A circuit as the engine runs it: a qubit count and a flat list of operations.
//
// Python crosses programs as arrays (one call per program, never per gate):
//   kinds[m]            GateKind codes
//   n_controls[m]       extra controls of each op
//   qubit_offsets[m+1]  op j's qubits are qubits[qubit_offsets[j] : qubit_offsets[j+1]],
//                       its extra controls first, then the gate's own qubits
//   param_offsets[m+1]  op j's angles are params[param_offsets[j] : param_offsets[j+1]]
//   matrix_offsets[m]   for MATRIX ops, where its 4^k entries start in `matrices`; else -1
#pragma once

#include <cstdint>
#include <vector>

#include "tarnvale/gates.hpp"

namespace tarnvale {

struct Op {
  GateKind kind;
  int n_controls;
  std::uint32_t qubit_offset;
  std::uint32_t n_qubits;
  std::uint32_t param_offset;
  std::uint32_t n_params;
  std::int64_t matrix_offset;
  int arity() const { return static_cast<int>(n_qubits) - n_controls; }
};

class Program {
 public:
  Program(int n_qubits, std::vector<Op> ops, std::vector<int> qubits, std::vector<double> params,
          std::vector<cplx> matrices);

  // Builds from the flat array form (offset arrays hold n_ops + 1 entries, each array its
  // stated length); validates every offset and every op, ValueError on the first fault.
  static Program from_arrays(int n_qubits, const std::int32_t* kinds, const std::int32_t* n_controls,
                             std::size_t n_ops, const std::int64_t* qubit_offsets, const std::int32_t* qubits,
                             std::size_t n_qubit_entries, const std::int64_t* param_offsets, const double* params,
                             std::size_t n_param_entries, const std::int64_t* matrix_offsets, const cplx* matrices,
                             std::size_t n_matrix);

  int n_qubits() const { return n_qubits_; }
  const std::vector<Op>& ops() const { return ops_; }
  const std::vector<int>& qubits() const { return qubits_; }
  const std::vector<double>& params() const { return params_; }
  const std::vector<cplx>& matrices() const { return matrices_; }
  std::size_t n_params() const { return params_.size(); }

  // Builder for C++ callers and tests.
  Program& add(GateKind kind, std::vector<int> targets, std::vector<double> params = {},
               std::vector<int> controls = {}, std::vector<cplx> matrix = {});
  explicit Program(int n_qubits);

 private:
  void validate_op(const Op& op) const;

  int n_qubits_;
  std::vector<Op> ops_;
  std::vector<int> qubits_;
  std::vector<double> params_;
  std::vector<cplx> matrices_;
};

// ValueError naming the gate when an angle of `params` (laid out as the program's own) is
// NaN or infinite.
void check_angles(const Program& program, const double* params);

}  // namespace tarnvale
