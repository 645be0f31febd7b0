#include "tarnvale/search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include <immintrin.h>

#include <sys/mman.h>

namespace tarnvale {
namespace {

constexpr std::size_t kAlign = 16;  // strides are multiples of a cache line (16 floats)
constexpr std::size_t kRows = 8;    // rows scored together

// Scores R consecutive rows against `q` (both zero-padded to `stride`; the query held in
// double). Products and sums are in double: float32 rows reach 3.4e38, whose products and
// sums float32 cannot hold, and float32 sums of hundreds of terms drift in the last digits.
// Each row keeps four partial sums, the rows' chains interleave so the adds do not wait on
// one another, and the rows share each load of the query. A row gets the same arithmetic
// whatever R it is scored with, so equal rows score equally.
#if defined(__AVX2__) && defined(__FMA__)
// One accumulator of four doubles per row: the rows' FMA chains run side by side, and the
// conversion of four floats to doubles takes its operand straight from memory.
struct Product {
  static __m256d step(__m256d q, __m256d r, __m256d acc) { return _mm256_fmadd_pd(q, r, acc); }
};
struct SquaredDifference {
  static __m256d step(__m256d q, __m256d r, __m256d acc) {
    const __m256d d = _mm256_sub_pd(q, r);
    return _mm256_fmadd_pd(d, d, acc);
  }
};

template <std::size_t R, class Term>
inline void score_rows(const double* __restrict q, const float* __restrict rows, std::size_t stride, double* out,
                       Term) {
  __m256d acc[R];
  for (std::size_t k = 0; k < R; ++k) acc[k] = _mm256_setzero_pd();
  for (std::size_t i = 0; i < stride; i += 4) {
    const __m256d qv = _mm256_load_pd(q + i);
    for (std::size_t k = 0; k < R; ++k)
      acc[k] = Term::step(qv, _mm256_cvtps_pd(_mm_load_ps(rows + k * stride + i)), acc[k]);
  }
  for (std::size_t k = 0; k < R; ++k) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc[k]);
    out[k] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
}

constexpr Product product{};
constexpr SquaredDifference squared_difference{};
#else
typedef float f4 __attribute__((vector_size(16)));
typedef double d4 __attribute__((vector_size(32)));

template <std::size_t R, class Term>
inline void score_rows(const double* __restrict q, const float* __restrict rows, std::size_t stride, double* out,
                       Term term) {
  d4 acc[R] = {};
  for (std::size_t i = 0; i < stride; i += 4) {
    d4 qv;
    std::memcpy(&qv, q + i, sizeof qv);
    for (std::size_t k = 0; k < R; ++k) {
      f4 r;
      std::memcpy(&r, rows + k * stride + i, sizeof r);
      acc[k] += term(qv, __builtin_convertvector(r, d4));
    }
  }
  for (std::size_t k = 0; k < R; ++k) out[k] = (acc[k][0] + acc[k][1]) + (acc[k][2] + acc[k][3]);
}

constexpr auto product = [](d4 x, d4 y) { return x * y; };
constexpr auto squared_difference = [](d4 x, d4 y) {
  const d4 d = x - y;
  return d * d;
};
#endif

// Scores are given to float32 precision, the precision of the rows, so that scores equal
// in truth compare equal and fall back on insertion order; values beyond float32's range
// (a dot product of large rows) keep their double value rather than becoming infinite.
inline double to_row_precision(double x) {
  return std::fabs(x) <= std::numeric_limits<float>::max() ? static_cast<double>(static_cast<float>(x)) : x;
}

double norm(const float* v, std::size_t n) {
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) acc += static_cast<double>(v[i]) * v[i];
  return std::sqrt(acc);
}

// A candidate: larger key is better (euclidean stores the negated distance), so
// one ordering serves every metric. Ties go to the lower slot, the earlier row.
struct Candidate {
  double key;
  std::size_t slot;
};

inline bool better(const Candidate& a, const Candidate& b) {
  return a.key > b.key || (a.key == b.key && a.slot < b.slot);
}

// Keeps the best k candidates seen; the worst sits on top of the heap.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) { heap_.reserve(k); }
  void offer(Candidate c) {
    if (heap_.size() < k_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(c, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }
  std::vector<Candidate>& items() { return heap_; }

 private:
  std::size_t k_;
  std::vector<Candidate> heap_;
};

// Threads for scanning `rows` rows of `stride` floats (a 64-float block is one unit of work).
int scan_threads(std::size_t rows, std::size_t stride) { return threads_for(rows * (stride / 64 + 1)); }

}  // namespace

Metric metric_from_name(std::string_view name) {
  if (name == "cosine") return Metric::Cosine;
  if (name == "dot") return Metric::Dot;
  if (name == "euclidean") return Metric::Euclidean;
  throw ValueError("unknown metric '" + std::string(name) + "' (expected cosine, dot or euclidean)");
}

