// Page selection by the site's router: uncached (parse the location, then try
// the branches in order) and through the per-thread page-selection cache.
#include <string>

#include "bench_support.hpp"
#include "website/client/app/app.hpp"
#include "website/client/app/location.hpp"
#include "website/client/app/page_selection_cache.hpp"
#include "website/client/app/router.hpp"

namespace {

using namespace tessel::site;

const std::vector<Branch>& site_branches() {
  static const std::vector<Branch> branches = form_branches(app_route_tree(), TrailingSlash::Drop);
  return branches;
}

void select_uncached(benchmark::State& state, std::string_view location) {
  const std::vector<Branch>& branches = site_branches();
  std::string parsed;
  tessel::bench::AllocationsPerIteration allocations(state);
  for (auto _ : state) {
    parsed.clear();
    append_location_path(parsed, location);
    std::optional<std::size_t> branch = select_branch(branches, parsed);
    benchmark::DoNotOptimize(branch);
  }
}

void select_cached(benchmark::State& state, std::string_view location) {
  const std::vector<Branch>& branches = site_branches();
  PageSelectionCache cache;
  std::string parsed;
  append_location_path(parsed, location);
  std::optional<std::size_t> chosen = select_branch(branches, parsed);
  if (!chosen) {
    state.SkipWithError("no branch selected");
    return;
  }
  // A few other keys, as a worker that has served the whole site holds.
  cache.insert(&branches, "/", 0);
  cache.insert(&branches, "/ostrel", 2);
  cache.insert(&branches, location, *chosen);
  cache.insert(&branches, "/favicon.png", 3);
  tessel::bench::AllocationsPerIteration allocations(state);
  for (auto _ : state) {
    std::optional<std::size_t> branch = cache.find(&branches, location);
    benchmark::DoNotOptimize(branch);
  }
}

BENCHMARK_CAPTURE(select_uncached, tidepool, "/tidepool");
BENCHMARK_CAPTURE(select_uncached, not_found, "/lumenray/some/deeper/path");
BENCHMARK_CAPTURE(select_cached, tidepool, "/tidepool");
BENCHMARK_CAPTURE(select_cached, not_found, "/lumenray/some/deeper/path");

}  // namespace
