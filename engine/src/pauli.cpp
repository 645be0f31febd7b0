#include "tarnvale/pauli.hpp"

#include <algorithm>
#include <bit>
#include <omp.h>
#include <unordered_map>

namespace tarnvale {
namespace {

// i^k for k mod 4.
cplx i_pow(int k) {
  switch (k & 3) {
    case 0: return {1.0, 0.0};
    case 1: return {0.0, 1.0};
    case 2: return {-1.0, 0.0};
    default: return {0.0, -1.0};
  }
}

// Amplitude-terms per kParallelThreshold of parallel work: a sum goes parallel from
// 2^22 amplitude-terms (about 4 ms on one thread).
constexpr index_t kExpectationWorkPerThread = 32;

inline double parity_sign(index_t v) { return (std::popcount(v) & 1) ? -1.0 : 1.0; }

// 0..3 for I X Y Z; throws for anything else.
int pauli_code(char c, std::string_view s, std::size_t pos) {
  switch (c) {
    case 'I': return 0;
    case 'X': return 1;
    case 'Y': return 2;
    case 'Z': return 3;
    default:
      throw ValueError("invalid Pauli character '" + std::string(1, c) + "' at position " + std::to_string(pos) +
                       " of \"" + std::string(s) + "\" (expected I, X, Y or Z)");
  }
}

// Real ⟨ψ|P|ψ⟩ of one string: P is Hermitian, so only one of the real or imaginary
// parts of Σ_j conj(ψ[j⊕x]) ψ[j] (−1)^{|j&z|} survives the factor i^{n_y}.
double term_expectation(const cplx* s, index_t dim, const PauliMask& p, int nt) {
  const index_t x = p.x, z = p.z;
  const bool odd = p.n_y & 1;
  // Partial sums per part, added in part order: the same sum whatever team runs the parts
  // (a reduction clause adds in the order the threads finish). One part needs no buffer, and
  // allocates nothing when it runs inside another region.
  std::vector<double> partial(nt > 1 ? nt : 0, 0.0);
  double acc = 0.0;
  for_each_part(static_cast<std::int64_t>(dim), std::max(nt, 1), [&](int part, std::int64_t from, std::int64_t to) {
    double sum = 0.0;
    for (std::int64_t jj = from; jj < to; ++jj) {
      const index_t j = static_cast<index_t>(jj);
      const cplx a = s[j ^ x], b = s[j];
      const double w = odd ? a.real() * b.imag() - a.imag() * b.real() : a.real() * b.real() + a.imag() * b.imag();
      sum += parity_sign(j & z) * w;
    }
    (nt > 1 ? partial[part] : acc) = sum;
  });
  for (double sum : partial) acc += sum;
  switch (p.n_y & 3) {
    case 0: return acc;
    case 1: return -acc;  // i · (i·im) = −im
    case 2: return -acc;
    default: return acc;
  }
}

}  // namespace

PauliMask parse_pauli(std::string_view s, int n) {
  if (s.size() != static_cast<std::size_t>(n))
    throw ValueError("Pauli string \"" + std::string(s) + "\" has " + std::to_string(s.size()) +
                     " character(s), expected " + std::to_string(n));
  PauliMask m;
  for (int q = 0; q < n; ++q) {
    const int c = pauli_code(s[q], s, q);
    const index_t bit = qubit_bit(n, q);
    if (c == 1 || c == 2) m.x |= bit;
    if (c == 2 || c == 3) m.z |= bit;
    if (c == 2) ++m.n_y;
  }
  return m;
}

PauliSum make_pauli_sum(int n, const std::vector<std::string>& strings, const cplx* coeffs, std::size_t n_coeffs) {
  if (n < 0 || n > kMaxQubits)
    throw ValueError("qubit count out of range: " + std::to_string(n));
  if (strings.size() != n_coeffs)
    throw ValueError(std::to_string(strings.size()) + " Pauli string(s) but " + std::to_string(n_coeffs) +
                     " coefficient(s)");
  PauliSum sum;
  sum.n_qubits = n;
  sum.terms.reserve(strings.size());
  for (const std::string& s : strings) sum.terms.push_back(parse_pauli(s, n));
  sum.coeffs.assign(coeffs, coeffs + n_coeffs);
  return sum;
}

cplx expectation(const cplx* state, const PauliSum& sum) {
  const index_t dim = dim_of(sum.n_qubits);
  const std::size_t m = sum.terms.size();
  std::vector<double> e(m);
  // Threads only for a sum worth several milliseconds on one: on a busy machine a parallel
  // region waits for its slowest thread to be scheduled, which costs more than small sums.
  const index_t work = dim * std::max<std::size_t>(m, 1);
  const int nt = threads_for(work / kExpectationWorkPerThread);
  if (nt > 1 && m >= static_cast<std::size_t>(nt)) {
    // Enough terms: one region, whole terms per thread.
#pragma omp parallel for schedule(dynamic) num_threads(nt)
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(m); ++k) e[k] = term_expectation(state, dim, sum.terms[k], 1);
  } else {
    for (std::size_t k = 0; k < m; ++k) e[k] = term_expectation(state, dim, sum.terms[k], nt);
  }
  cplx total = 0.0;
  for (std::size_t k = 0; k < m; ++k) total += sum.coeffs[k] * e[k];
  return total;
}

