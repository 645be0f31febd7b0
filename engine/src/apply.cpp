#include "tarnvale/apply.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarnvale {
namespace {

// Complex product written out: std::complex's operator* carries NaN recovery
// branches that stop the loops from vectorising.
inline cplx mul(cplx a, cplx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

inline index_t insert_zero(index_t i, int pos) {
  const index_t low = i & ((index_t(1) << pos) - 1);
  return ((i >> pos) << (pos + 1)) | low;
}

struct Positions {
  std::array<int, kMaxQubits> pos{};
  int count = 0;
  index_t set_mask = 0;
};

// Bit positions of the kernel's qubits (ascending) and the mask of its controls.
Positions positions_of(int n, const Kernel& k) {
  Positions p;
  for (int q : k.targets) p.pos[p.count++] = n - 1 - q;
  for (int q : k.controls) {
    p.pos[p.count++] = n - 1 - q;
    p.set_mask |= qubit_bit(n, q);
  }
  std::sort(p.pos.begin(), p.pos.begin() + p.count);
  return p;
}

// How far ahead (in amplitudes, 4 KiB) the streaming kernels ask for their next lines: one
// core's hardware prefetcher alone leaves a read-modify-write sweep well below copy bandwidth.
constexpr index_t kPrefetch = 256;

// Two neighbouring amplitudes as one vector: [re0, im0, re1, im1].
typedef double d4 __attribute__((vector_size(32)));
typedef long long i4 __attribute__((vector_size(32)));

inline d4 load2(const cplx* p) {
  d4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(cplx* p, d4 v) { std::memcpy(static_cast<void*>(p), &v, sizeof v); }

inline d4 swapped(d4 v) { return __builtin_shuffle(v, i4{1, 0, 3, 2}); }

// A complex scalar prepared for multiplying both lanes of a d4.
struct CScalar {
  d4 re, im;  // im holds (-mi, mi, -mi, mi)
  cplx c;
  explicit CScalar(cplx m) : re{m.real(), m.real(), m.real(), m.real()},
                             im{-m.imag(), m.imag(), -m.imag(), m.imag()}, c(m) {}
  d4 operator*(d4 v) const { return re * v + im * swapped(v); }
  // The product given v and swapped(v): kernels swap each amplitude vector once, not per entry.
  d4 times(d4 v, d4 w) const { return re * v + im * w; }
};

// Two complex scalars, one per lane of a d4: (a, b) multiplies [x, y] into [a·x, b·y].
struct CPair {
  d4 re, im;
  CPair(cplx a, cplx b) : re{a.real(), a.real(), b.real(), b.real()},
                          im{-a.imag(), a.imag(), -b.imag(), b.imag()} {}
  d4 operator*(d4 v) const { return re * v + im * __builtin_shuffle(v, i4{1, 0, 3, 2}); }
};
inline d4 low_twice(d4 v) { return __builtin_shuffle(v, i4{0, 1, 0, 1}); }
inline d4 high_twice(d4 v) { return __builtin_shuffle(v, i4{2, 3, 2, 3}); }

// Calls f(base) for every index whose kernel bits are 0 and control bits 1. Bases
// come in contiguous runs below the lowest kernel bit; when that bit is not bit 0
// they pair up and f2(base) handles base and base + 1 together.
template <class F, class F2>
void for_each_base(int n, const Positions& p, int threads, F&& f, F2&& f2) {
  const index_t count = dim_of(n - p.count);
  const int low = p.pos[0];
  const index_t run = index_t(1) << low;  // free bits below the lowest kernel bit
  const index_t runs = count >> low;
  const int nt = threads > 0 ? threads : threads_for(count);
  auto base_of = [&p](index_t i) {
    for (int k = 0; k < p.count; ++k) i = insert_zero(i, p.pos[k]);
    return i | p.set_mask;
  };
  if (low >= 1) {
    const index_t half = run / 2;
    if (p.count == 1 && p.set_mask == 0 && (nt == 1 || runs >= static_cast<index_t>(4 * nt))) {
      // One uncontrolled qubit: run r starts at r·2^(low+1), no bit insertion needed.
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
      for (std::int64_t r = 0; r < static_cast<std::int64_t>(runs); ++r) {
        const index_t b0 = static_cast<index_t>(r) << (low + 1);
        for (index_t j = 0; j < half; ++j) f2(b0 + 2 * j);
      }
    } else if (nt == 1 || runs >= static_cast<index_t>(4 * nt)) {
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
      for (std::int64_t r = 0; r < static_cast<std::int64_t>(runs); ++r) {
        const index_t b0 = base_of(static_cast<index_t>(r) << low);
        for (index_t j = 0; j < half; ++j) f2(b0 + 2 * j);
      }
    } else {  // few long runs: split each run across the threads
      for (index_t r = 0; r < runs; ++r) {
        const index_t b0 = base_of(r << low);
#pragma omp parallel for schedule(static) num_threads(nt)
        for (std::int64_t j = 0; j < static_cast<std::int64_t>(half); ++j) f2(b0 + 2 * static_cast<index_t>(j));
      }
    }
  } else {
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t r = 0; r < static_cast<std::int64_t>(runs); ++r) f(base_of(static_cast<index_t>(r)));
  }
}

// One uncontrolled qubit on bit 0: its amplitude pairs are neighbours, one d4 each.
template <class F>
bool for_each_neighbour_pair(int n, const Positions& p, int threads, F&& f) {
  if (p.count != 1 || p.pos[0] != 0 || p.set_mask != 0) return false;
  const index_t pairs = dim_of(n - 1);
  const int nt = threads > 0 ? threads : threads_for(pairs);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(pairs); ++i) f(2 * static_cast<index_t>(i));
  return true;
}

void apply_kernel(cplx* s, int n, const Kernel& k, int threads) {
  const Positions p = positions_of(n, k);
  switch (k.type) {
    case Kernel::Type::Dense1: {
      const index_t t = qubit_bit(n, k.targets[0]);
      const CScalar m0(k.m[0]), m1(k.m[1]), m2(k.m[2]), m3(k.m[3]);
      const CPair col0(k.m[0], k.m[2]), col1(k.m[1], k.m[3]);
      if (for_each_neighbour_pair(n, p, threads, [=](index_t b) {
            const d4 v = load2(s + b);
            store2(s + b, col0 * low_twice(v) + col1 * high_twice(v));
          }))
        break;
      for_each_base(
          n, p, threads,
          [=](index_t b) {
            const cplx a0 = s[b], a1 = s[b | t];
            s[b] = mul(m0.c, a0) + mul(m1.c, a1);
            s[b | t] = mul(m2.c, a0) + mul(m3.c, a1);
          },
          [=](index_t b) {
            __builtin_prefetch(s + b + kPrefetch, 1);
            __builtin_prefetch(s + (b | t) + kPrefetch, 1);
            const d4 a0 = load2(s + b), a1 = load2(s + (b | t));
            const d4 w0 = swapped(a0), w1 = swapped(a1);
            store2(s + b, m0.times(a0, w0) + m1.times(a1, w1));
            store2(s + (b | t), m2.times(a0, w0) + m3.times(a1, w1));
          });
      break;
    }
    case Kernel::Type::Diag1: {
      const index_t t = qubit_bit(n, k.targets[0]);
      const CScalar d0(k.m[0]), d1(k.m[3]);
      const CPair diag(k.m[0], k.m[3]);
      if (for_each_neighbour_pair(n, p, threads, [=](index_t b) { store2(s + b, diag * load2(s + b)); })) break;
      if (k.m[0] == cplx(1.0)) {
        for_each_base(
            n, p, threads, [=](index_t b) { s[b | t] = mul(d1.c, s[b | t]); },
            [=](index_t b) { store2(s + (b | t), d1 * load2(s + (b | t))); });
      } else {
        for_each_base(
            n, p, threads,
            [=](index_t b) {
              s[b] = mul(d0.c, s[b]);
              s[b | t] = mul(d1.c, s[b | t]);
            },
            [=](index_t b) {
              store2(s + b, d0 * load2(s + b));
              store2(s + (b | t), d1 * load2(s + (b | t)));
            });
      }
      break;
    }
    case Kernel::Type::PermX: {
      const index_t t = qubit_bit(n, k.targets[0]);
      if (for_each_neighbour_pair(n, p, threads, [=](index_t b) { std::swap(s[b], s[b + 1]); })) break;
      for_each_base(
          n, p, threads, [=](index_t b) { std::swap(s[b], s[b | t]); },
          [=](index_t b) {
            const d4 a0 = load2(s + b), a1 = load2(s + (b | t));
            store2(s + b, a1);
            store2(s + (b | t), a0);
          });
      break;
    }
    case Kernel::Type::Swap: {
      const index_t a = qubit_bit(n, k.targets[0]), c = qubit_bit(n, k.targets[1]);
      for_each_base(
          n, p, threads, [=](index_t b) { std::swap(s[b | a], s[b | c]); },
          [=](index_t b) {
            const d4 x = load2(s + (b | a)), y = load2(s + (b | c));
            store2(s + (b | a), y);
            store2(s + (b | c), x);
          });
      break;
    }
    case Kernel::Type::DenseK: {
      const int kq = static_cast<int>(k.targets.size());
      const std::size_t d = std::size_t(1) << kq;
      std::vector<index_t> off(d, 0);
      for (std::size_t j = 0; j < d; ++j)
        for (int t = 0; t < kq; ++t)
          if (j & (std::size_t(1) << (kq - 1 - t))) off[j] |= qubit_bit(n, k.targets[t]);
      const cplx* m = k.m.data();
      const index_t* o = off.data();
      if (kq == 2) {
        std::vector<CScalar> mv;
        for (int i = 0; i < 16; ++i) mv.emplace_back(m[i]);
        const CScalar* c = mv.data();
        for_each_base(
            n, p, threads,
            [=](index_t b) {
              const cplx v0 = s[b | o[0]], v1 = s[b | o[1]], v2 = s[b | o[2]], v3 = s[b | o[3]];
              for (int r = 0; r < 4; ++r)
                s[b | o[r]] = mul(m[4 * r], v0) + mul(m[4 * r + 1], v1) + mul(m[4 * r + 2], v2) +
                              mul(m[4 * r + 3], v3);
            },
            [=](index_t b) {
              const d4 v0 = load2(s + (b | o[0])), v1 = load2(s + (b | o[1])), v2 = load2(s + (b | o[2])),
                       v3 = load2(s + (b | o[3]));
              const d4 w0 = swapped(v0), w1 = swapped(v1), w2 = swapped(v2), w3 = swapped(v3);
              for (int r = 0; r < 4; ++r)
                store2(s + (b | o[r]), c[4 * r].times(v0, w0) + c[4 * r + 1].times(v1, w1) +
                                           c[4 * r + 2].times(v2, w2) + c[4 * r + 3].times(v3, w3));
            });
      } else {
        auto general = [=](index_t b) {
          // On the stack, uninitialised: no allocation inside a parallel region.
          alignas(64) double raw[2 << kMaxMatrixQubits];
          cplx* v = reinterpret_cast<cplx*>(raw);
          for (std::size_t j = 0; j < d; ++j) v[j] = s[b | o[j]];
          for (std::size_t r = 0; r < d; ++r) {
            cplx acc = 0.0;
            for (std::size_t c = 0; c < d; ++c) acc += mul(m[r * d + c], v[c]);
            s[b | o[r]] = acc;
          }
        };
        for_each_base(n, p, threads, general, [=](index_t b) { general(b); general(b + 1); });
      }
      break;
    }
  }
}

Kernel one_qubit_kernel(const Mat2& m, int target, std::vector<int> controls) {
  Kernel k;
  k.targets = {target};
  k.controls = std::move(controls);
  k.m.assign(m.begin(), m.end());
  if (m[1] == cplx(0.0) && m[2] == cplx(0.0))
    k.type = Kernel::Type::Diag1;
  else if (m[0] == cplx(0.0) && m[3] == cplx(0.0) && m[1] == cplx(1.0) && m[2] == cplx(1.0))
    k.type = Kernel::Type::PermX;
  else
    k.type = Kernel::Type::Dense1;
  return k;
}

bool is_identity(const Mat2& m) {
  return m[0] == cplx(1.0) && m[1] == cplx(0.0) && m[2] == cplx(0.0) && m[3] == cplx(1.0);
}

}  // namespace

