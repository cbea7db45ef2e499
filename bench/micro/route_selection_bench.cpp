// Page selection by the site's router: in full (parse the location, then try
// the branches in order) and taken from the route table's match.
#include <string>

#include "bench_support.hpp"
#include "http/route_entry.hpp"
#include "website/client/app/app.hpp"
#include "website/client/app/location.hpp"
#include "website/client/app/router.hpp"

namespace {

using namespace tessel::site;

void select_uncached(benchmark::State& state, std::string_view location) {
  std::span<const Branch> branches = app_route_selection().branches();
  std::string parsed;
  tessel::bench::AllocationsPerIteration allocations(state);
  for (auto _ : state) {
    parsed.clear();
    append_location_path(parsed, location);
    std::optional<std::size_t> branch = select_branch(branches, parsed);
    benchmark::DoNotOptimize(branch);
  }
}

// As the page handler selects, given the route table's match.
void select_from_route_table(benchmark::State& state, std::string_view location, tessel::PageRouteMatch match) {
  const RouteSelection& selection = app_route_selection();
  if (!selection.select(location, &match).branch) {
    state.SkipWithError("no branch selected");
    return;
  }
  tessel::bench::AllocationsPerIteration allocations(state);
  for (auto _ : state) {
    BranchChoice choice = selection.select(location, &match);
    benchmark::DoNotOptimize(choice);
  }
}

BENCHMARK_CAPTURE(select_uncached, tidepool, "/tidepool");
BENCHMARK_CAPTURE(select_uncached, not_found, "/lumenray/some/deeper/path");
// The listing's entry 0 is "/tidepool" (branch order); the catch-all is last.
BENCHMARK_CAPTURE(select_from_route_table, tidepool, "/tidepool",
                  tessel::PageRouteMatch{0, tessel::HttpMethod::GET, true});
BENCHMARK_CAPTURE(select_from_route_table, not_found, "/lumenray/some/deeper/path",
                  tessel::PageRouteMatch{3, tessel::HttpMethod::GET, false});

}  // namespace
