// Bytes as they arrive on a connection, through head parsing, body skipping
// and the application's respond entry, without sockets. The driver below
// repeats the connection's input loop with the same public functions and
// answers through the application start-up builds: the same route table, the
// site's page handler and its framing. The first input byte chooses how the
// rest is split into reads (0: one read); the answers must not depend on the
// split. Every answer is checked for a well-formed head and, when chunked,
// well-formed chunks; every file a mount opens must lie inside the site root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_fixture.hpp"
#include "http/chunked_body.hpp"
#include "http/exchange.hpp"
#include "http/limits.hpp"
#include "http/request_parser.hpp"
#include "http/request_reader.hpp"
#include "http/response_writer.hpp"
#include "server/application.hpp"
#include "settings/site_settings.hpp"
#include "website/client/app/page_handler.hpp"
#include "website/client/app/site_routes.hpp"

using namespace tessel;

namespace {

const Application& application() {
  static const std::unique_ptr<Application> app = [] {
    SiteSettings settings;
    settings.output_name = "tessel";
    settings.site_root = fuzz::site_root();
    return make_application(settings, collect_route_listing(), make_page_handler(settings));
  }();
  return *app;
}

constexpr std::string_view fixed_date = "Thu, 01 Jan 2026 00:00:00 GMT";

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

bool is_field_value(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// "Name: value\r\n" lines and nothing else.
void check_header_lines(std::string_view lines) {
  while (!lines.empty()) {
    std::size_t end = lines.find("\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view line = lines.substr(0, end);
    std::size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos);
    FUZZ_CHECK(is_token(line.substr(0, colon)));
    FUZZ_CHECK(is_field_value(line.substr(colon + 2)));
    lines.remove_prefix(end + 2);
  }
}

class Connection {
 public:
  void feed(std::string_view bytes) {
    if (closed_) return;
    in_.append(bytes);
    std::size_t used = handle(in_);
    FUZZ_CHECK(used <= in_.size());
    in_.erase(0, used);
    if (closed_) in_.clear();
  }
  const std::string& output() const { return out_; }

 private:
  std::size_t handle(std::string_view data) {
    std::size_t at = 0;
    while (!closed_) {
      Request request;
      std::size_t before = at;
      RequestReader::Result next = reader_.next(data, at, request, fields_);
      FUZZ_CHECK(at >= before && at <= data.size());
      switch (next.step) {
        case RequestReader::Step::need_more:
          // Nothing complete is left behind: a later read can only add to it.
          FUZZ_CHECK(reader_.in_body() ? at == data.size()
                                       : find_head_end(data.substr(at), 0) == std::string_view::npos);
          return at;
        case RequestReader::Step::refuse:
          return refuse(next.status, data);
        case RequestReader::Step::close:
          closed_ = true;
          return data.size();
        case RequestReader::Step::request:
          break;
      }
      check_request(data.substr(at - next.head.head_length), next.head, request);
      answer(request, next.head);
      if (next.close_after_answer) closed_ = true;
    }
    return at;
  }

  std::size_t refuse(unsigned status, std::string_view data) {
    write_refusal(status, out_, fixed_date);
    closed_ = true;
    return data.size();
  }

  static void check_request(std::string_view buffer, const ParsedHead& head, const Request& request) {
    FUZZ_CHECK(head.head_length > 0 && head.head_length <= buffer.size());
    FUZZ_CHECK(request.version == http_1_0 || request.version == http_1_1);
    FUZZ_CHECK(!request.method.empty() && !request.target.empty());
    FUZZ_CHECK(request.field_count <= max_header_fields);
    const char* begin = buffer.data();
    const char* end = begin + head.head_length;
    auto inside = [&](std::string_view v) { return v.empty() || (v.data() >= begin && v.data() + v.size() <= end); };
    FUZZ_CHECK(inside(request.method) && inside(request.target) && inside(request.path));
    FUZZ_CHECK(request.target.substr(0, request.path.size()) == request.path);
    for (std::size_t i = 0; i < request.field_count; ++i)
      FUZZ_CHECK(inside(request.fields[i].name) && inside(request.fields[i].value));
    if (head.framing == BodyFraming::chunked) FUZZ_CHECK(request.version == http_1_1);
  }

  void answer(const Request& request, const ParsedHead& head) {
    std::size_t begin = out_.size();
    Exchange exchange{out_, fixed_date, head.keep_alive};
    application().respond(request, exchange);
    FUZZ_CHECK(!exchange.abandoned);
    std::string_view answer = std::string_view(out_).substr(begin);
    std::size_t head_end = answer.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string_view::npos);
    std::size_t status_end = answer.find("\r\n");
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 ") && status_end >= 12);
    check_header_lines(answer.substr(status_end + 2, head_end - status_end));
    std::string_view head_lines = answer.substr(0, head_end + 4);
    if (!exchange.keep_alive) FUZZ_CHECK(head_lines.find("\r\nConnection: close\r\n") != std::string_view::npos);
    if (head_lines.find("\r\nTransfer-Encoding: chunked\r\n") != std::string_view::npos) {
      FUZZ_CHECK(request.version == http_1_1);
      check_chunks(answer.substr(head_end + 4));
    }
    if (exchange.file) stream_file(request, *exchange.file);
    if (!exchange.keep_alive) closed_ = true;
  }

  // The whole body is there, chunk after chunk, ending with the last chunk.
  static void check_chunks(std::string_view body) {
    ChunkedBodySkipper chunks;
    std::size_t used = 0;
    FUZZ_CHECK(chunks.feed(body, used) == ChunkedBodySkipper::Result::done);
    FUZZ_CHECK(used == body.size());
  }

  // What the connection would stream after the head: a range inside a file
  // under the site root.
  void stream_file(const Request& request, const FileBody& body) {
    FUZZ_CHECK(request.method != "HEAD" && body.length > 0);
    struct stat st;
    FUZZ_CHECK(::fstat(body.file.get(), &st) == 0);
    FUZZ_CHECK(fuzz::holds_file(fuzz::site_root(), st.st_dev, st.st_ino));
    FUZZ_CHECK(body.offset + body.length <= static_cast<uint64_t>(st.st_size));
    std::string bytes(body.length, '\0');
    FUZZ_CHECK(::pread(body.file.get(), bytes.data(), bytes.size(), static_cast<off_t>(body.offset)) ==
               static_cast<ssize_t>(bytes.size()));
    out_ += bytes;
  }

  std::string in_;
  std::string out_;
  RequestReader reader_;
  bool closed_ = false;
  HeaderField fields_[max_header_fields];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned spread = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  Connection whole;
  whole.feed(stream);

  Connection split;
  uint32_t state = spread * 2654435761u + 1;
  std::string_view rest = stream;
  while (!rest.empty()) {
    std::size_t take = rest.size();
    if (spread != 0) {
      state = state * 1664525u + 1013904223u;
      take = std::min<std::size_t>(rest.size(), 1 + (state >> 16) % spread);
    }
    split.feed(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  FUZZ_CHECK(split.output() == whole.output());
  return 0;
}