std::vector<Kernel> compile(const Program& program, const double* params) {
  const int n = program.n_qubits();
  const double* pbase = params ? params : program.params().data();
  if (params) check_angles(program, params);  // the program's own were checked when it was built
  std::vector<Kernel> out;
  out.reserve(program.ops().size());
  std::vector<Mat2> pending(n);
  std::vector<char> has(n, 0);
  auto flush = [&](int q) {
    if (!has[q]) return;
    has[q] = 0;
    if (!is_identity(pending[q])) out.push_back(one_qubit_kernel(pending[q], q, {}));
  };

  for (const Op& op : program.ops()) {
    const int* qs = program.qubits().data() + op.qubit_offset;
    const double* pp = pbase + op.param_offset;
    const int nc = op.n_controls;
    const int* tg = qs + nc;
    const KindInfo& info = kind_info(op.kind);

    if (info.arity == 1 && nc == 0) {
      if (op.kind == GateKind::I) continue;
      const Mat2 m = matrix_1q(op.kind, pp);
      const int t = tg[0];
      pending[t] = has[t] ? matmul2(m, pending[t]) : m;
      has[t] = 1;
      continue;
    }
    // A two-qubit gate takes in the pending one-qubit work on its qubits: one pass
    // over the state instead of up to three.
    if (nc == 0 && op.arity() == 2 && (has[tg[0]] || has[tg[1]])) {
      const cplx* mat = op.kind == GateKind::MATRIX ? program.matrices().data() + op.matrix_offset : nullptr;
      const std::vector<cplx> g = dense_matrix(op.kind, pp, mat, 2);
      const Mat2 a = has[tg[0]] ? pending[tg[0]] : Mat2{1.0, 0.0, 0.0, 1.0};
      const Mat2 b = has[tg[1]] ? pending[tg[1]] : Mat2{1.0, 0.0, 0.0, 1.0};
      has[tg[0]] = has[tg[1]] = 0;
      std::vector<cplx> m(16, 0.0);
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          for (int j = 0; j < 4; ++j)  // (a ⊗ b)[j][c] = a[j>>1][c>>1] b[j&1][c&1]
            m[4 * r + c] += g[4 * r + j] * a[2 * (j >> 1) + (c >> 1)] * b[2 * (j & 1) + (c & 1)];
      out.push_back(Kernel{Kernel::Type::DenseK, {tg[0], tg[1]}, {}, std::move(m)});
      continue;
    }
    for (std::uint32_t j = 0; j < op.n_qubits; ++j) flush(qs[j]);

    std::vector<int> controls(qs, qs + nc);
    auto with = [&](std::initializer_list<int> extra) {
      std::vector<int> c = controls;
      c.insert(c.end(), extra);
      return c;
    };
    switch (op.kind) {
      case GateKind::CNOT:
        out.push_back(one_qubit_kernel(matrix_1q(GateKind::X, nullptr), tg[1], with({tg[0]})));
        break;
      case GateKind::CCX:
        out.push_back(one_qubit_kernel(matrix_1q(GateKind::X, nullptr), tg[2], with({tg[0], tg[1]})));
        break;
      case GateKind::CZ:
        out.push_back(one_qubit_kernel(matrix_1q(GateKind::Z, nullptr), tg[1], with({tg[0]})));
        break;
      case GateKind::SWAP:
        out.push_back(Kernel{Kernel::Type::Swap, {tg[0], tg[1]}, controls, {}});
        break;
      case GateKind::CSWAP:
        out.push_back(Kernel{Kernel::Type::Swap, {tg[1], tg[2]}, with({tg[0]}), {}});
        break;
      case GateKind::MS:
      case GateKind::MATRIX: {
        const int arity = op.arity();
        const cplx* mat = op.kind == GateKind::MATRIX ? program.matrices().data() + op.matrix_offset : nullptr;
        if (arity == 1) {
          std::vector<cplx> d = dense_matrix(op.kind, pp, mat, 1);
          out.push_back(one_qubit_kernel({d[0], d[1], d[2], d[3]}, tg[0], controls));
        } else {
          out.push_back(Kernel{Kernel::Type::DenseK, std::vector<int>(tg, tg + arity), controls,
                               dense_matrix(op.kind, pp, mat, arity)});
        }
        break;
      }
      default:  // a one-qubit kind with extra controls
        if (op.kind != GateKind::I) out.push_back(one_qubit_kernel(matrix_1q(op.kind, pp), tg[0], controls));
    }
  }
  for (int q = 0; q < n; ++q) flush(q);
  return out;
}

