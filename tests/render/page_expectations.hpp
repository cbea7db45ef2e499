// The page document of this site, written out by hand (not produced by the
// code under test), for the tests that compare rendered documents.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/site_settings.hpp"
#include "http/request.hpp"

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

// The body shell up to the content box, then the page's markup, then the closing markers and end tags.
inline std::string expected_body_shell(std::string_view page_markup) {
  // Stops inside the open href quote, so each use has to supply the path, the closing quote and
  // the rest: link + /tidepool" and so on.
  const std::string link = R"(<a class="text-lg p-4 hover:bg-[#889E73ff] rounded-md" href=")";
  // The std::string on the first piece is needed because two string literals cannot be added. The
  // data-hk numbers are literal, and the page markup constants carry on from 23.
  return std::string(R"(<!--hk=0-0-0-4--><!--hk=0-0-0-6--><!--hk=0-0-0-7-->)") +
         R"(<header class="flex flex-col h-64 w-screen" style="background-color: rgb(169, 74, 74);" data-hk="0-0-0-10">)" +
         R"(<h1 class="p-8 grow place-content-center text-center text-5xl" data-hk="0-0-0-11">My Personal Website</h1>)" +
         R"(<div class="w-screen flex p-1 justify-center px-30 gap-4" style="background-color: #889E73DD" data-hk="0-0-0-12">)" +
         link + R"(/" data-hk="0-0-0-13">Home</a>)" + link + R"(/tidepool" data-hk="0-0-0-14">Tidepool</a>)" + link +
         R"(/lumenray" data-hk="0-0-0-15">LumenRay</a>)" + link + R"(/ostrel" data-hk="0-0-0-16">ostrel</a>)" +
         R"(</div></header>)" +
         R"(<main data-hk="0-0-0-17"><div class="flex h-screen w-screen max-w-[1300px] m-auto p-4" data-hk="0-0-0-18">)" +
         std::string(page_markup) + R"(<!--hk=0-0-0-22--><!--hk=0-0-0-21--><!--hk=0-0-0-19-->)" + R"(</div></main>)" +
         R"(<!--hk=0-0-0-9--><!--hk=0-0-0-8--><!--hk=0-0-0-2--><!--hk=0-0-0-1-->)";
}

inline std::string expected_first_body_chunk(std::string_view page_markup) {
  // The closing body and html tags are not included; they belong to the third chunk.
  return "<body>" + expected_body_shell(page_markup) + std::string(expected_bootstrap_script);
}

// The pages' markup.
inline constexpr std::string_view home_markup =
    R"(<div data-hk="0-0-0-23" class="grid items-center justify-center w-screen h-screen"></div>)";
inline constexpr std::string_view tidepool_markup =
    R"(<div data-hk="0-0-0-23" class="flex flex-col w-full box-border">)"
    R"(<div data-hk="0-0-0-24" class="flex h-[8vh] place-content-stretch">)"
    R"(<h2 data-hk="0-0-0-25" class="text-4xl py-8">The (tide) Pool</h2></div>)"
    R"(<iframe src="https://home.example.net/tidepool/vnc" width="800" height="600" data-hk="0-0-0-26" class="place-self-center"></iframe>)"
    R"(</div>)";
inline constexpr std::string_view ostrel_markup =
    R"(<div data-hk="0-0-0-23" class="flex flex-col w-full box-border">)"
    R"(<div data-hk="0-0-0-24" class="flex h-[8vh] place-content-stretch">)"
    R"(<h2 data-hk="0-0-0-25" class="text-4xl py-8">The Ostrel Database Manager</h2></div>)"
    R"(<iframe src="http://127.0.0.1:8080" data-hk="0-0-0-26" class="w-full h-full box-border min-w-[50vw] max-w-[100vw] min-h-[40vh] max-h-[70vh]"></iframe>)"
    R"(</div>)";
// Goes into the same slot of the shell as the other pages' markup, so an unknown path still has
// the full header. "/lumenray" expects it too, although the header links there.
inline constexpr std::string_view not_found_markup = R"(<h1 data-hk="0-0-0-23">Not Found</h1>)";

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
