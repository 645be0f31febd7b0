#include "tarnvale/commutator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tarnvale {

namespace {

using Mask = std::uint64_t;

// One op seen from a union of qubits: its matrix and where its local bits sit.
struct Local {
  const std::vector<cplx>* m;
  int arity;
  std::vector<index_t> scatter;  // local index l -> union index bits
  index_t mask;                  // union bits the op touches
  std::vector<index_t> bit;      // union bit of the op's t-th qubit
};

Local place(const std::vector<cplx>& m, const int* qubits, int arity, const std::vector<int>& uni) {
  const int k = static_cast<int>(uni.size());
  Local loc{&m, arity, std::vector<index_t>(index_t(1) << arity, 0), 0, std::vector<index_t>(arity)};
  std::vector<index_t>& bit = loc.bit;
  for (int t = 0; t < arity; ++t) {
    const int pos = static_cast<int>(std::find(uni.begin(), uni.end(), qubits[t]) - uni.begin());
    bit[t] = index_t(1) << (k - 1 - pos);
    loc.mask |= bit[t];
  }
  for (index_t l = 0; l < loc.scatter.size(); ++l)
    for (int t = 0; t < arity; ++t)
      if (l >> (arity - 1 - t) & 1) loc.scatter[l] |= bit[t];
  return loc;
}

// The local index of union index r.
index_t gather(const Local& a, index_t r) {
  index_t l = 0;
  for (int t = 0; t < a.arity; ++t) l = (l << 1) | ((r & a.bit[t]) ? 1 : 0);
  return l;
}

// The op embedded in the union space, row-major dim × dim.
std::vector<cplx> embed(const Local& a, index_t dim) {
  std::vector<cplx> e(dim * dim, 0.0);
  const index_t d = a.scatter.size();
  for (index_t r = 0; r < dim; ++r) {
    const index_t lr = gather(a, r), rest = r & ~a.mask;
    for (index_t lc = 0; lc < d; ++lc) e[r * dim + (rest | a.scatter[lc])] = (*a.m)[lr * d + lc];
  }
  return e;
}

// out = A·M for A given locally and M dense dim × dim: each row of the product mixes the
// rows of M that differ from it only on A's qubits.
void left_multiply(const Local& a, const std::vector<cplx>& m, index_t dim, std::vector<cplx>& out) {
  const index_t d = a.scatter.size();
  std::fill(out.begin(), out.end(), cplx(0.0));
  for (index_t r = 0; r < dim; ++r) {
    const index_t lr = gather(a, r), rest = r & ~a.mask;
    cplx* dst = out.data() + r * dim;
    for (index_t l = 0; l < d; ++l) {
      const cplx w = (*a.m)[lr * d + l];
      if (w == cplx(0.0)) continue;
      const cplx* src = m.data() + (rest | a.scatter[l]) * dim;
      for (index_t c = 0; c < dim; ++c) dst[c] += w * src[c];
    }
  }
}

}  // namespace

std::vector<cplx> op_matrix(const Program& program, std::size_t j) {
  const Op& op = program.ops().at(j);
  const int arity = op.arity();
  const cplx* given = op.matrix_offset >= 0 ? program.matrices().data() + op.matrix_offset : nullptr;
  std::vector<cplx> g = dense_matrix(op.kind, program.params().data() + op.param_offset, given, arity);
  if (op.n_controls == 0) return g;
  // Controlled form: identity except the last block (every control set), which is the gate.
  const index_t d = index_t(1) << arity, full = index_t(1) << op.n_qubits, off = full - d;
  std::vector<cplx> m(full * full, 0.0);
  for (index_t i = 0; i < off; ++i) m[i * full + i] = 1.0;
  for (index_t r = 0; r < d; ++r)
    for (index_t c = 0; c < d; ++c) m[(off + r) * full + off + c] = g[r * d + c];
  return m;
}

std::vector<double> commutator_norms(const Program& program) {
  const std::size_t m = program.ops().size();
  const int n = program.n_qubits();
  std::vector<std::vector<cplx>> mats(m);
  std::vector<Mask> masks(m, 0);
  for (std::size_t j = 0; j < m; ++j) {
    const Op& op = program.ops()[j];
    for (std::uint32_t t = 0; t < op.n_qubits; ++t) masks[j] |= Mask(1) << program.qubits()[op.qubit_offset + t];
    if (op.n_qubits > static_cast<std::uint32_t>(kMaxCommutatorQubits))
      throw ValueError("operation " + std::to_string(j) + " acts on " + std::to_string(op.n_qubits) +
                       " qubits; commutators are formed on at most " + std::to_string(kMaxCommutatorQubits));
    mats[j] = op_matrix(program, j);
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j)
      if (masks[i] & masks[j]) {
        if (std::popcount(masks[i] | masks[j]) > kMaxCommutatorQubits)
          throw ValueError("operations " + std::to_string(i) + " and " + std::to_string(j) + " act on " +
                           std::to_string(std::popcount(masks[i] | masks[j])) +
                           " qubits together; commutators are formed on at most " +
                           std::to_string(kMaxCommutatorQubits));
        pairs.emplace_back(i, j);
      }

  std::vector<double> norms(m * m, 0.0);
  const int nt = pairs.size() >= 64 ? max_threads() : 1;
  // The pair's small matrices are allocated inside the region: running out of memory there
  // must leave through the trap, not end the process.
  ErrorTrap trap;
#pragma omp parallel num_threads(nt) if (nt > 1)
  {
    std::vector<cplx> ab, ba;
#pragma omp for schedule(dynamic, 8)
    for (std::int64_t p = 0; p < static_cast<std::int64_t>(pairs.size()); ++p) trap.run([&] {
      const auto [i, j] = pairs[p];
      const Op& oi = program.ops()[i];
      const Op& oj = program.ops()[j];
      std::vector<int> uni;
      for (int q = 0; q < n; ++q)
        if ((masks[i] | masks[j]) >> q & 1) uni.push_back(q);
      const int k = static_cast<int>(uni.size());
      const index_t dim = index_t(1) << k;
      const Local a = place(mats[i], program.qubits().data() + oi.qubit_offset, static_cast<int>(oi.n_qubits), uni);
      const Local b = place(mats[j], program.qubits().data() + oj.qubit_offset, static_cast<int>(oj.n_qubits), uni);
      ab.resize(dim * dim);
      ba.resize(dim * dim);
      left_multiply(a, embed(b, dim), dim, ab);
      left_multiply(b, embed(a, dim), dim, ba);
      double sum = 0.0;
      for (index_t e = 0; e < dim * dim; ++e) sum += std::norm(ab[e] - ba[e]);
      const double norm = std::sqrt(sum * std::ldexp(1.0, n - k));
      norms[i * m + j] = norm;
      norms[j * m + i] = norm;
    });
  }
  trap.rethrow();
  return norms;
}

}  // namespace tarnvale
