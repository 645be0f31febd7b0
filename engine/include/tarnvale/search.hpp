// Exact vector search: every query scores every stored row.
//
// Rows are float32, kept in one growing, 64-byte aligned buffer with a stride
// padded to 16 floats, so that every row takes the same vectorised path and equal
// rows get bit-identical scores. Each row has a string id; metadata stays with
// the caller.
//
// Order: rows keep the position of their first insertion. Replacing a row by id
// (upsert of a known id) keeps that position; deleting frees it. Results are
// ordered best first and ties go to the earlier-inserted row.
//
// Scores: "cosine" and "dot" return similarities, highest first; a zero vector
// (stored or queried) has cosine 0 with everything, and cosines lie in [-1, 1].
// "euclidean" returns the distance, lowest first. Scores are computed in double and
// given to float32 precision (the rows' own), as doubles so that finite rows
// always score finitely, whatever their magnitude.
//
// An index may be read by several threads at once; writes take it exclusively.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnvale/common.hpp"

namespace tarnvale {

enum class Metric { Cosine, Dot, Euclidean };

// "cosine", "dot" or "euclidean"; ValueError otherwise.
Metric metric_from_name(std::string_view name);
std::string_view metric_name(Metric metric);

struct SearchHits {
  std::vector<std::string> ids;
  std::vector<double> scores;  // similarity (descending) or distance (ascending)
};

class VectorIndex {
 public:
  VectorIndex(std::size_t dimension, Metric metric);

  std::size_t dimension() const { return dim_; }
  Metric metric() const { return metric_; }
  std::size_t count() const;

  // Inserts or replaces one row. ValueError for a wrong length or a NaN/infinite value.
  void upsert(const std::string& id, std::span<const float> values);

  // Rows of a row-major (ids.size() × cols) array. Validated as a whole before the
  // index changes; with a repeated id the last row wins, at the first one's position.
  void upsert(const std::vector<std::string>& ids, const float* rows, std::size_t n_rows, std::size_t cols);

  // Whether the id was present.
  bool remove(const std::string& id);

  std::optional<std::vector<float>> fetch(const std::string& id) const;

  // The best min(top_k, count()) rows for `query`.
  SearchHits query(std::span<const float> query, std::size_t top_k) const;

 private:
  void check_row(const float* values, std::size_t len, const char* what) const;
  void reserve_slots(std::size_t slots);
  void write_row(std::size_t slot, const float* values);
  void compact();

  std::size_t dim_;
  std::size_t stride_;  // dim_ rounded up to 16 floats (a cache line)
  Metric metric_;

  AlignedBuffer<float> rows_;        // capacity_ × stride_
  std::size_t capacity_ = 0;         // slots allocated
  std::size_t used_ = 0;             // slots handed out, live or deleted, in insertion order
  std::size_t live_count_ = 0;
  std::vector<std::string> ids_;     // per slot
  std::vector<char> live_;           // per slot
  std::vector<double> norms_;        // per slot, cosine only
  std::unordered_map<std::string, std::size_t> slot_of_;

  mutable std::shared_mutex mutex_;
};

}  // namespace tarnvale
