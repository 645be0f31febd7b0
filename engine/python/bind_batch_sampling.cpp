/*
 * Binds the two batched samplers for Python. Each binding first checks that there is one shot
 * count and one seed per run. It releases the GIL only while the engine simulates and samples,
 * then turns each run's Counts into an (outcomes, counts) pair of numpy arrays, in run order.
 */
#include "bindings.hpp"
#include "tarnvale/batch_sampling.hpp"

namespace tarnvale::py {

namespace {

using U64 = nb::ndarray<const std::uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The engine receives only raw pointers to the shots and seeds, so a length that differs from the
// run count has to be caught here, before any run is simulated.
void check_lengths(std::size_t batch, const U64& shots, const U64& seeds) {
  if (shots.shape(0) != batch || seeds.shape(0) != batch)
    throw ValueError("need one shot count and one seed per run: " + std::to_string(batch) + " runs, " +
                     std::to_string(shots.shape(0)) + " shot counts, " + std::to_string(seeds.shape(0)) + " seeds");
}

nb::list counts_list(std::vector<Counts>&& runs) {
  nb::list out;
  // Each run's vectors are moved into to_numpy rather than kept, so the runs vector holds empty
  // Counts afterwards.
  for (Counts& c : runs) out.append(nb::make_tuple(to_numpy(std::move(c.outcomes)), to_numpy(std::move(c.counts))));
  return out;
}

}  // namespace

void bind_batch_sampling(nb::module_& m) {
  m.def(
      "sample_param_batch",
      [](const Program& p, In2<double> sets, U64 shots, U64 seeds) {
        check_param_sets(p, sets.shape(1));
        check_lengths(sets.shape(0), shots, seeds);
        std::vector<Counts> runs;
        {
          // The GIL is released only for the engine call; counts_list builds Python objects and so
          // runs after this scope has taken the GIL back.
          nb::gil_scoped_release release;
          runs = sample_param_batch(p, sets.data(), sets.shape(0), shots.data(), seeds.data());
        }
        return counts_list(std::move(runs));
      },
      nb::arg("program"), nb::arg("param_sets"), nb::arg("shots"), nb::arg("seeds"),
      "Counts of one structure run with each row of angles: a list of (outcomes, counts), one per row.");
  m.def(
      "sample_programs",
      [](const std::vector<const Program*>& programs, U64 shots, U64 seeds) {
        check_lengths(programs.size(), shots, seeds);
        std::vector<Counts> runs;
        {
          nb::gil_scoped_release release;
          runs = sample_programs(programs, shots.data(), seeds.data());
        }
        return counts_list(std::move(runs));
      },
      nb::arg("programs"), nb::arg("shots"), nb::arg("seeds"),
      "Counts of several programs, each with its own shots and seed: a list of (outcomes, counts).");
}

}  // namespace tarnvale::py
