// Shared pieces of the micro-benchmarks: the settings of the example site, a
// request for a path, and the allocations-per-iteration counter.
#pragma once

#include <benchmark/benchmark.h>

#include <string_view>

#include "allocation_counter.hpp"
#include "settings/site_settings.hpp"
#include "http/request.hpp"

namespace tessel::bench {

inline SiteSettings example_settings() {
  SiteSettings settings;
  settings.output_name = "tessel";
  return settings;
}

// A GET for `path` with the fields a browser-less client sends.
struct ExampleRequest {
  HeaderField fields[3] = {{"Host", "127.0.0.1:3000"}, {"User-Agent", "bench"}, {"Accept", "*/*"}};
  Request request;

  explicit ExampleRequest(std::string_view path) {
    request.method = "GET";
    request.target = path;
    request.path = path;
    request.version = 11;
    request.fields = fields;
    request.field_count = 3;
  }
  ExampleRequest(const ExampleRequest&) = delete;
  ExampleRequest& operator=(const ExampleRequest&) = delete;
};

// Sets the "allocs" counter to the heap allocations made per iteration
// between construction and destruction (the timed loop runs in between).
class AllocationsPerIteration {
 public:
  explicit AllocationsPerIteration(benchmark::State& state) : state_(state), start_(allocations_so_far()) {}
  ~AllocationsPerIteration() {
    state_.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations_so_far() - start_), benchmark::Counter::kAvgIterations);
  }
  AllocationsPerIteration(const AllocationsPerIteration&) = delete;
  AllocationsPerIteration& operator=(const AllocationsPerIteration&) = delete;

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

}  // namespace tessel::bench