AlignedBuffer<cplx> to_dense(const PauliSum& sum) {
  const int n = sum.n_qubits;
  const index_t dim = dim_of(n);
  const std::string what = "the matrix of a " + std::to_string(n) + "-qubit Pauli sum";
  // Checked before dim * dim is formed: it overflows 64 bits from 32 qubits on.
  check_memory(static_cast<long double>(dim) * static_cast<long double>(dim) * sizeof(cplx), what);
  AlignedBuffer<cplx> out(static_cast<std::size_t>(dim * dim), what);
  // Entry (r, c) is nonzero only for terms with x_k = r ⊕ c. Grouping terms by x, a group fills
  // the entries (c ⊕ x, c) with v(c) = Σ_k w_k (−1)^{|c & z_k|}, w_k = c_k i^{n_y}: a Walsh–Hadamard
  // transform of the weights placed at z_k when the group is large, a direct sum when it is small.
  // Every entry is written once, by the one group its x selects.
  std::unordered_map<index_t, std::size_t> group_of;
  std::vector<index_t> group_x;
  std::vector<std::vector<std::pair<index_t, cplx>>> members;
  for (std::size_t k = 0; k < sum.terms.size(); ++k) {
    auto [it, fresh] = group_of.try_emplace(sum.terms[k].x, group_x.size());
    if (fresh) {
      group_x.push_back(sum.terms[k].x);
      members.emplace_back();
    }
    members[it->second].emplace_back(sum.terms[k].z, sum.coeffs[k] * i_pow(sum.terms[k].n_y));
  }
  cplx* o = out.data();
  const int nt = threads_for(dim * dim);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(dim * dim); ++i) o[i] = 0.0;
  const std::size_t groups = group_x.size();
  const int gt = groups > 1 ? std::min<int>(nt, static_cast<int>(groups)) : 1;
  // One scratch row per thread, allocated before the parallel region.
  std::vector<std::vector<cplx>> scratch(gt, std::vector<cplx>(dim));
#pragma omp parallel for schedule(dynamic) num_threads(gt) if (gt > 1)
  for (std::int64_t g = 0; g < static_cast<std::int64_t>(groups); ++g) {
    std::vector<cplx>& v = scratch[omp_get_thread_num()];
    const auto& group = members[g];
    if (group.size() > static_cast<std::size_t>(n)) {
      std::fill(v.begin(), v.end(), cplx(0.0));
      for (const auto& [z, w] : group) v[z] += w;
      for (index_t h = 1; h < dim; h <<= 1)
        for (index_t j = 0; j < dim; j += 2 * h)
          for (index_t t = j; t < j + h; ++t) {
            const cplx a = v[t], b = v[t + h];
            v[t] = a + b;
            v[t + h] = a - b;
          }
    } else {
      for (index_t c = 0; c < dim; ++c) {
        cplx acc = 0.0;
        for (const auto& [z, w] : group) acc += parity_sign(c & z) * w;
        v[c] = acc;
      }
    }
    const index_t x = group_x[g];
    for (index_t c = 0; c < dim; ++c) o[(c ^ x) * dim + c] = v[c];
  }
  return out;
}

