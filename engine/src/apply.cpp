#include "tarnvale/apply.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <cstdlib>

#include <omp.h>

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
  for (int q : k.zero_controls) p.pos[p.count++] = n - 1 - q;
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
  d4 times(d4 v, d4 w) const { return re * v + im * w; }  // w = swapped(v)
};
inline d4 low_twice(d4 v) { return __builtin_shuffle(v, i4{0, 1, 0, 1}); }
inline d4 high_twice(d4 v) { return __builtin_shuffle(v, i4{2, 3, 2, 3}); }

// Runs body(i) for i in [0, count) on nt threads; one thread runs a plain loop (an OpenMP
// region costs more than a small kernel on a chunk).
template <class Body>
inline void parallel_range(std::int64_t count, int nt, Body&& body) {
  if (nt <= 1) {
    for (std::int64_t i = 0; i < count; ++i) body(i);
    return;
  }
#pragma omp parallel for schedule(static) num_threads(nt)
  for (std::int64_t i = 0; i < count; ++i) body(i);
}

// Calls f(base) for every index whose kernel bits are 0 and control bits 1. When bit 0 is
// not a kernel bit the bases pair up and f2(base) handles base and base + 1 together. The
// bases are stepped through with one add (carrying over the kernel bits), not rebuilt from a
// counter: kernels on low bits have only a few amplitudes between two insertions.
template <class F, class F2>
void for_each_base(int n, const Positions& p, int threads, F&& f, F2&& f2) {
  const bool pairs = p.pos[0] >= 1;
  index_t fixed = pairs ? 1 : 0;
  for (int k = 0; k < p.count; ++k) fixed |= index_t(1) << p.pos[k];
  const index_t count = dim_of(n - p.count - (pairs ? 1 : 0));
  const int nt = threads > 0 ? threads : threads_for(dim_of(n - p.count));
  const index_t set = p.set_mask;
  auto first = [fixed](index_t i) {  // the i-th index with every fixed bit 0
    for (index_t rest = fixed; rest; rest &= rest - 1) i = insert_zero(i, std::countr_zero(rest));
    return i;
  };
  const std::int64_t slices = nt > 1 ? nt : 1;
  parallel_range(slices, nt, [=](std::int64_t t) {
    const index_t from = count / slices * t + std::min<index_t>(t, count % slices);
    const index_t to = from + count / slices + (static_cast<index_t>(t) < count % slices ? 1 : 0);
    // Local copies: the closures' members (state pointer, offsets) then stay in registers
    // instead of being reloaded after every store that might alias them.
    auto one = f;
    auto two = f2;
    const index_t fx = fixed, st = set;
    index_t b = first(from);
    if (pairs) {
      for (index_t i = from; i < to; ++i, b = ((b | fx) + 1) & ~fx) two(b | st);
    } else {
      for (index_t i = from; i < to; ++i, b = ((b | fx) + 1) & ~fx) one(b | st);
    }
  });
}

// One uncontrolled qubit on bit 0: its amplitude pairs are neighbours, one d4 each.
template <class F>
bool for_each_neighbour_pair(int n, const Positions& p, int threads, F&& f) {
  if (p.count != 1 || p.pos[0] != 0 || p.set_mask != 0) return false;
  const index_t pairs = dim_of(n - 1);
  const int nt = threads > 0 ? threads : threads_for(pairs);
  parallel_range(static_cast<std::int64_t>(pairs), nt, [=](std::int64_t i) { f(2 * static_cast<index_t>(i)); });
  return true;
}


// Dense k-qubit kernels. Offsets of the 2^k amplitudes of one group, relative to its base:
// matrix index j has bit (k-1-t) for target t.
void group_offsets_into(int n, const Kernel& k, index_t* off) {
  const int kq = static_cast<int>(k.targets.size());
  const std::size_t d = std::size_t(1) << kq;
  for (std::size_t j = 0; j < d; ++j) {
    off[j] = 0;
    for (int t = 0; t < kq; ++t)
      if (j & (std::size_t(1) << (kq - 1 - t))) off[j] |= qubit_bit(n, k.targets[t]);
  }
}

std::vector<index_t> group_offsets(int n, const Kernel& k) {
  std::vector<index_t> off(std::size_t(1) << k.targets.size());
  group_offsets_into(n, k, off.data());
  return off;
}

// A matrix entry (or a pair of entries, one per lane) for the dense kernels. A product is
// split in two accumulations, re·v and im·v, joined once per output as re_acc + swapped(im_acc):
// with im = (mi, −mi, …) that gives (mr·vr − mi·vi, mr·vi + mi·vr), and no swapped copy of
// each input needs a register.
struct Entry {
  d4 re, im;
  Entry() = default;
  Entry(cplx a, cplx b) : re{a.real(), a.real(), b.real(), b.real()}, im{a.imag(), -a.imag(), b.imag(), -b.imag()} {}
  explicit Entry(cplx a) : Entry(a, a) {}
};

