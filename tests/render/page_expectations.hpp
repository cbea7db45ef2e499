// What the tests of page documents compare with: the site's golden documents
// (tests/golden, written by scripts/refresh-golden) split into the pieces a
// page answer carries, and the head text template written out by hand (not
// produced by the code under test), for the document frame's variations.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/site_settings.hpp"
#include "http/request.hpp"
#include "support/golden_documents.hpp"

namespace tessel::testing {

// Lines joined by single line feeds; each line is its indent in spaces and its text.
inline std::string join_lines(const std::vector<std::pair<int, std::string>>& lines) {
  // An empty vector gives an empty string. The result has no trailing line feed, so n entries hold
  // n - 1 of them.
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    // The indent is written even when the text is empty: {20, ""} leaves a line of twenty spaces,
    // which is what an empty reload text comes to. Indents must not be negative, since the cast
    // would turn one into a huge count.
    text.append(static_cast<std::size_t>(lines[i].first), ' ');
    text.append(lines[i].second);
  }
  return text;
}

// The defaults describe the page with output name "tessel" and no environment or hash file
// influence. A test overrides just the fields its case changes and passes the result to
// expected_head_text.
struct HeadTextValues {
  // Three tags run together without separators, because they share one line of the template.
  std::string head_tags = R"(<title>Welcome to My Website</title>)"
                          R"(<link id="bundle" href="/pkg/tessel.css" rel="stylesheet" data-hk="0-0-0-3"/>)"
                          R"(<link id="tessel-link-2" href="/assets/website.css" rel="stylesheet" data-hk="0-0-0-5"/>)";
  // Appears twice in the head text, in the modulepreload link and in the import call; wasm
  // likewise appears in the preload link and in mod.default. One changed field therefore moves
  // both places.
  std::string js = "/pkg/tessel.js";
  std::string wasm = "/pkg/tessel.wasm";
  std::string reload;  // the reload script's text, or empty
};

// The head text template, line by line.
inline std::string expected_head_text(const HeadTextValues& v = {}) {
  // The values go in as they are, without escaping. The list has 25 entries, and nothing follows
  // "</head>", so the body chunk starts directly after it.
  return join_lines({
      {0, "<!DOCTYPE html>"},
      {12, "<html>"},
      {16, "<head>"},
      {20, R"(<meta charset="utf-8"/>)"},
      {20, R"(<meta name="viewport" content="width=device-width, initial-scale=1"/>)"},
      {20, v.head_tags},
      {20, R"(<link rel="modulepreload" href=")" + v.js + R"(">)"},
      {20, R"(<link rel="preload" href=")" + v.wasm + R"(" as="fetch" type="application/wasm" crossorigin="">)"},
      {20, R"(<script type="module">)"},
      {24, "function idle(c) {"},
      {28, R"(if ("requestIdleCallback" in window) {)"},
      {32, "window.requestIdleCallback(c);"},
      {28, "} else {"},
      {32, "c();"},
      {28, "}"},
      {24, "}"},
      {24, "idle(() => {"},
      {28, "import('" + v.js + "')"},
      {32, ".then(mod => {"},
      {36, "mod.default('" + v.wasm + "').then(() => mod.hydrate());"},
      {32, "})"},
      {24, "});"},
      {20, "</script>"},
      {20, v.reload},
      {16, "</head>"},
  });
}

inline constexpr std::string_view expected_bootstrap_script =
    "<script>__TESSEL_PENDING_RESOURCES = [];__TESSEL_RESOLVED_RESOURCES = new Map();"
    "__TESSEL_RESOURCE_RESOLVERS = new Map();__TESSEL_LOCAL_ONLY = [];</script>";

// The golden document tests/golden/NAME.html in its pieces; a file that
// cannot be read fails the test.
inline GoldenParts golden_parts(std::string_view name) {
  std::optional<std::string> document = read_golden(name);
  if (!document) ADD_FAILURE() << golden_directory() << "/" << name << ".html is missing (scripts/refresh-golden)";
  return split_golden(document.value_or(""));
}

inline SiteSettings site_settings() {
  SiteSettings settings;
  settings.output_name = "tessel";
  return settings;
}

// A GET request head for `target` (path, then "?" and the query when present).
struct TestRequest {
  explicit TestRequest(std::string_view target_text) : target(target_text) {
    request.method = "GET";
    request.target = target;
    // For "/tidepool?x=1" the mark is at 9, giving path "/tidepool" and query "x=1". Without a
    // mark, find returns npos and substr takes the whole target as the path. A trailing "?" gives
    // an empty query, since substr at the very end is allowed. Later marks stay in the query.
    std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string_view::npos) request.query = request.target.substr(question + 1);
    request.version = 11;
  }
  // Not copyable, so the request stays together with the target string it was filled from.
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;

  std::string target;
  Request request;
};

}  // namespace tessel::testing
