// The request-head path from received bytes to a routed request: find the end
// of the head, parse it, and let the worker's application pick the service.
// Then the whole page request as a worker answers it: head, route and render.
#include <memory>
#include <string>

#include "website/client/app/site_routes.hpp"
#include "website/client/app/page_handler.hpp"
#include "bench_support.hpp"
#include "server/application.hpp"
#include "http/request_parser.hpp"
#include "http/exchange.hpp"
#include "http/route_listing.hpp"

namespace {

// What wrk and curl send, plus the fields a browser adds.
constexpr std::string_view short_head =
    "GET /tidepool HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
constexpr std::string_view browser_head =
    "GET /tidepool HTTP/1.1\r\n"
    "Host: 127.0.0.1:3000\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Priority: u=0, i\r\n"
    "\r\n";
constexpr std::string_view static_head =
    "GET /pkg/tessel.css HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";

std::unique_ptr<tessel::Application> site_application() {
  return tessel::make_application(tessel::bench::example_settings(), tessel::collect_route_listing());
}

void head_to_route(benchmark::State& state, std::string_view bytes) {
  std::unique_ptr<tessel::Application> application = site_application();
  tessel::HeaderField fields[tessel::max_header_fields];
  tessel::Request request;
  tessel::bench::AllocationsPerIteration allocations(state);
  for (auto _ : state) {
    std::size_t end = tessel::find_head_end(bytes, 0);
    tessel::ParsedHead head = tessel::parse_request_head(bytes.substr(0, end), request, fields);
    tessel::RouteMatch match = application->route(request);
    benchmark::DoNotOptimize(head);
    benchmark::DoNotOptimize(match);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK_CAPTURE(head_to_route, page_short, short_head);
BENCHMARK_CAPTURE(head_to_route, page_browser, browser_head);
BENCHMARK_CAPTURE(head_to_route, static_short, static_head);

// Head, route, render and framing of one page request, as the worker's page
// handler writes it into the output; its "allocs" counter is the heap
// allocations per page request once the worker's buffers have grown.
void page_request(benchmark::State& state, std::string_view bytes) {
  std::unique_ptr<tessel::Application> application = site_application();
  auto handler = tessel::make_page_handler(application->settings());
  tessel::HeaderField fields[tessel::max_header_fields];
  tessel::Request request;
  std::string out;
  auto answer = [&] {
    std::size_t end = tessel::find_head_end(bytes, 0);
    tessel::parse_request_head(bytes.substr(0, end), request, fields);
    tessel::RouteMatch match = application->route(request);
    if (match.kind != tessel::ServiceKind::page) return false;
    out.clear();
    tessel::Exchange exchange{out, "Sat, 26 Dec 2026 09:00:00 GMT"};
    handler(request, match.page, exchange);
    return !exchange.abandoned && !out.empty();
  };
  if (!answer()) {
    state.SkipWithError("the request was not answered by a page");
    return;
  }
  tessel::bench::AllocationsPerIteration allocations(state);
  for (auto _ : state) {
    bool answered = answer();
    benchmark::DoNotOptimize(answered);
  }
}

BENCHMARK_CAPTURE(page_request, home, std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"));
BENCHMARK_CAPTURE(page_request, tidepool_browser, browser_head);

}  // namespace