CsrMatrix to_csr(const PauliSum& sum) {
  const int n = sum.n_qubits;
  const index_t dim = dim_of(n);

  // Terms with the same X part land on the same column in every row: group them.
  struct Group {
    index_t x;
    std::vector<std::pair<index_t, cplx>> z_phase;
  };
  std::vector<Group> groups;
  std::unordered_map<index_t, std::size_t> group_of;
  for (std::size_t k = 0; k < sum.terms.size(); ++k) {
    const PauliMask& t = sum.terms[k];
    auto [it, fresh] = group_of.try_emplace(t.x, groups.size());
    if (fresh) groups.push_back({t.x, {}});
    groups[it->second].z_phase.emplace_back(t.z, sum.coeffs[k] * i_pow(t.n_y));
  }
  const std::size_t g = groups.size();

  struct Entry {
    index_t col;
    cplx val;
  };
  const long double slots = static_cast<long double>(dim) * g;
  check_memory(slots * (sizeof(Entry) + sizeof(cplx) + sizeof(std::int64_t)) + dim * sizeof(std::int64_t),
               "the sparse matrix of a " + std::to_string(n) + "-qubit Pauli sum");
  std::vector<Entry> scratch(static_cast<std::size_t>(dim * g));
  CsrMatrix out;
  out.indptr.assign(dim + 1, 0);
  const int nt = threads_for(dim * std::max<std::size_t>(g, 1));

#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
  for (std::int64_t rr = 0; rr < static_cast<std::int64_t>(dim); ++rr) {
    const index_t r = static_cast<index_t>(rr);
    Entry* row = scratch.data() + r * g;
    for (std::size_t i = 0; i < g; ++i) {
      const index_t col = r ^ groups[i].x;
      cplx v = 0.0;
      for (const auto& [z, ph] : groups[i].z_phase) v += ph * parity_sign(col & z);
      row[i] = {col, v};
    }
    std::sort(row, row + g, [](const Entry& a, const Entry& b) { return a.col < b.col; });
    std::int64_t nnz = 0;
    for (std::size_t i = 0; i < g; ++i) nnz += row[i].val != cplx(0.0);
    out.indptr[r + 1] = nnz;
  }
  for (index_t r = 0; r < dim; ++r) out.indptr[r + 1] += out.indptr[r];

  out.data.resize(out.indptr[dim]);
  out.indices.resize(out.indptr[dim]);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
  for (std::int64_t r = 0; r < static_cast<std::int64_t>(dim); ++r) {
    std::int64_t at = out.indptr[r];
    for (std::size_t i = 0; i < g; ++i) {
      const Entry& e = scratch[r * g + i];
      if (e.val == cplx(0.0)) continue;
      out.indices[at] = static_cast<std::int64_t>(e.col);
      out.data[at] = e.val;
      ++at;
    }
  }
  return out;
}

std::pair<cplx, std::string> pauli_product(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    throw ValueError("Pauli strings of different lengths: \"" + std::string(a) + "\" (" + std::to_string(a.size()) +
                     ") and \"" + std::string(b) + "\" (" + std::to_string(b.size()) + ")");
  static constexpr char kName[] = "IXYZ";
  std::string c(a.size(), 'I');
  int k = 0;  // power of i
  for (std::size_t q = 0; q < a.size(); ++q) {
    const int p = pauli_code(a[q], a, q), r = pauli_code(b[q], b, q);
    // With X, Y, Z as 1, 2, 3: the product of two different ones is the third (p ^ r),
    // with +i for cyclic order (XY, YZ, ZX) and −i otherwise.
    c[q] = kName[p ^ r];
    if (p != 0 && r != 0 && p != r) k += ((r - p + 3) % 3 == 1) ? 1 : 3;
  }
  return {i_pow(k), std::move(c)};
}

}  // namespace tarnvale
