/*
 * Holds a circuit as a flat list of Op records whose qubits, angles and matrix entries live in
 * three shared arrays, each op pointing into them by offset and count. Every op passes
 * validate_op, either when the constructor runs or when add appends it, so a built Program holds
 * only ops whose ranges, arity, finite angles, distinct in-range qubits and matrix entries have
 * been checked. from_arrays builds a Program from per-op offset arrays after checking those
 * offsets itself. check_angles applies the same finiteness check to a separate angle array laid
 * out like the program's parameters.
 */
#include "tarnvale/program.hpp"

#include <algorithm>
#include <cmath>

namespace tarnvale {

// Delegates with empty arrays, so only the qubit-count check applies.
Program::Program(int n_qubits) : Program(n_qubits, {}, {}, {}, {}) {}

Program::Program(int n_qubits, std::vector<Op> ops, std::vector<int> qubits, std::vector<double> params,
                 std::vector<cplx> matrices)
    : n_qubits_(n_qubits), ops_(std::move(ops)), qubits_(std::move(qubits)), params_(std::move(params)),
      matrices_(std::move(matrices)) {
  // The count is checked before any op, since validate_op compares qubit indices against
  // n_qubits_.
  if (n_qubits < 1 || n_qubits > kMaxQubits)
    throw ValueError("qubit count must be between 1 and " + std::to_string(kMaxQubits) + ", got " +
                     std::to_string(n_qubits));
  // Ops are validated in order, and the first failing op throws, so no Program is constructed.
  for (const Op& op : ops_) validate_op(op);
}

// Each check relies on the earlier ones: the qubit range is confirmed before qubits_ is read, and
// the parameter range before params_ is read.
void Program::validate_op(const Op& op) const {
  const KindInfo& info = kind_info(op.kind);
  const std::string name(info.name);
  // At least one target must remain after the controls, e.g. n_controls 2 needs n_qubits of at
  // least 3. A negative count is rejected first, so the cast to unsigned never sees it.
  if (op.n_controls < 0 || op.n_qubits < static_cast<std::uint32_t>(op.n_controls) + 1)
    throw ValueError("gate " + name + " has no target qubit");
  if (op.qubit_offset + op.n_qubits > qubits_.size()) throw ValueError("gate " + name + ": qubit list out of range");
  const int arity = op.arity();
  // A negative arity in the kind table skips this comparison and leaves the qubit count free.
  if (info.arity >= 0 && arity != info.arity)
    throw ValueError("gate " + name + " acts on " + std::to_string(info.arity) + " qubit(s), got " +
                     std::to_string(arity));
  if (op.n_params != static_cast<std::uint32_t>(info.n_params))
    throw ValueError("gate " + name + " takes " + std::to_string(info.n_params) + " parameter(s), got " +
                     std::to_string(op.n_params));
  if (op.param_offset + op.n_params > params_.size()) throw ValueError("gate " + name + ": parameters out of range");
  for (std::uint32_t k = 0; k < op.n_params; ++k)
    if (!std::isfinite(params_[op.param_offset + k]))
      throw ValueError("gate " + name + ": angle " + std::to_string(params_[op.param_offset + k]) +
                       " is not a finite number");
  // A qubit listed twice, whether as control and target or twice as target, is rejected.
  std::vector<int> seen;
  for (std::uint32_t k = 0; k < op.n_qubits; ++k) {
    int q = qubits_[op.qubit_offset + k];
    if (q < 0 || q >= n_qubits_)
      throw ValueError("gate " + name + ": qubit index " + std::to_string(q) + " out of range for " +
                       std::to_string(n_qubits_) + " qubit(s)");
    if (std::find(seen.begin(), seen.end(), q) != seen.end())
      throw ValueError("gate " + name + ": qubit " + std::to_string(q) + " used twice");
    seen.push_back(q);
  }
  if (op.kind == GateKind::MATRIX) {
    // d is 2^arity, e.g. a 2-qubit matrix gate needs d*d = 16 entries starting at matrix_offset.
    const std::size_t d = std::size_t(1) << arity;
    if (arity > kMaxMatrixQubits) throw ValueError("matrix gate on " + std::to_string(arity) + " qubits is too large");
    // A matrix_offset of -1, which add and from_arrays use for ops without a matrix, is rejected
    // here for MATRIX gates. The size check comes before the entry scan, so the scan stays inside
    // matrices_.
    if (op.matrix_offset < 0 || static_cast<std::size_t>(op.matrix_offset) + d * d > matrices_.size())
      throw ValueError("matrix gate on " + std::to_string(arity) + " qubit(s) needs a " + std::to_string(d) + "x" +
                       std::to_string(d) + " matrix");
    for (std::size_t e = 0; e < d * d; ++e) {
      const cplx v = matrices_[op.matrix_offset + e];
      if (!std::isfinite(v.real()) || !std::isfinite(v.imag()))
        throw ValueError("matrix gate on " + std::to_string(arity) + " qubit(s) has a NaN or infinite entry");
    }
  }
}

// Op j owns qubits[qubit_offsets[j] .. qubit_offsets[j+1]) and likewise for params, so both offset
// arrays hold n_ops + 1 entries. matrix_offsets, when given, holds one start per op, with -1
// meaning none.
Program Program::from_arrays(int n_qubits, const std::int32_t* kinds, const std::int32_t* n_controls,
                             std::size_t n_ops, const std::int64_t* qubit_offsets, const std::int32_t* qubits,
                             std::size_t n_qubit_entries, const std::int64_t* param_offsets, const double* params,
                             std::size_t n_param_entries, const std::int64_t* matrix_offsets, const cplx* matrices,
                             std::size_t n_matrix) {
  // Every offset is checked before it is used: a negative or oversized one would otherwise
  // wrap to an unsigned index and read outside the arrays.
  auto check_offsets = [n_ops](const std::int64_t* offsets, std::size_t size, const char* what) {
    // Arrays of 2^31 entries or more are refused, so every offset and count fits the uint32 fields
    // of Op.
    if (size >= (std::size_t(1) << 31)) throw ValueError(std::string(what) + " array is too long");
    for (std::size_t j = 0; j <= n_ops; ++j) {
      if (offsets[j] < 0 || static_cast<std::size_t>(offsets[j]) > size)
        throw ValueError(std::string(what) + " offset " + std::to_string(offsets[j]) + " at position " +
                         std::to_string(j) + " is outside its array of " + std::to_string(size));
      if (j > 0 && offsets[j] < offsets[j - 1]) throw ValueError(std::string(what) + " offsets must not decrease");
    }
  };
  check_offsets(qubit_offsets, n_qubit_entries, "qubit");
  check_offsets(param_offsets, n_param_entries, "parameter");
  std::vector<Op> ops(n_ops);
  for (std::size_t j = 0; j < n_ops; ++j) {
    // Only the start is bounded here, with -1 allowed. Whether d*d entries fit is left to
    // validate_op, once the arity is known.
    if (matrix_offsets && (matrix_offsets[j] < -1 || matrix_offsets[j] > static_cast<std::int64_t>(n_matrix)))
      throw ValueError("matrix offset " + std::to_string(matrix_offsets[j]) + " of op " + std::to_string(j) +
                       " is outside its array of " + std::to_string(n_matrix));
    ops[j] = Op{kind_from_int(kinds[j]), n_controls[j], static_cast<std::uint32_t>(qubit_offsets[j]),
                static_cast<std::uint32_t>(qubit_offsets[j + 1] - qubit_offsets[j]),
                static_cast<std::uint32_t>(param_offsets[j]),
                static_cast<std::uint32_t>(param_offsets[j + 1] - param_offsets[j]),
                matrix_offsets ? matrix_offsets[j] : -1};
  }
  // The arrays are copied into owning vectors, so the caller's buffers need not outlive the
  // Program. With n_matrix 0, a null matrices pointer gives an empty range.
  return Program(n_qubits, std::move(ops), std::vector<int>(qubits, qubits + n_qubit_entries),
                 std::vector<double>(params, params + n_param_entries), std::vector<cplx>(matrices, matrices + n_matrix));
}

// Reads each op's angles through its param_offset into the caller's array, which must cover those
// positions. Errors name the op's position in the program.
void check_angles(const Program& program, const double* params) {
  for (std::size_t j = 0; j < program.ops().size(); ++j) {
    const Op& op = program.ops()[j];
    for (std::uint32_t k = 0; k < op.n_params; ++k) {
      const double a = params[op.param_offset + k];
      if (!std::isfinite(a))
        throw ValueError("gate " + std::string(kind_info(op.kind).name) + " (op " + std::to_string(j) + "): angle " +
                         std::to_string(a) + " is not a finite number");
    }
  }
}

// Controls are stored before targets, e.g. add(X, {2}, {}, {0}) stores {0, 2} with n_controls 1.
// For kinds other than MATRIX the matrix argument is ignored and matrix_offset stays -1.
Program& Program::add(GateKind kind, std::vector<int> targets, std::vector<double> params, std::vector<int> controls,
                      std::vector<cplx> matrix) {
  Op op{kind, static_cast<int>(controls.size()), static_cast<std::uint32_t>(qubits_.size()),
        static_cast<std::uint32_t>(controls.size() + targets.size()), static_cast<std::uint32_t>(params_.size()),
        static_cast<std::uint32_t>(params.size()), -1};
  qubits_.insert(qubits_.end(), controls.begin(), controls.end());
  qubits_.insert(qubits_.end(), targets.begin(), targets.end());
  params_.insert(params_.end(), params.begin(), params.end());
  if (kind == GateKind::MATRIX) {
    op.matrix_offset = static_cast<std::int64_t>(matrices_.size());
    matrices_.insert(matrices_.end(), matrix.begin(), matrix.end());
  }
  validate_op(op);
  // ops_ gains the op only after it has passed validation.
  ops_.push_back(op);
  return *this;
}

}  // namespace tarnvale
