// Parallel regions give the same result whatever team OpenMP actually grants. A thread
// limit, dynamic teams or a nested region can all hand out fewer threads than a region
// asks for; a region nested inside an active one, with nesting off, gets a team of one.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tarnvale/measure.hpp"
#include "tarnvale/pauli.hpp"
#include "tarnvale/search.hpp"

using namespace tarnvale;

namespace {

// Asks the engine for `threads` threads while alive (the test environment caps it at 2).
class AskForThreads {
 public:
  explicit AskForThreads(int threads) : omp_(omp_get_max_threads()) {
    if (const char* env = std::getenv("TARNVALE_NUM_THREADS")) env_ = env;
    setenv("TARNVALE_NUM_THREADS", std::to_string(threads).c_str(), 1);
    omp_set_num_threads(threads);
  }
  ~AskForThreads() {
    omp_set_num_threads(omp_);
    if (env_) setenv("TARNVALE_NUM_THREADS", env_->c_str(), 1);
    else unsetenv("TARNVALE_NUM_THREADS");
  }

 private:
  int omp_;
  std::optional<std::string> env_;
};

// Runs f inside a region nested in an active one with nesting off, so that every region f
// opens runs on a team of one while max_threads() still asks for more.
template <class F>
void on_a_team_of_one(F f) {
  const int levels = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  std::exception_ptr error;
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    try {
      f();
    } catch (...) {
      error = std::current_exception();
    }
  }
  omp_set_max_active_levels(levels);
  if (error) std::rethrow_exception(error);
}

std::vector<cplx> random_state(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<cplx> s(std::size_t(1) << n);
  double total = 0.0;
  for (cplx& a : s) {
    a = {g(rng), g(rng)};
    total += std::norm(a);
  }
  for (cplx& a : s) a /= std::sqrt(total);
  return s;
}

}  // namespace

TEST(Teams, ExactSearchKeepsEveryRowOnASmallerTeam) {
  AskForThreads ask(4);
  const std::size_t n = 140000, dim = 4;
  std::mt19937 rng(1);
  std::normal_distribution<float> g;
  std::vector<float> rows(n * dim);
  for (float& x : rows) x = g(rng);
  std::vector<std::string> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = "id" + std::to_string(i);
  const std::vector<float> q(dim, 1.0f);
  for (Metric metric : {Metric::Cosine, Metric::Dot, Metric::Euclidean}) {
    VectorIndex ix(dim, metric);
    ix.upsert(ids, rows.data(), n, dim);
    const SearchHits full = ix.query({q.data(), dim}, n);
    for (std::size_t k : {std::size_t(10), n / 2 + 3, n}) {
      SearchHits small;
      on_a_team_of_one([&] { small = ix.query({q.data(), dim}, k); });
      ASSERT_EQ(small.ids.size(), k) << metric_name(metric);
      EXPECT_EQ(std::set<std::string>(small.ids.begin(), small.ids.end()).size(), k) << metric_name(metric);
      EXPECT_TRUE(std::equal(small.ids.begin(), small.ids.end(), full.ids.begin())) << metric_name(metric);
      EXPECT_TRUE(std::equal(small.scores.begin(), small.scores.end(), full.scores.begin())) << metric_name(metric);
    }
    // The full answer ranks every row exactly once, best first.
    ASSERT_EQ(std::set<std::string>(full.ids.begin(), full.ids.end()).size(), n);
    const bool descending = metric != Metric::Euclidean;
    EXPECT_TRUE(std::is_sorted(full.scores.begin(), full.scores.end(),
                               [&](double a, double b) { return descending ? a > b : a < b; }));
  }
}

TEST(Teams, ReductionsAreBitIdenticalOnASmallerTeam) {
  AskForThreads ask(8);
  const int n = 20;
  const std::vector<cplx> s = random_state(n, 7);
  const std::vector<std::string> strings = {std::string(n, 'Z'), "X" + std::string(n - 1, 'I'),
                                            "Y" + std::string(n - 2, 'Z') + "X", std::string(n - 1, 'I') + "Z"};
  const std::vector<cplx> coeffs = {0.5, -1.25, 0.75, 2.0};
  const PauliSum sum = make_pauli_sum(n, strings, coeffs.data(), coeffs.size());

  const std::vector<double> marg = marginal(s.data(), n, {3}), z = expval_z(s.data(), n);
  const cplx e = expectation(s.data(), sum);
  std::vector<double> marg1, z1;
  cplx e1;
  on_a_team_of_one([&] {
    marg1 = marginal(s.data(), n, {3});
    z1 = expval_z(s.data(), n);
    e1 = expectation(s.data(), sum);
  });
  EXPECT_EQ(marg1, marg);
  EXPECT_EQ(z1, z);
  EXPECT_EQ(e1, e);
}