void apply_kernels(cplx* state, int n, const std::vector<Kernel>& kernels, int threads) {
  for (const Kernel& k : kernels) apply_kernel(state, n, k, threads);
}

void apply_program(cplx* state, const Program& program, const double* params, int threads) {
  apply_kernels(state, program.n_qubits(), compile(program, params), threads);
}

namespace {
void init_state(cplx* s, index_t dim, const cplx* initial, int threads) {
  const int nt = threads > 0 ? threads : threads_for(dim);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(dim); ++i) s[i] = initial ? initial[i] : cplx(0.0);
  if (!initial) s[0] = 1.0;
}

// Small states run one per thread; large ones use every thread each.
bool batch_in_parallel(std::size_t batch, index_t dim) {
  return batch > 1 && dim < (index_t(1) << 16) && max_threads() > 1;
}
}  // namespace

AlignedBuffer<cplx> simulate(const Program& program, const cplx* initial, const double* params) {
  const index_t dim = dim_of(program.n_qubits());
  AlignedBuffer<cplx> s(dim, "a state vector of " + std::to_string(program.n_qubits()) + " qubits");
  init_state(s.data(), dim, initial, 0);
  apply_program(s.data(), program, params);
  return s;
}

AlignedBuffer<cplx> simulate_param_batch(const Program& program, const double* param_sets, std::size_t batch) {
  const int n = program.n_qubits();
  const index_t dim = dim_of(n);
  const std::size_t np = program.n_params();
  AlignedBuffer<cplx> out(static_cast<std::size_t>(dim) * batch,
                          std::to_string(batch) + " state vectors of " + std::to_string(n) + " qubits");
  if (batch_in_parallel(batch, dim)) {
    ErrorTrap trap;
#pragma omp parallel for schedule(dynamic) num_threads(max_threads())
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(batch); ++b) {
      trap.run([&] {
        cplx* s = out.data() + b * dim;
        init_state(s, dim, nullptr, 1);
        apply_program(s, program, param_sets + b * np, 1);
      });
    }
    trap.rethrow();
  } else {
    for (std::size_t b = 0; b < batch; ++b) {
      cplx* s = out.data() + b * dim;
      init_state(s, dim, nullptr, 0);
      apply_program(s, program, param_sets + b * np, 0);
    }
  }
  return out;
}