// D = 2^k amplitudes per group, the lowest kernel bit above bit 0: two neighbouring groups
// (bases b and b + 1) share every d4, so each matrix entry multiplies two amplitudes at once.
// The group sits in registers (or L1) while the matrix streams from L1.
template <std::size_t D, bool Real>
void dense_paired(cplx* s, int n, const Kernel& k, const Positions& p, int threads) {
  // On the stack: a chunk's kernel is applied thousands of times per run.
  std::array<index_t, D> offsets;
  group_offsets_into(n, k, offsets.data());
  std::array<Entry, D * D> entries;
  for (std::size_t i = 0; i < D * D; ++i) entries[i] = Entry(k.m[i]);
  const Entry* c = entries.data();
  auto pair = [=](index_t b) {
    // Locals, not the closure's members: the stores below could otherwise alias them and
    // force a reload of every pointer and offset after each store.
    cplx* const st = s;
    const Entry* const ce = c;
    index_t at[D];
#pragma GCC unroll 32
    for (std::size_t j = 0; j < D; ++j) at[j] = b | offsets[j];
    d4 v[D];
#pragma GCC unroll 32
    for (std::size_t j = 0; j < D; ++j) v[j] = load2(st + at[j]);
    if constexpr (Real) {
      // A real matrix needs no imaginary products: half the multiply-adds.
      for (std::size_t r = 0; r < D; r += 2) {
        const Entry* row0 = ce + r * D;
        const Entry* row1 = row0 + D;
        d4 re0 = row0[0].re * v[0], re1 = row0[1].re * v[1], re2 = row1[0].re * v[0], re3 = row1[1].re * v[1];
#pragma GCC unroll 32
        for (std::size_t j = 2; j < D; j += 2) {
          re0 += row0[j].re * v[j];
          re1 += row0[j + 1].re * v[j + 1];
          re2 += row1[j].re * v[j];
          re3 += row1[j + 1].re * v[j + 1];
        }
        store2(st + at[r], re0 + re1);
        store2(st + at[r + 1], re2 + re3);
      }
      return;
    }
    // Two rows at a time, each with even and odd partial sums: eight independent chains keep
    // the FMA units busy instead of waiting on one chain's latency.
    for (std::size_t r = 0; r < D; r += 2) {
      const Entry* row0 = ce + r * D;
      const Entry* row1 = row0 + D;
      d4 re0 = row0[0].re * v[0], im0 = row0[0].im * v[0], re1 = row0[1].re * v[1], im1 = row0[1].im * v[1];
      d4 re2 = row1[0].re * v[0], im2 = row1[0].im * v[0], re3 = row1[1].re * v[1], im3 = row1[1].im * v[1];
#pragma GCC unroll 32
      for (std::size_t j = 2; j < D; j += 2) {
        re0 += row0[j].re * v[j];
        im0 += row0[j].im * v[j];
        re1 += row0[j + 1].re * v[j + 1];
        im1 += row0[j + 1].im * v[j + 1];
        re2 += row1[j].re * v[j];
        im2 += row1[j].im * v[j];
        re3 += row1[j + 1].re * v[j + 1];
        im3 += row1[j + 1].im * v[j + 1];
      }
      store2(st + at[r], (re0 + re1) + swapped(im0 + im1));
      store2(st + at[r + 1], (re2 + re3) + swapped(im2 + im3));
    }
  };
  for_each_base(n, p, threads, [](index_t) {}, pair);
}

// D = 2^k amplitudes per group, bit 0 among the kernel bits (the last target): the group is
// D/2 contiguous pairs. Output pair (r, r+1) takes, from input pair m = (a, b), the lane
// products (M[r][2m]·a, M[r+1][2m+1]·b) plus (M[r][2m+1]·b, M[r+1][2m]·a) of the pair with
// its halves exchanged.
template <std::size_t D, bool Real>
void dense_low(cplx* s, int n, const Kernel& k, const Positions& p, int threads) {
  constexpr std::size_t H = D / 2;
  std::array<index_t, D> offsets;
  group_offsets_into(n, k, offsets.data());
  const cplx* m = k.m.data();
  std::array<Entry, H * H> straight, crossed;
  for (std::size_t r = 0; r < D; r += 2)
    for (std::size_t j = 0; j < D; j += 2) {
      straight[(r / 2) * H + j / 2] = Entry(m[r * D + j], m[(r + 1) * D + j + 1]);
      crossed[(r / 2) * H + j / 2] = Entry(m[r * D + j + 1], m[(r + 1) * D + j]);
    }
  const Entry* cs = straight.data();
  const Entry* cx = crossed.data();
  auto group = [=](index_t b) {
    cplx* const st = s;  // locals, as in dense_paired
    const Entry* const ls = cs;
    const Entry* const lx = cx;
    index_t at[H];
#pragma GCC unroll 32
    for (std::size_t j = 0; j < H; ++j) at[j] = b | offsets[2 * j];
    d4 v[H], x[H];
#pragma GCC unroll 32
    for (std::size_t j = 0; j < H; ++j) {
      v[j] = load2(st + at[j]);
      x[j] = __builtin_shuffle(v[j], i4{2, 3, 0, 1});
    }
    if constexpr (Real) {
      for (std::size_t r = 0; r < H; ++r) {
        const Entry* rs = ls + r * H;
        const Entry* rx = lx + r * H;
        d4 re0 = rs[0].re * v[0], re1 = rx[0].re * x[0];
#pragma GCC unroll 32
        for (std::size_t j = 1; j < H; ++j) {
          re0 += rs[j].re * v[j];
          re1 += rx[j].re * x[j];
        }
        store2(st + at[r], re0 + re1);
      }
      return;
    }
    for (std::size_t r = 0; r < H; ++r) {
      const Entry* rs = ls + r * H;
      const Entry* rx = lx + r * H;
      // Straight and crossed products in separate sums: four independent chains.
      d4 re0 = rs[0].re * v[0], im0 = rs[0].im * v[0], re1 = rx[0].re * x[0], im1 = rx[0].im * x[0];
#pragma GCC unroll 32
      for (std::size_t j = 1; j < H; ++j) {
        re0 += rs[j].re * v[j];
        im0 += rs[j].im * v[j];
        re1 += rx[j].re * x[j];
        im1 += rx[j].im * x[j];
      }
      store2(st + at[r], (re0 + re1) + swapped(im0 + im1));
    }
  };
  for_each_base(n, p, threads, group, [=](index_t b) { group(b); group(b + 1); });
}

