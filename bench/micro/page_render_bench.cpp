// One whole page render per page of the site: body shell, head text and
// bootstrap, as handle_page_request produces them for the page framing.
#include <string>

#include "website/client/app/page_handler.hpp"
#include "bench_support.hpp"
#include "render/page_document.hpp"

namespace {

using tessel::bench::AllocationsPerIteration;
using tessel::bench::ExampleRequest;

void render_page(benchmark::State& state, std::string_view path) {
  const tessel::SiteSettings settings = tessel::bench::example_settings();
  ExampleRequest example(path);
  tessel::PageDocument document;
  // One render outside the timed loop grows the reused buffers, as the
  // first request on a worker does.
  tessel::Status<std::string> first = tessel::handle_page_request(example.request, settings, "GET", document);
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  std::size_t bytes = 0;
  {
    AllocationsPerIteration allocations(state);
    for (auto _ : state) {
      document.clear();
      bool rendered = tessel::handle_page_request(example.request, settings, "GET", document).ok();
      benchmark::DoNotOptimize(rendered);
      bytes = document.head_text.size() + document.first_body_chunk.size();
    }
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// "/lumenray" is linked from the navigation bar and has no page: the not-found page.
BENCHMARK_CAPTURE(render_page, home, "/");
BENCHMARK_CAPTURE(render_page, tidepool, "/tidepool");
BENCHMARK_CAPTURE(render_page, ostrel, "/ostrel");
BENCHMARK_CAPTURE(render_page, not_found, "/lumenray");

}  // namespace
