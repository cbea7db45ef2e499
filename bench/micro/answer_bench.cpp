// Whole answers as a worker's application gives them, from a parsed request
// head to the bytes in the output (and, for a file, the range handed to the
// connection): pages, the not-found page, the static files of the load
// scenarios (a 100 KiB stylesheet and a 1 MiB file), a 304 and a 206. The
// site is a scratch copy of the example site's files with those two written
// into it. Each "allocs" counter is the heap allocations per answer once the
// worker's buffers and its open-file cache hold what the first answer left.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "http/exchange.hpp"
#include "http/request_parser.hpp"
#include "http/route_listing.hpp"
#include "server/application.hpp"
#include "website/client/app/page_handler.hpp"
#include "website/client/app/site_routes.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view date = "Sat, 26 Dec 2026 09:00:00 GMT";

void write_file(const fs::path& path, std::size_t size, char fill) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, fill);
}

// The scratch site, made once and removed at exit.
class ScratchSite {
 public:
  ScratchSite() {
    char pattern[] = "/tmp/tessel-answer-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    std::error_code error;
    fs::copy(TESSEL_EXAMPLE_SITE, root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    write_file(root_ / "pkg" / "tessel.css", 100 * 1024, 'a');
    write_file(root_ / "pkg" / "tessel.wasm", 1024 * 1024, 'w');
  }
  ~ScratchSite() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  ScratchSite(const ScratchSite&) = delete;
  ScratchSite& operator=(const ScratchSite&) = delete;
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

std::string site_root() {
  static const ScratchSite site;
  return site.root();
}

struct Worker {
  tessel::SiteSettings settings;
  std::unique_ptr<tessel::Application> application;
  std::string out;

  Worker() {
    settings = tessel::bench::example_settings();
    settings.site_root = site_root();
    application =
        tessel::make_application(settings, tessel::collect_route_listing(), tessel::make_page_handler(settings));
  }

  // One answer; its status line's code, or 0 when it was abandoned.
  int answer(const tessel::Request& request) {
    out.clear();
    tessel::Exchange exchange{out, date};
    application->respond(request, exchange);
    if (exchange.abandoned || out.size() < 12) return 0;
    return std::atoi(out.c_str() + 9);
  }
};

// The ETag of the stylesheet's answer, for a conditional GET of it.
std::string stylesheet_tag(Worker& worker) {
  const std::string head = "GET /pkg/tessel.css HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n";
  tessel::HeaderField fields[tessel::max_header_fields];
  tessel::Request request;
  tessel::parse_request_head(head, request, fields);
  worker.answer(request);
  const std::size_t at = worker.out.find("ETag: ");
  if (at == std::string::npos) return {};
  return worker.out.substr(at + 6, worker.out.find("\r\n", at) - at - 6);
}

void answer(benchmark::State& state, std::string_view path, std::string_view extra_field, int expected) {
  Worker worker;
  std::string field(extra_field);
  if (field == "If-None-Match: ") field += stylesheet_tag(worker);
  const std::string head = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n" +
                           (field.empty() ? "" : field + "\r\n") + "\r\n";
  tessel::HeaderField fields[tessel::max_header_fields];
  tessel::Request request;
  if (tessel::parse_request_head(head, request, fields).status != tessel::HeadStatus::complete) {
    state.SkipWithError("the request head did not parse");
    return;
  }
  // The first answer grows the output and fills the open-file cache, as the
  // first request on a worker does.
  if (int status = worker.answer(request); status != expected) {
    state.SkipWithError(("answered " + std::to_string(status)).c_str());
    return;
  }
  tessel::bench::AllocationsPerIteration allocations(state);
  for (auto _ : state) {
    int status = worker.answer(request);
    benchmark::DoNotOptimize(status);
  }
}

BENCHMARK_CAPTURE(answer, page, "/", "", 200);
BENCHMARK_CAPTURE(answer, not_found_page, "/lumenray", "", 404);
BENCHMARK_CAPTURE(answer, stylesheet, "/pkg/tessel.css", "", 200);
BENCHMARK_CAPTURE(answer, file_1mib, "/pkg/tessel.wasm", "", 200);
BENCHMARK_CAPTURE(answer, not_modified, "/pkg/tessel.css", "If-None-Match: ", 304);
BENCHMARK_CAPTURE(answer, range, "/pkg/tessel.wasm", "Range: bytes=0-1023", 206);

}  // namespace