AlignedBuffer<cplx> simulate_programs(const std::vector<const Program*>& programs) {
  if (programs.empty()) return AlignedBuffer<cplx>(0);
  const int n = programs[0]->n_qubits();
  for (const Program* p : programs)
    if (p->n_qubits() != n) throw ValueError("all programs of a batch must have the same qubit count");
  const index_t dim = dim_of(n);
  const std::size_t batch = programs.size();
  AlignedBuffer<cplx> out(static_cast<std::size_t>(dim) * batch,
                          std::to_string(batch) + " state vectors of " + std::to_string(n) + " qubits");
  const bool par = batch_in_parallel(batch, dim);
  ErrorTrap trap;
#pragma omp parallel for schedule(dynamic) num_threads(max_threads()) if (par)
  for (std::int64_t b = 0; b < static_cast<std::int64_t>(batch); ++b) {
    trap.run([&] {
      cplx* s = out.data() + b * dim;
      init_state(s, dim, nullptr, par ? 1 : 0);
      apply_program(s, *programs[b], nullptr, par ? 1 : 0);
    });
  }
  trap.rethrow();
  return out;
}

AlignedBuffer<cplx> unitary(const Program& program) {
  const int n = program.n_qubits();
  const index_t dim = dim_of(n);
  if (n > 20) throw MemoryLimitError("the unitary of " + std::to_string(n) + " qubits needs " +
                                     format_bytes(static_cast<long double>(dim) * dim * sizeof(cplx)));
  AlignedBuffer<cplx> u(static_cast<std::size_t>(dim * dim), "the unitary of " + std::to_string(n) + " qubits");
  const std::vector<Kernel> kernels = compile(program);
  const int nt = dim >= 4 ? max_threads() : 1;
  ErrorTrap trap;
#pragma omp parallel for schedule(dynamic) num_threads(nt) if (nt > 1)
  for (std::int64_t j = 0; j < static_cast<std::int64_t>(dim); ++j) {
    trap.run([&] {
      cplx* col = u.data() + j * dim;
      std::fill(col, col + dim, cplx(0.0));
      col[j] = 1.0;
      apply_kernels(col, n, kernels, 1);
    });
  }
  trap.rethrow();
  return u;
}

}  // namespace tarnvale