std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine: return "cosine";
    case Metric::Dot: return "dot";
    default: return "euclidean";
  }
}

VectorIndex::VectorIndex(std::size_t dimension, Metric metric)
    : dim_(dimension), stride_((dimension + kAlign - 1) / kAlign * kAlign), metric_(metric) {
  if (dimension == 0) throw ValueError("an index needs a dimension of at least 1");
}

std::size_t VectorIndex::count() const {
  std::shared_lock lock(mutex_);
  return live_count_;
}

void VectorIndex::check_row(const float* values, std::size_t len, const char* what) const {
  if (len != dim_)
    throw ValueError(std::string(what) + " has " + std::to_string(len) + " values, the index has dimension " +
                     std::to_string(dim_));
  for (std::size_t i = 0; i < len; ++i)
    if (!std::isfinite(values[i])) throw ValueError(std::string(what) + " contains NaN or infinity");
}

void VectorIndex::reserve_slots(std::size_t slots) {
  if (slots <= capacity_) return;
  const std::size_t cap = std::max({slots, capacity_ * 2, std::size_t(64)});
  AlignedBuffer<float> grown(cap * stride_, "a vector index of " + std::to_string(cap) + " rows of " +
                                                std::to_string(dim_) + " floats");
  advise_huge_pages(grown.data(), cap * stride_ * sizeof(float));
  if (used_) std::memcpy(grown.data(), rows_.data(), used_ * stride_ * sizeof(float));
  rows_ = std::move(grown);
  capacity_ = cap;
}

void VectorIndex::write_row(std::size_t slot, const float* values) {
  float* row = rows_.data() + slot * stride_;
  std::memcpy(row, values, dim_ * sizeof(float));
  std::fill(row + dim_, row + stride_, 0.0f);
  if (metric_ == Metric::Cosine) norms_[slot] = norm(values, dim_);
}

void VectorIndex::upsert(const std::string& id, std::span<const float> values) {
  check_row(values.data(), values.size(), "vector");
  std::unique_lock lock(mutex_);
  auto it = slot_of_.find(id);
  if (it != slot_of_.end()) {
    write_row(it->second, values.data());
    return;
  }
  reserve_slots(used_ + 1);
  const std::size_t slot = used_++;
  ids_.push_back(id);
  live_.push_back(1);
  norms_.push_back(0.0);
  slot_of_.emplace(id, slot);
  ++live_count_;
  write_row(slot, values.data());
}

void VectorIndex::upsert(const std::vector<std::string>& ids, const float* rows, std::size_t n_rows,
                         std::size_t cols) {
  if (ids.size() != n_rows)
    throw ValueError(std::to_string(ids.size()) + " id(s) for " + std::to_string(n_rows) + " vector(s)");
  if (cols != dim_)
    throw ValueError("vectors have " + std::to_string(cols) + " values, the index has dimension " +
                     std::to_string(dim_));
  std::int64_t bad = 0;
  const std::int64_t total = static_cast<std::int64_t>(n_rows * cols);
  const int check_nt = threads_for(static_cast<index_t>(total));
#pragma omp parallel for simd reduction(+ : bad) num_threads(check_nt) if (check_nt > 1)
  for (std::int64_t i = 0; i < total; ++i) bad += !std::isfinite(rows[i]);
  if (bad) throw ValueError("vectors contain NaN or infinity");

  std::unique_lock lock(mutex_);
  // Slots first (new ids in order of first appearance), so that nothing changes if growing fails.
  std::vector<std::size_t> slot(n_rows);
  std::unordered_map<std::string, std::size_t> fresh;
  std::size_t next = used_;
  for (std::size_t i = 0; i < n_rows; ++i) {
    auto it = slot_of_.find(ids[i]);
    if (it != slot_of_.end()) {
      slot[i] = it->second;
    } else {
      auto [f, added] = fresh.try_emplace(ids[i], next);
      if (added) ++next;
      slot[i] = f->second;
    }
  }
  reserve_slots(next);
  ids_.resize(next);
  live_.resize(next, 1);
  norms_.resize(next, 0.0);
  for (auto& [id, s] : fresh) ids_[s] = id;
  slot_of_.insert(fresh.begin(), fresh.end());
  used_ = next;
  live_count_ += fresh.size();

  // Only the last row of a repeated id is written, so rows can be copied in parallel.
  std::vector<char> take(n_rows, 0);
  {
    std::vector<char> claimed(next, 0);
    for (std::size_t i = n_rows; i-- > 0;)
      if (!claimed[slot[i]]) claimed[slot[i]] = take[i] = 1;
  }
  const int nt = scan_threads(n_rows, stride_);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(n_rows); ++i)
    if (take[i]) write_row(slot[i], rows + i * cols);
}

