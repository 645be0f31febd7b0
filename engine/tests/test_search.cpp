/*
 * Checks VectorIndex, a vector search keyed by string id, against hand-worked scores for the
 * cosine, dot and Euclidean metrics. The tests fix its ranking rules: cosine and dot rank high
 * scores first, and Euclidean ranks small distances first. Equal scores fall back to each id's
 * position, which a replacement keeps and a delete followed by a reinsert moves to the end. Batch
 * upsert, bulk deletes, rejected input that must leave the index unchanged, and scores near the
 * float limit are covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarnvale/search.hpp"

using namespace tarnvale;

namespace {
// The span points into x, so it is valid only while x lives; each call here passes a braced
// temporary, which lasts to the end of the enclosing upsert or query expression.
std::span<const float> v(const std::vector<float>& x) { return {x.data(), x.size()}; }
}  // namespace

TEST(Search, CosineDotAndEuclideanOrdering) {
  struct Case {
    Metric metric;
    std::vector<std::string> order;
    std::vector<double> scores;
  } cases[] = {
      {Metric::Cosine, {"a", "b", "c"}, {1.0f, 0.8f, 0.0f}},
      {Metric::Dot, {"b", "a", "c"}, {4.0f, 1.0f, 0.0f}},
      {Metric::Euclidean, {"a", "c", "b"}, {0.0f, std::sqrt(2.0f), std::sqrt(18.0f)}},
  };
  // With query (1,0), cosine gives b 4/5 = 0.8, and dot gives b 4 against a 1, so b leads.
  // Euclidean returns raw distances in ascending order: a 0, c √2, b √(3²+3²) = √18.
  for (const Case& t : cases) {
    VectorIndex ix(2, t.metric);
    ix.upsert("a", v({1.0f, 0.0f}));
    ix.upsert("b", v({4.0f, 3.0f}));
    ix.upsert("c", v({0.0f, 1.0f}));
    const SearchHits h = ix.query(v({1.0f, 0.0f}), 5);
    EXPECT_EQ(h.ids, t.order) << metric_name(t.metric);
    ASSERT_EQ(h.scores.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(h.scores[i], t.scores[i], 1e-6f) << metric_name(t.metric);
  }
}

// Every row is (1,2,3), so each dot score against (1,1,1) is 6 and only position decides the
// order.
TEST(Search, TiesGoToInsertionOrderAndReplaceKeepsPosition) {
  VectorIndex ix(3, Metric::Dot);
  for (const char* id : {"p", "q", "r", "s"}) ix.upsert(id, v({1.0f, 2.0f, 3.0f}));
  ix.upsert("q", v({1.0f, 2.0f, 3.0f}));  // replaced: still second
  EXPECT_EQ(ix.query(v({1.0f, 1.0f, 1.0f}), 3).ids, (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_TRUE(ix.remove("p"));
  EXPECT_FALSE(ix.remove("p"));
  ix.upsert("p", v({1.0f, 2.0f, 3.0f}));  // re-inserted after a delete: now last
  EXPECT_EQ(ix.query(v({1.0f, 1.0f, 1.0f}), 4).ids, (std::vector<std::string>{"q", "r", "s", "p"}));
  EXPECT_EQ(ix.count(), 4u);
}

// A zero vector's cosine is 0 rather than a division by zero, which ranks it above neg at −1.
TEST(Search, ZeroVectorsScoreZeroUnderCosine) {
  VectorIndex ix(2, Metric::Cosine);
  ix.upsert("zero", v({0.0f, 0.0f}));
  ix.upsert("neg", v({-1.0f, 0.0f}));
  const SearchHits h = ix.query(v({1.0f, 0.0f}), 2);
  EXPECT_EQ(h.ids, (std::vector<std::string>{"zero", "neg"}));
  EXPECT_EQ(h.scores[0], 0.0f);
  const SearchHits z = ix.query(v({0.0f, 0.0f}), 2);
  EXPECT_EQ(z.scores, (std::vector<double>{0.0, 0.0}));
}

TEST(Search, BatchUpsertLastRowWinsAtFirstPosition) {
  VectorIndex ix(2, Metric::Dot);
  ix.upsert("old", v({5.0f, 0.0f}));
  const std::vector<std::string> ids = {"x", "old", "y", "x"};
  const std::vector<float> rows = {1.0f, 0.0f, 2.0f, 0.0f, 3.0f, 0.0f, 7.0f, 0.0f};
  // Rows are row-major, two floats each. x is given (1,0) and later (7,0), keeps (7,0), and sits
  // at its first position. old already exists, so it is overwritten in place with (2,0).
  ix.upsert(ids, rows.data(), 4, 2);
  EXPECT_EQ(ix.count(), 3u);
  EXPECT_EQ(*ix.fetch("x"), (std::vector<float>{7.0f, 0.0f}));
  EXPECT_EQ(*ix.fetch("old"), (std::vector<float>{2.0f, 0.0f}));
  // Equal scores order by position: old (first), x, y.
  ix.upsert("y", v({7.0f, 0.0f}));
  ix.upsert("old", v({7.0f, 0.0f}));
  EXPECT_EQ(ix.query(v({1.0f, 0.0f}), 3).ids, (std::vector<std::string>{"old", "x", "y"}));
}

TEST(Search, CompactionAfterManyDeletesKeepsOrderAndLookups) {
  VectorIndex ix(5, Metric::Euclidean);
  for (int i = 0; i < 300; ++i) ix.upsert("id" + std::to_string(i), v({float(i), 0, 0, 0, 0}));
  for (int i = 0; i < 300; ++i)
    if (i % 10) ix.remove("id" + std::to_string(i));
  EXPECT_EQ(ix.count(), 30u);
  EXPECT_EQ((*ix.fetch("id120"))[0], 120.0f);
  EXPECT_FALSE(ix.fetch("id121").has_value());
  // The 30 survivors are id0, id10 up to id290. From 125, id120 and id130 both lie 5 away, and
  // id110 and id140 both lie 15 away, so position gives id120, id130, id110.
  const SearchHits h = ix.query(v({125, 0, 0, 0, 0}), 3);
  EXPECT_EQ(h.ids, (std::vector<std::string>{"id120", "id130", "id110"}));
}

TEST(Search, BadInputsAreValueErrorsAndLeaveTheIndexUnchanged) {
  VectorIndex ix(3, Metric::Cosine);
  ix.upsert("a", v({1, 2, 3}));
  EXPECT_THROW(ix.upsert("b", v({1, 2})), std::invalid_argument);
  EXPECT_THROW(ix.query(v({1, 2, 3, 4}), 1), std::invalid_argument);
  EXPECT_THROW(ix.upsert("c", v({1, std::numeric_limits<float>::quiet_NaN(), 3})), std::invalid_argument);
  const std::vector<float> rows = {1, 2, 3, 4, 5, std::numeric_limits<float>::infinity()};
  // Only the second row is bad, yet the whole batch is refused and d is never stored.
  EXPECT_THROW(ix.upsert({"d", "e"}, rows.data(), 2, 3), std::invalid_argument);
  EXPECT_THROW(ix.upsert({"d"}, rows.data(), 2, 3), std::invalid_argument);
  EXPECT_THROW(VectorIndex(0, Metric::Dot), std::invalid_argument);
  EXPECT_THROW(metric_from_name("manhattan"), std::invalid_argument);
  EXPECT_EQ(ix.count(), 1u);
  EXPECT_FALSE(ix.fetch("d").has_value());
}

TEST(Search, ScoresStayFiniteAndBoundedAtExtremeMagnitudes) {
  VectorIndex cosine(2, Metric::Cosine);
  // The squared norm of (3e38,2e38) overflows float, yet its score must be 5/√(13·2) = 5/√26 ≈
  // 0.98.
  cosine.upsert("huge", v({3e38f, 2e38f}));
  cosine.upsert("ones", v({1.0f, 1.0f}));
  SearchHits h = cosine.query(v({1.0f, 1.0f}), 2);
  EXPECT_EQ(h.ids, (std::vector<std::string>{"ones", "huge"}));
  EXPECT_EQ(h.scores[0], 1.0);
  EXPECT_NEAR(h.scores[1], 5.0 / std::sqrt(26.0), 1e-7);
  VectorIndex dot(2, Metric::Dot);
  dot.upsert("big", v({1e20f, 1e20f}));
  // 1e20·1e20·2 = 2e40 and the gap 6e38 below both exceed float's maximum, and they fit only
  // because scores are doubles.
  EXPECT_NEAR(dot.query(v({1e20f, 1e20f}), 1).scores[0] / 2e40, 1.0, 1e-6);
  VectorIndex l2(1, Metric::Euclidean);
  l2.upsert("far", v({3e38f}));
  EXPECT_NEAR(l2.query(v({-3e38f}), 1).scores[0] / 6e38, 1.0, 1e-6);
}
