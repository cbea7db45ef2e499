// Bytes as they arrive on a connection, through head parsing, body skipping,
// routing and the answer, without sockets. The driver below repeats the
// connection's input loop with the same public functions. The first input
// byte chooses how the rest is split into reads (0: one read); the answers
// must not depend on the split. Every answer is checked for a well-formed
// head, and every file a mount opens must lie inside the site root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "website/client/app/site_routes.hpp"
#include "website/client/app/page_handler.hpp"
#include "fuzz_check.hpp"
#include "fuzz_fixture.hpp"
#include "settings/site_settings.hpp"
#include "render/page_document.hpp"
#include "server/application.hpp"
#include "http/chunked_body.hpp"
#include "http/limits.hpp"
#include "http/request_parser.hpp"
#include "http/request_reader.hpp"
#include "http/response_head.hpp"
#include "http/route_listing.hpp"
#include "server/static_files.hpp"

using namespace tessel;

namespace {

const Application& application() {
  static const std::unique_ptr<Application> app = [] {
    SiteSettings settings;
    settings.output_name = "tessel";
    settings.site_root = fuzz::site_root();
    return make_application(settings, collect_route_listing());
  }();
  return *app;
}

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
          FUZZ_CHECK(reader_.in_body() ? at == data.size() : find_head_end(data.substr(at), 0) == std::string_view::npos);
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
    append_status_line(out_, status);
    out_ += "\r\n";
    closed_ = true;
    return data.size();
  }

  static void check_request(std::string_view buffer, const ParsedHead& head, const Request& request) {
    FUZZ_CHECK(head.head_length > 0 && head.head_length <= buffer.size());
    FUZZ_CHECK(request.version == 10 || request.version == 11);
    FUZZ_CHECK(!request.method.empty() && !request.target.empty());
    FUZZ_CHECK(request.field_count <= max_header_fields);
    const char* begin = buffer.data();
    const char* end = begin + head.head_length;
    auto inside = [&](std::string_view v) { return v.empty() || (v.data() >= begin && v.data() + v.size() <= end); };
    FUZZ_CHECK(inside(request.method) && inside(request.target) && inside(request.path));
    FUZZ_CHECK(request.target.substr(0, request.path.size()) == request.path);
    for (std::size_t i = 0; i < request.field_count; ++i)
      FUZZ_CHECK(inside(request.fields[i].name) && inside(request.fields[i].value));
    if (head.framing == BodyFraming::chunked) FUZZ_CHECK(request.version == 11);
  }

  void answer(const Request& request, const ParsedHead& head) {
    const Application& app = application();
    RouteMatch match = app.route(request);
    switch (match.kind) {
      case ServiceKind::mount:
        answer_static(request, answer_mount(app.mount(match.mount), request));
        break;
      case ServiceKind::favicon:
        answer_static(request, answer_favicon(request, app.settings()));
        break;
      case ServiceKind::not_found:
        append_status_line(out_, 404);
        out_ += "\r\n";
        break;
      case ServiceKind::page:
        answer_page(request, match);
        break;
    }
    if (!head.keep_alive) closed_ = true;
  }

  void answer_static(const Request& request, StaticResponse response) {
    append_status_line(out_, response.status);
    check_header_lines(response.headers);
    out_ += response.headers;
    out_ += "\r\n";
    if (!response.file) {
      out_ += response.body;
      return;
    }
    struct stat st;
    FUZZ_CHECK(::fstat(response.file.get(), &st) == 0);
    FUZZ_CHECK(fuzz::holds_file(fuzz::site_root(), st.st_dev, st.st_ino));
    FUZZ_CHECK(response.offset + response.length <= static_cast<uint64_t>(st.st_size));
    if (request.method == "HEAD") return;
    std::string body(response.length, '\0');
    FUZZ_CHECK(::pread(response.file.get(), body.data(), body.size(), static_cast<off_t>(response.offset)) ==
               static_cast<ssize_t>(body.size()));
    out_ += body;
  }

  void answer_page(const Request& request, const RouteMatch& match) {
    PageDocument page;
    std::string error;
    FUZZ_CHECK(handle_page_request(request, application().settings(), method_name(match.method), page, error));
    FUZZ_CHECK(page.status >= 100 && page.status <= 999);
    append_status_line(out_, page.status);
    for (const auto& [name, value] : page.headers) {
      FUZZ_CHECK(is_token(name) && is_field_value(value));
      append_header(out_, name, value);
    }
    out_ += "\r\n";
    out_ += page.head_text;
    out_ += page.first_body_chunk;
    if (request.version == 10) closed_ = true;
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