bool VectorIndex::remove(const std::string& id) {
  std::unique_lock lock(mutex_);
  auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return false;
  const std::size_t slot = it->second;
  slot_of_.erase(it);
  live_[slot] = 0;
  ids_[slot].clear();
  --live_count_;
  // Deleted slots cost scan time: squeeze them out once they are the majority.
  if (used_ - live_count_ > live_count_ && used_ >= 64) compact();
  return true;
}

void VectorIndex::compact() {
  std::size_t to = 0;
  for (std::size_t from = 0; from < used_; ++from) {
    if (!live_[from]) continue;
    if (to != from) {
      std::memcpy(rows_.data() + to * stride_, rows_.data() + from * stride_, stride_ * sizeof(float));
      ids_[to] = std::move(ids_[from]);
      norms_[to] = norms_[from];
      live_[to] = 1;
      slot_of_[ids_[to]] = to;
    }
    ++to;
  }
  used_ = to;
  ids_.resize(to);
  live_.resize(to);
  norms_.resize(to);
}

std::optional<std::vector<float>> VectorIndex::fetch(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return std::nullopt;
  const float* row = rows_.data() + it->second * stride_;
  return std::vector<float>(row, row + dim_);
}

SearchHits VectorIndex::query(std::span<const float> values, std::size_t top_k) const {
  check_row(values.data(), values.size(), "query");
  AlignedBuffer<double> q(stride_, "a query");
  for (std::size_t i = 0; i < dim_; ++i) q[i] = values[i];
  std::fill(q.data() + dim_, q.data() + stride_, 0.0);
  const double q_norm = metric_ == Metric::Cosine ? norm(values.data(), dim_) : 0.0;

  std::shared_lock lock(mutex_);
  const std::size_t k = std::min(top_k, live_count_);
  SearchHits hits;
  if (k == 0) return hits;

  std::vector<Candidate> pooled;
  auto scan = [&](auto term, auto finish) {
    const std::size_t used = used_, stride = stride_;
    const auto blocks = static_cast<std::int64_t>((used + kRows - 1) / kRows);
    const float* base = rows_.data();
    const double* qp = q.data();
    const int parts = static_cast<int>(std::min<std::int64_t>(scan_threads(used, stride), blocks));
    // One heap per part of the rows, whichever thread scans it, each allocated here: a failed
    // allocation inside the parallel region would end the process instead of raising. A part
    // keeps no more candidates than the rows it scans, so together they hold the best k.
    std::vector<TopK> local;
    local.reserve(parts);
    std::size_t kept = 0;
    for (int p = 0; p < parts; ++p) {
      const auto part_rows = static_cast<std::size_t>(part_begin(blocks, parts, p + 1) - part_begin(blocks, parts, p)) * kRows;
      local.emplace_back(std::min(k, part_rows));  // in place: a copy would drop the reserve
      kept += std::min(k, part_rows);
    }
    pooled.reserve(kept);
    for_each_part(blocks, parts, [&](int p, std::int64_t from, std::int64_t to) {
      TopK& mine = local[p];
      double raw[kRows];
      for (std::int64_t b = from; b < to; ++b) {
        const std::size_t first = static_cast<std::size_t>(b) * kRows, count = std::min(kRows, used - first);
        if (count == kRows) {
          score_rows<kRows>(qp, base + first * stride, stride, raw, term);
        } else {
          for (std::size_t r = 0; r < count; ++r) score_rows<1>(qp, base + (first + r) * stride, stride, raw + r, term);
        }
        for (std::size_t r = 0; r < count; ++r) {
          if (!live_[first + r]) continue;
          mine.offer({to_row_precision(finish(raw[r], first + r)), first + r});
        }
      }
    });
    for (TopK& t : local) pooled.insert(pooled.end(), t.items().begin(), t.items().end());
  };
  switch (metric_) {
    case Metric::Cosine:
      scan(product, [&](double dot, std::size_t slot) {
        const double denom = q_norm * norms_[slot];
        return denom > 0.0 ? std::clamp(dot / denom, -1.0, 1.0) : 0.0;
      });
      break;
    case Metric::Dot: scan(product, [](double dot, std::size_t) { return dot; }); break;
    default: scan(squared_difference, [](double sq, std::size_t) { return -std::sqrt(sq); });
  }
  // Never padded: the parts hold at least k live candidates between them.
  std::sort(pooled.begin(), pooled.end(), better);
  pooled.resize(std::min(k, pooled.size()));

  hits.ids.reserve(k);
  hits.scores.reserve(k);
  for (const Candidate& c : pooled) {
    hits.ids.push_back(ids_[c.slot]);
    hits.scores.push_back(metric_ == Metric::Euclidean ? -c.key : c.key);
  }
  return hits;
}

}  // namespace tarnvale