// Any size: gather, multiply, scatter, one group at a time (the gather buffer on the stack).
void dense_general(cplx* s, int n, const Kernel& k, const Positions& p, int threads) {
  const std::vector<index_t> offsets = group_offsets(n, k);
  const std::size_t d = offsets.size();
  const index_t* o = offsets.data();
  const cplx* m = k.m.data();
  auto general = [=](index_t b) {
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

bool is_real(const std::vector<cplx>& m) {
  return std::all_of(m.begin(), m.end(), [](cplx c) { return c.imag() == 0.0; });
}

template <bool Real>
void apply_dense_as(cplx* s, int n, const Kernel& k, const Positions& p, int threads, bool low) {
  switch (k.targets.size()) {
    case 2: return low ? dense_low<4, Real>(s, n, k, p, threads) : dense_paired<4, Real>(s, n, k, p, threads);
    case 3: return low ? dense_low<8, Real>(s, n, k, p, threads) : dense_paired<8, Real>(s, n, k, p, threads);
    case 4: return low ? dense_low<16, Real>(s, n, k, p, threads) : dense_paired<16, Real>(s, n, k, p, threads);
    case 5: return low ? dense_low<32, Real>(s, n, k, p, threads) : dense_paired<32, Real>(s, n, k, p, threads);
    default: return dense_general(s, n, k, p, threads);
  }
}

void apply_dense(cplx* s, int n, const Kernel& k, const Positions& p, int threads) {
  // Targets ascend (see dense_kernel), so bit 0 is a target exactly when the last one is qubit n-1.
  const bool low = k.targets.back() == n - 1;
  const bool control_on_bit0 = p.pos[0] == 0 && !low;
  if (control_on_bit0) return dense_general(s, n, k, p, threads);
  if (is_real(k.m)) return apply_dense_as<true>(s, n, k, p, threads, low);
  apply_dense_as<false>(s, n, k, p, threads, low);
}

// Products of one-qubit diagonals on many qubits, one pass over the 2^m amplitudes of `s`:
// the factor of amplitude x is `scale` times the product over the targets of their entry for
// x's bit. The factors of bits [0, 7) and [7, 14) come from two small tables, those of higher
// bits are one constant per run of 2^14 amplitudes: two complex products per amplitude for any
// number of targets (m >= 1: amplitudes go in neighbouring pairs).
void apply_diag_n(cplx* s, int m, const Kernel& k, int threads, cplx scale = 1.0) {
  std::array<std::array<cplx, 2>, kMaxQubits> f;
  for (auto& e : f) e = {cplx(1.0), cplx(1.0)};
  for (std::size_t i = 0; i < k.targets.size(); ++i) {
    const int b = m - 1 - k.targets[i];
    f[b][0] = mul(f[b][0], k.m[2 * i]);
    f[b][1] = mul(f[b][1], k.m[2 * i + 1]);
  }
  const int la = std::min(m, 7), lb = std::min(m, 14);
  auto table = [&f](int from, int to, cplx* t) {
    t[0] = 1.0;
    for (int b = from; b < to; ++b) {
      const index_t h = index_t(1) << (b - from);
      for (index_t j = 0; j < h; ++j) {
        t[j | h] = mul(t[j], f[b][1]);
        t[j] = mul(t[j], f[b][0]);
      }
    }
  };
  std::array<cplx, 128> a, bt;
  table(0, la, a.data());
  table(la, lb, bt.data());
  d4 pre[64], pim[64];  // lane factors of neighbouring amplitudes, as CPair holds them
  for (int j = 0; 2 * j + 1 < (1 << la); ++j) {
    const CPair pair(a[2 * j], a[2 * j + 1]);
    pre[j] = pair.re;
    pim[j] = pair.im;
  }
  const index_t outer = dim_of(m - lb), mids = dim_of(lb - la), run = dim_of(la);
  const int nt = threads > 0 ? threads : threads_for(dim_of(m));
  parallel_range(static_cast<std::int64_t>(outer), outer > 1 ? nt : 1, [&](std::int64_t hi) {
    const index_t at = static_cast<index_t>(hi) << lb;
    cplx h = scale;
    for (int b = lb; b < m; ++b) h = mul(h, f[b][(at >> b) & 1]);
    for (index_t mid = 0; mid < mids; ++mid) {
      cplx* row = s + at + mid * run;
      const cplx c = mul(bt[mid], h);
      const CScalar cs(c);
      for (index_t j = 0; j < run; j += 2) {
        const d4 y = cs * load2(row + j);
        store2(row + j, pre[j / 2] * y + pim[j / 2] * swapped(y));
      }
    }
  });
}

// Coefficients of a one-qubit dense kernel [[m0, m1], [m2, m3]] acting on an amplitude pair
// (x, y): x' = m0·x + m1·y, y' = m2·x + m3·y, for a neighbouring pair in one d4, one pair
// of scalars, or two pairs of d4 (base and base + 1 side by side).
struct ComplexDense1 {
  CScalar m0, m1, m2, m3;
  CPair col0, col1;
  explicit ComplexDense1(const std::vector<cplx>& m)
      : m0(m[0]), m1(m[1]), m2(m[2]), m3(m[3]), col0(m[0], m[2]), col1(m[1], m[3]) {}
  d4 neighbours(d4 v) const { return col0 * low_twice(v) + col1 * high_twice(v); }
  void scalars(cplx& x, cplx& y) const {
    const cplx a0 = x, a1 = y;
    x = mul(m0.c, a0) + mul(m1.c, a1);
    y = mul(m2.c, a0) + mul(m3.c, a1);
  }
  void vectors(d4& x, d4& y) const {
    const d4 a0 = x, a1 = y, w0 = swapped(a0), w1 = swapped(a1);
    x = m0.times(a0, w0) + m1.times(a1, w1);
    y = m2.times(a0, w0) + m3.times(a1, w1);
  }
};

// A real matrix needs no imaginary products: two real multiply-adds per amplitude.
struct RealDense1 {
  double r0, r1, r2, r3;
  d4 c0, c1, q0, q1, q2, q3;
  explicit RealDense1(const std::vector<cplx>& m)
      : r0(m[0].real()), r1(m[1].real()), r2(m[2].real()), r3(m[3].real()), c0{r0, r0, r2, r2}, c1{r1, r1, r3, r3},
        q0{r0, r0, r0, r0}, q1{r1, r1, r1, r1}, q2{r2, r2, r2, r2}, q3{r3, r3, r3, r3} {}
  d4 neighbours(d4 v) const { return c0 * low_twice(v) + c1 * high_twice(v); }
  void scalars(cplx& x, cplx& y) const {
    const cplx a0 = x, a1 = y;
    x = r0 * a0 + r1 * a1;
    y = r2 * a0 + r3 * a1;
  }
  void vectors(d4& x, d4& y) const {
    const d4 a0 = x, a1 = y;
    x = q0 * a0 + q1 * a1;
    y = q2 * a0 + q3 * a1;
  }
};

// A one-qubit dense kernel on bit t, its arithmetic given by Coeffs (above).
template <class Coeffs>
void dense1(cplx* s, int n, index_t t, const Positions& p, int threads, const Coeffs c) {
  if (for_each_neighbour_pair(n, p, threads, [=](index_t b) { store2(s + b, c.neighbours(load2(s + b))); })) return;
  for_each_base(
      n, p, threads, [=](index_t b) { c.scalars(s[b], s[b | t]); },
      [=](index_t b) {
        __builtin_prefetch(s + b + kPrefetch, 1);
        __builtin_prefetch(s + (b | t) + kPrefetch, 1);
        d4 a0 = load2(s + b), a1 = load2(s + (b | t));
        c.vectors(a0, a1);
        store2(s + b, a0);
        store2(s + (b | t), a1);
      });
}

void apply_kernel(cplx* s, int n, const Kernel& k, int threads) {
  if (k.type == Kernel::Type::DiagN) return apply_diag_n(s, n, k, threads);
  const Positions p = positions_of(n, k);
  switch (k.type) {
    case Kernel::Type::DiagN:
      break;
    case Kernel::Type::Dense1: {
      const index_t t = qubit_bit(n, k.targets[0]);
      if (is_real(k.m)) return dense1(s, n, t, p, threads, RealDense1(k.m));  // RY, H and their products
      dense1(s, n, t, p, threads, ComplexDense1(k.m));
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
    case Kernel::Type::DenseK:
      apply_dense(s, n, k, p, threads);
      break;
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

// A dense kernel with its targets in ascending qubit order (the last target on the lowest
// bit, which the dense kernels' neighbour-pair path relies on); the matrix is permuted to match.
Kernel dense_kernel(std::vector<int> targets, std::vector<int> controls, std::vector<cplx> m) {
  const int k = static_cast<int>(targets.size());
  std::vector<int> order(k);
  for (int i = 0; i < k; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return targets[a] < targets[b]; });
  bool sorted = true;
  for (int i = 0; i < k; ++i) sorted = sorted && order[i] == i;
  if (!sorted) {
    const std::size_t d = std::size_t(1) << k;
    // New index bit (k-1-i) is old target order[i]'s bit (k-1-order[i]).
    auto old_index = [&](std::size_t j) {
      std::size_t o = 0;
      for (int i = 0; i < k; ++i)
        if (j & (std::size_t(1) << (k - 1 - i))) o |= std::size_t(1) << (k - 1 - order[i]);
      return o;
    };
    std::vector<std::size_t> map(d);
    for (std::size_t j = 0; j < d; ++j) map[j] = old_index(j);
    std::vector<cplx> p(d * d);
    for (std::size_t r = 0; r < d; ++r)
      for (std::size_t c = 0; c < d; ++c) p[r * d + c] = m[map[r] * d + map[c]];
    m = std::move(p);
    std::vector<int> t(k);
    for (int i = 0; i < k; ++i) t[i] = targets[order[i]];
    targets = std::move(t);
  }
  return Kernel{Kernel::Type::DenseK, std::move(targets), std::move(controls), std::move(m), {}};
}

constexpr std::size_t kFuseLookahead = 4096;

// The specialised kernel of one op on its own (null when it does nothing).
void emit_op(std::vector<Kernel>& out, const Program& program, const Op& op, const double* pp) {
  const int* qs = program.qubits().data() + op.qubit_offset;
  const int nc = op.n_controls;
  const int* tg = qs + nc;
  std::vector<int> controls(qs, qs + nc);
  auto with = [&](std::initializer_list<int> extra) {
    std::vector<int> c = controls;
    c.insert(c.end(), extra);
    return c;
  };
  switch (op.kind) {
    case GateKind::I: break;
    case GateKind::CNOT: out.push_back(one_qubit_kernel(matrix_1q(GateKind::X, nullptr), tg[1], with({tg[0]}))); break;
    case GateKind::CCX:
      out.push_back(one_qubit_kernel(matrix_1q(GateKind::X, nullptr), tg[2], with({tg[0], tg[1]})));
      break;
    case GateKind::CZ: out.push_back(one_qubit_kernel(matrix_1q(GateKind::Z, nullptr), tg[1], with({tg[0]}))); break;
    case GateKind::SWAP: out.push_back(Kernel{Kernel::Type::Swap, {tg[0], tg[1]}, controls, {}, {}}); break;
    case GateKind::CSWAP: out.push_back(Kernel{Kernel::Type::Swap, {tg[1], tg[2]}, with({tg[0]}), {}, {}}); break;
    case GateKind::MS:
    case GateKind::MATRIX: {
      const int arity = op.arity();
      const cplx* mat = op.kind == GateKind::MATRIX ? program.matrices().data() + op.matrix_offset : nullptr;
      std::vector<cplx> d = dense_matrix(op.kind, pp, mat, arity);
      if (arity == 1)
        out.push_back(one_qubit_kernel({d[0], d[1], d[2], d[3]}, tg[0], controls));
      else
        out.push_back(dense_kernel(std::vector<int>(tg, tg + arity), controls, std::move(d)));
      break;
    }
    default: out.push_back(one_qubit_kernel(matrix_1q(op.kind, pp), tg[0], controls));  // one-qubit kinds
  }
}

// An op seen by the fuser: its qubits (controls first, as the op lists them) and their mask.
// An item with `diag` set stands for no op of the program but for deferred one-qubit
// diagonals (see defer_diagonals).
struct Item {
  std::uint32_t op;
  std::uint64_t mask;   // bit q for qubit q
  std::uint64_t flips;  // qubits whose value the op may change (not its controls, nor under a diagonal)
  int width;
  int diag = -1;        // index into the deferred diagonals
};

// One-qubit diagonals gathered past the gates they commute with: per qubit (ascending) its
// entries for 0 and 1.
struct Diagonals {
  std::vector<int> qubits;
  std::vector<cplx> entries;
};

std::uint64_t flipped_qubits(const Op& op, const int* qs) {
  const int* tg = qs + op.n_controls;
  auto bit = [](int q) { return std::uint64_t(1) << q; };
  switch (op.kind) {
    case GateKind::CNOT: return bit(tg[1]);
    case GateKind::CZ: return 0;
    case GateKind::CCX: return bit(tg[2]);
    case GateKind::CSWAP: return bit(tg[1]) | bit(tg[2]);
    default: break;
  }
  const int arity = op.arity();
  if (arity == 1 && op.kind != GateKind::MATRIX && is_diagonal_1q(op.kind)) return 0;
  std::uint64_t m = 0;
  for (int t = 0; t < arity; ++t) m |= bit(tg[t]);
  return m;
}

// The op's unitary over its own qubits (controls first, most significant): identity except
// the block where every control is 1, which holds the gate's matrix.
std::vector<cplx> op_unitary(const Program& program, const Op& op, const double* pp) {
  const int arity = op.arity(), width = static_cast<int>(op.n_qubits);
  const cplx* mat = op.kind == GateKind::MATRIX ? program.matrices().data() + op.matrix_offset : nullptr;
  const std::vector<cplx> g = dense_matrix(op.kind, pp, mat, arity);
  const std::size_t d = std::size_t(1) << width, a = std::size_t(1) << arity, start = d - a;
  std::vector<cplx> u(d * d, 0.0);
  for (std::size_t i = 0; i < start; ++i) u[i * d + i] = 1.0;
  for (std::size_t r = 0; r < a; ++r)
    for (std::size_t c = 0; c < a; ++c) u[(start + r) * d + start + c] = g[r * a + c];
  return u;
}

// m (d × d over the block's `block` qubits, ascending) ← u · m, u acting on `qubits`.
void left_multiply(std::vector<cplx>& m, const std::vector<int>& block, const int* qubits, int width,
                   const std::vector<cplx>& u) {
  const int k = static_cast<int>(block.size());
  const std::size_t d = std::size_t(1) << k, a = std::size_t(1) << width;
  std::vector<std::size_t> bit(width);
  for (int i = 0; i < width; ++i) {
    const int local = static_cast<int>(std::find(block.begin(), block.end(), qubits[i]) - block.begin());
    bit[i] = std::size_t(1) << (k - 1 - local);  // u's index bit (width-1-i)
  }
  std::size_t covered = 0;
  for (std::size_t b : bit) covered |= b;
  std::vector<std::size_t> off(a, 0);
  for (std::size_t j = 0; j < a; ++j)
    for (int i = 0; i < width; ++i)
      if (j & (std::size_t(1) << (width - 1 - i))) off[j] |= bit[i];
  std::vector<cplx> v(a);
  for (std::size_t col = 0; col < d; ++col)
    for (std::size_t base = 0; base < d; ++base) {
      if (base & covered) continue;
      for (std::size_t j = 0; j < a; ++j) v[j] = m[(base | off[j]) * d + col];
      for (std::size_t r = 0; r < a; ++r) {
        cplx acc = 0.0;
        for (std::size_t j = 0; j < a; ++j) acc += u[r * a + j] * v[j];
        m[(base | off[r]) * d + col] = acc;
      }
    }
}

// A fused block's kernels. A block qubit that the matrix never flips (every entry joining
// rows and columns that differ in its bit is zero, as when the qubit only controls gates of
// the block) selects one of two smaller matrices: the block then runs as one kernel per
// selector value, each controlled on it, at half the multiply-adds per selector (a 3-qubit
// ladder block with a control qubit costs a 2-qubit pass). Selectors on the two lowest bits
// are kept dense: a half pass over them still moves every cache line.
void emit_block(std::vector<Kernel>& out, int n, std::vector<int> qubits, std::vector<cplx> m) {
  const int k = static_cast<int>(qubits.size());
  const std::size_t d = std::size_t(1) << k;
  std::size_t sel = 0;  // matrix-index bits of the selector qubits
  for (int t = 0; t < k; ++t) {
    if (n - 1 - qubits[t] < 2) continue;
    const std::size_t bit = std::size_t(1) << (k - 1 - t);
    bool kept = true;
    for (std::size_t r = 0; r < d && kept; ++r)
      for (std::size_t c = 0; c < d; ++c)
        if (((r ^ c) & bit) && m[r * d + c] != cplx(0.0)) { kept = false; break; }
    if (kept) sel |= bit;
  }
  const int ns = std::popcount(sel);
  if (ns == 0 || ns == k) {
    out.push_back(dense_kernel(std::move(qubits), {}, std::move(m)));
    return;
  }
  std::vector<int> rest, selectors;
  std::vector<std::size_t> rest_bits, sel_bits;
  for (int t = 0; t < k; ++t) {
    const std::size_t bit = std::size_t(1) << (k - 1 - t);
    if (sel & bit) {
      selectors.push_back(qubits[t]);
      sel_bits.push_back(bit);
    } else {
      rest.push_back(qubits[t]);
      rest_bits.push_back(bit);
    }
  }
  const int kr = static_cast<int>(rest.size());
  const std::size_t dr = std::size_t(1) << kr;
  // Full matrix index of sub-index j (over the remaining qubits, first most significant).
  auto spread = [&](std::size_t j, std::size_t base) {
    for (int i = 0; i < kr; ++i)
      if (j & (std::size_t(1) << (kr - 1 - i))) base |= rest_bits[i];
    return base;
  };
  for (std::size_t v = 0; v < (std::size_t(1) << ns); ++v) {
    std::size_t base = 0;
    std::vector<int> ones, zeros;
    for (int i = 0; i < ns; ++i) {
      if (v & (std::size_t(1) << (ns - 1 - i))) {
        base |= sel_bits[i];
        ones.push_back(selectors[i]);
      } else {
        zeros.push_back(selectors[i]);
      }
    }
    std::vector<cplx> a(dr * dr);
    bool identity = true;
    for (std::size_t r = 0; r < dr; ++r)
      for (std::size_t c = 0; c < dr; ++c) {
        a[r * dr + c] = m[spread(r, base) * d + spread(c, base)];
        identity = identity && a[r * dr + c] == cplx(r == c ? 1.0 : 0.0);
      }
    if (identity) continue;
    Kernel kern = kr == 1 ? one_qubit_kernel({a[0], a[1], a[2], a[3]}, rest[0], std::move(ones))
                          : dense_kernel(rest, std::move(ones), std::move(a));
    kern.zero_controls = std::move(zeros);
    out.push_back(std::move(kern));
  }
}

}  // namespace

namespace {

// Kernels for the items, fused greedily in program order: a block starts at the first
// unplaced item and takes each later item whose qubits keep it within max_fused qubits,
// unless an earlier item left out of the block (so still to come) touches one of its qubits.
// Items in a block and items skipped over it then act on disjoint qubits, so moving the block
// ahead keeps the product.
std::vector<Kernel> fuse(const Program& program, const double* pbase, int max_fused, const std::vector<Item>& items,
                         const std::vector<Diagonals>& diags) {
  const auto& ops = program.ops();
  const int* all_qubits = program.qubits().data();
  const int nq = program.n_qubits();
  auto emit_item = [&](std::vector<Kernel>& out, const Item& it) {
    if (it.diag < 0) {
      const Op& op = ops[it.op];
      emit_op(out, program, op, pbase + op.param_offset);
      return;
    }
    const Diagonals& g = diags[it.diag];
    if (g.qubits.size() == 1)
      out.push_back(one_qubit_kernel({g.entries[0], 0.0, 0.0, g.entries[1]}, g.qubits[0], {}));
    else
      out.push_back(Kernel{Kernel::Type::DiagN, g.qubits, {}, g.entries, {}});
  };
  std::vector<Kernel> out;
  out.reserve(items.size());
  const std::uint64_t selectable = nq > 2 ? (std::uint64_t(1) << (nq - 2)) - 1 : 0;  // bits 2 and up
  std::vector<char> placed(items.size(), 0);
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (placed[i]) continue;
    placed[i] = 1;
    if (items[i].width > max_fused) {
      emit_item(out, items[i]);
      continue;
    }
    std::uint64_t block = items[i].mask, blocked = 0, flipped = items[i].flips;
    members.assign(1, i);
    // The look-ahead ends once every qubit of the block is blocked, or after a bounded scan.
    const std::size_t horizon = std::min(items.size(), i + 1 + kFuseLookahead);
    for (std::size_t j = i + 1; j < horizon && (block & ~blocked) != 0; ++j) {
      if (placed[j]) continue;
      const std::uint64_t mask = items[j].mask;
      // A block qubit that no member flips lets the block run at half the cost (see
      // emit_block); an item that would flip it waits for a later block.
      const bool keeps_selectors = (items[j].flips & block & ~flipped & selectable) == 0;
      if (items[j].width <= max_fused && !(mask & blocked) && std::popcount(block | mask) <= max_fused &&
          keeps_selectors) {
        block |= mask;
        flipped |= items[j].flips;
        placed[j] = 1;
        members.push_back(j);
      } else {
        blocked |= mask;
      }
    }
    if (members.size() == 1) {
      emit_item(out, items[i]);
      continue;
    }
    std::vector<int> qubits;
    for (int q = 0; q < 64; ++q)
      if (block >> q & 1) qubits.push_back(q);
    const std::size_t d = std::size_t(1) << qubits.size();
    std::vector<cplx> m(d * d, 0.0);
    for (std::size_t r = 0; r < d; ++r) m[r * d + r] = 1.0;
    for (std::size_t idx : members) {
      const Item& it = items[idx];
      if (it.diag >= 0) {
        const Diagonals& g = diags[it.diag];
        left_multiply(m, qubits, g.qubits.data(), 1, {g.entries[0], 0.0, 0.0, g.entries[1]});
        continue;
      }
      const Op& op = ops[it.op];
      left_multiply(m, qubits, all_qubits + op.qubit_offset, static_cast<int>(op.n_qubits),
                    op_unitary(program, op, pbase + op.param_offset));
    }
    if (qubits.size() == 1) {
      const Mat2 m2{m[0], m[1], m[2], m[3]};
      if (!is_identity(m2)) out.push_back(one_qubit_kernel(m2, qubits[0], {}));
    } else {
      emit_block(out, nq, std::move(qubits), std::move(m));
    }
  }
  return out;
}

// Diagonals of this many qubits or more, once gathered, run as one pass of their own.
constexpr int kMinDiagonalPass = 3;

// Moves uncontrolled one-qubit diagonals (RZ, phase gates) later, past every gate that does
// not flip their qubit (gates commute with a diagonal on a qubit they only read), and gathers
// them until a gate flips one of their qubits. Gathered from kMinDiagonalPass qubits on, they
// become one item of their own (a single pass for all of them, and the blocks around them
// stay real when the rest is real: rotation layers of RY with CNOT ladders); fewer go back
// into the stream, one merged diagonal per qubit, to be fused as usual.
bool defer_diagonals(const Program& program, const double* pbase, std::vector<Item>& items,
                     std::vector<Diagonals>& diags) {
  const auto& ops = program.ops();
  const int* all_qubits = program.qubits().data();
  std::vector<Item> out;
  out.reserve(items.size());
  std::array<std::array<cplx, 2>, 64> pending;
  std::uint64_t held = 0;
  bool passes = false;
  auto flush = [&] {
    if (!held) return;
    if (std::popcount(held) >= kMinDiagonalPass) {
      Diagonals g;
      for (int q = 0; q < 64; ++q)
        if (held >> q & 1) {
          g.qubits.push_back(q);
          g.entries.insert(g.entries.end(), pending[q].begin(), pending[q].end());
        }
      out.push_back(Item{0, held, 0, 64, static_cast<int>(diags.size())});
      diags.push_back(std::move(g));
      passes = true;
    } else {
      for (int q = 0; q < 64; ++q)
        if (held >> q & 1) {
          out.push_back(Item{0, std::uint64_t(1) << q, 0, 1, static_cast<int>(diags.size())});
          diags.push_back(Diagonals{{q}, {pending[q][0], pending[q][1]}});
        }
    }
    held = 0;
  };
  for (const Item& it : items) {
    const Op& op = ops[it.op];
    if (op.n_qubits == 1 && op.kind != GateKind::MATRIX && is_diagonal_1q(op.kind)) {
      const int q = all_qubits[op.qubit_offset];
      const Mat2 m = matrix_1q(op.kind, pbase + op.param_offset);
      const std::uint64_t bit = std::uint64_t(1) << q;
      if (!(held & bit)) pending[q] = {cplx(1.0), cplx(1.0)};
      pending[q] = {mul(m[0], pending[q][0]), mul(m[3], pending[q][1])};
      held |= bit;
      continue;
    }
    if (it.flips & held) flush();
    out.push_back(it);
  }
  flush();
  if (passes) items = std::move(out);
  return passes;
}

// Multiply-adds per amplitude, relative: a kernel controlled on c qubits sweeps 1/2^c of the state.
double cost_of(const std::vector<Kernel>& kernels) {
  double total = 0.0;
  for (const Kernel& k : kernels) {
    double per = 0.0;
    switch (k.type) {
      case Kernel::Type::Diag1: per = 1.0; break;
      case Kernel::Type::Dense1: per = is_real(k.m) ? 1.0 : 2.0; break;
      case Kernel::Type::PermX:
      case Kernel::Type::Swap: per = 0.5; break;
      case Kernel::Type::DiagN: per = 2.0; break;
      case Kernel::Type::DenseK: per = std::ldexp(is_real(k.m) ? 0.5 : 1.0, static_cast<int>(k.targets.size())); break;
    }
    total += std::ldexp(per, -static_cast<int>(k.controls.size() + k.zero_controls.size()));
  }
  return total;
}

}  // namespace

std::vector<Kernel> compile(const Program& program, const double* params, int max_fused) {
  const double* pbase = params ? params : program.params().data();
  if (params) check_angles(program, params);  // the program's own were checked when it was built
  if (max_fused < 0) max_fused = threads_for(dim_of(program.n_qubits())) > 1 ? kThreadedMaxFused : kDefaultMaxFused;
  // Dense kernels hold at most kMaxMatrixQubits qubits; gathered diagonals (width 64) never fuse.
  max_fused = std::min(max_fused, kMaxMatrixQubits);

  const auto& ops = program.ops();
  const int* all_qubits = program.qubits().data();
  std::vector<Item> items;
  items.reserve(ops.size());
  for (std::uint32_t j = 0; j < ops.size(); ++j) {
    const Op& op = ops[j];
    if (op.kind == GateKind::I) continue;
    std::uint64_t mask = 0;
    for (std::uint32_t t = 0; t < op.n_qubits; ++t) mask |= std::uint64_t(1) << all_qubits[op.qubit_offset + t];
    items.push_back({j, mask, flipped_qubits(op, all_qubits + op.qubit_offset), static_cast<int>(op.n_qubits)});
  }
  std::vector<Diagonals> none;
  std::vector<Kernel> plain = fuse(program, pbase, max_fused, items, none);
  if (max_fused < 1) return plain;
  // Gathering diagonals costs a pass of its own; it pays only when it makes blocks real.
  std::vector<Diagonals> diags;
  if (!defer_diagonals(program, pbase, items, diags)) return plain;
  std::vector<Kernel> deferred = fuse(program, pbase, max_fused, items, diags);
  return cost_of(deferred) < cost_of(plain) ? deferred : plain;
}

namespace {

// Cache blocking. A run of consecutive kernels that together touch at most kLocalBits bits of
// the index is applied chunk by chunk: a chunk is the 2^kLocalBits amplitudes (256 KiB, inside
// a core's L2) that share the values of every other bit, and every kernel of the run acts on
// one chunk before the next: one pass over memory for the whole run instead of one per kernel.
// Chunks go to the threads, so a run also needs no barrier between its kernels. When the run's
// bits are the low ones a chunk is a contiguous block, worked in place. States larger than the
// last-level cache, applied on several threads, also gather runs that touch higher bits: such a
// chunk is copied in pieces (contiguous below the lowest bit outside it) into a buffer of the
// thread's, worked there and copied back. Measured on 24 qubits: 30% off the layered circuit on
// 8 threads, where the threads share the memory bus; slower on one thread, and on states that
// fit the cache every pass already hits it.
constexpr int kLocalBits = 14;
constexpr int kGatherFrom = 24;  // qubits: a 256 MiB state (measured slower at 22)
// Bits every gathered chunk holds: pieces of at least 2^kPieceBits amplitudes (whole cache
// lines, long enough for the hardware prefetcher).
constexpr int kPieceBits = 7;

// Index bits a kernel reads or writes (none for DiagN: its factors of bits outside a chunk are
// one constant per chunk).
std::uint64_t bits_of(const Kernel& k, int n) {
  if (k.type == Kernel::Type::DiagN) return 0;
  std::uint64_t b = 0;
  for (int q : k.targets) b |= qubit_bit(n, q);
  for (int q : k.controls) b |= qubit_bit(n, q);
  for (int q : k.zero_controls) b |= qubit_bit(n, q);
  return b;
}

// Spreads the low bits of v over the set bits of mask, lowest first.
index_t deposit(index_t v, std::uint64_t mask) {
  index_t out = 0;
  for (; mask && v; mask &= mask - 1, v >>= 1)
    if (v & 1) out |= mask & -mask;
  return out;
}

// A run's kernel as a chunk sees it: qubits renumbered within the chunk's kLocalBits (slot[b]:
// the chunk bit of state bit b). DiagN keeps the entries of its qubits inside the chunk; those
// of the others (state bit, entries for 0 and 1) give its constant per chunk.
struct ChunkKernel {
  Kernel k;
  std::vector<int> outer_bits;
  std::vector<cplx> outer_entries;
};

ChunkKernel localised(const Kernel& k, int n, const std::array<int, 64>& slot) {
  ChunkKernel out{k, {}, {}};
  auto local = [&](int q) { return kLocalBits - 1 - slot[n - 1 - q]; };
  if (k.type != Kernel::Type::DiagN) {
    for (int& q : out.k.targets) q = local(q);
    for (int& q : out.k.controls) q = local(q);
    for (int& q : out.k.zero_controls) q = local(q);
    return out;
  }
  out.k.targets.clear();
  out.k.m.clear();
  for (std::size_t i = 0; i < k.targets.size(); ++i) {
    const int bit = n - 1 - k.targets[i];
    if (slot[bit] >= 0) {
      out.k.targets.push_back(local(k.targets[i]));
      out.k.m.insert(out.k.m.end(), {k.m[2 * i], k.m[2 * i + 1]});
    } else {
      out.outer_bits.push_back(bit);
      out.outer_entries.insert(out.outer_entries.end(), {k.m[2 * i], k.m[2 * i + 1]});
    }
  }
  return out;
}

void apply_chunk_kernel(cplx* chunk, const ChunkKernel& ck, index_t base) {
  if (ck.k.type != Kernel::Type::DiagN) return apply_kernel(chunk, kLocalBits, ck.k, 1);
  cplx h = 1.0;
  for (std::size_t i = 0; i < ck.outer_bits.size(); ++i)
    h = mul(h, ck.outer_entries[2 * i + ((base >> ck.outer_bits[i]) & 1)]);
  apply_diag_n(chunk, kLocalBits, ck.k, 1, h);
}

// Kernels [from, to), which touch `bits` (at most kLocalBits of them), chunk by chunk.
void apply_run(cplx* state, int n, const std::vector<Kernel>& kernels, std::size_t from, std::size_t to,
               std::uint64_t bits, int threads, AlignedBuffer<cplx>& buffers) {
  std::uint64_t inner = bits;  // the chunk's bits: the run's, then the lowest others
  for (int b = 0; std::popcount(inner) < kLocalBits; ++b) inner |= std::uint64_t(1) << b;
  std::array<int, 64> slot;
  slot.fill(-1);
  for (int b = 0, next = 0; b < n; ++b)
    if (inner >> b & 1) slot[b] = next++;
  std::vector<ChunkKernel> run;
  run.reserve(to - from);
  for (std::size_t k = from; k < to; ++k) run.push_back(localised(kernels[k], n, slot));

  const std::uint64_t outer = (dim_of(n) - 1) & ~inner;
  const int low = std::countr_one(inner);  // contiguous bits of each piece
  const bool contiguous = low == kLocalBits;
  const index_t chunks = dim_of(n - kLocalBits), piece = dim_of(low);
  std::vector<index_t> pieces(contiguous ? 0 : dim_of(kLocalBits - low));  // piece starts in the chunk
  for (index_t r = 0; r < pieces.size(); ++r) pieces[r] = deposit(r << low, inner);
  const int nt = threads > 0 ? threads : threads_for(dim_of(n));
  if (!contiguous && buffers.size() < static_cast<std::size_t>(nt) * dim_of(kLocalBits))
    buffers = AlignedBuffer<cplx>(static_cast<std::size_t>(nt) * dim_of(kLocalBits), "chunk buffers");
  ErrorTrap trap;
#pragma omp parallel num_threads(nt) if (nt > 1)
  {
    cplx* buf = contiguous ? nullptr : buffers.data() + static_cast<std::size_t>(omp_get_thread_num()) * dim_of(kLocalBits);
#pragma omp for schedule(static)
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(chunks); ++c)
      trap.run([&] {
        const index_t base = deposit(static_cast<index_t>(c), outer);
        if (contiguous) {
          for (const ChunkKernel& k : run) apply_chunk_kernel(state + base, k, base);
          return;
        }
        for (index_t r = 0; r < pieces.size(); ++r)
          std::memcpy(static_cast<void*>(buf + r * piece), state + base + pieces[r], piece * sizeof(cplx));
        for (const ChunkKernel& k : run) apply_chunk_kernel(buf, k, base);
        for (index_t r = 0; r < pieces.size(); ++r)
          std::memcpy(static_cast<void*>(state + base + pieces[r]), buf + r * piece, piece * sizeof(cplx));
      });
  }
  trap.rethrow();
}

}  // namespace

void apply_kernels(cplx* state, int n, const std::vector<Kernel>& kernels, int threads) {
  if (n <= kLocalBits) {
    for (const Kernel& k : kernels) apply_kernel(state, n, k, threads);
    return;
  }
  const bool gather = n >= kGatherFrom && (threads > 0 ? threads : threads_for(dim_of(n))) > 1;
  const std::uint64_t allowed = gather ? ~std::uint64_t(0) : dim_of(kLocalBits) - 1;
  const std::uint64_t start = gather ? dim_of(kPieceBits) - 1 : 0;
  AlignedBuffer<cplx> buffers;
  for (std::size_t i = 0; i < kernels.size();) {
    std::uint64_t bits = start;
    std::size_t j = i;
    for (; j < kernels.size(); ++j) {
      const std::uint64_t b = bits | bits_of(kernels[j], n);
      if (std::popcount(b) > kLocalBits || (b & ~allowed)) break;
      bits = b;
    }
    if (j - i < 2) {
      apply_kernel(state, n, kernels[i], threads);
      ++i;
      continue;
    }
    apply_run(state, n, kernels, i, j, bits, threads, buffers);
    i = j;
  }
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
  const std::vector<Kernel> kernels = compile(program, nullptr, kDefaultMaxFused);  // columns run on one thread each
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
