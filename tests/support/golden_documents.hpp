// The example site's golden page documents: one file per route of the site,
// tests/golden/NAME.html, holding the document a GET of the route's sample
// path is answered with (head text, first body chunk and tail, as the body
// carries them) under the default settings, with neither variable the
// document frame reads set. scripts/refresh-golden writes them from the
// server's own rendering; the tests compare what is rendered and served
// against them, so a change of the site is one refresh and a reviewed diff.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessel::testing {

struct GoldenPage {
  std::string name;    // the file's name without ".html"
  std::string target;  // the path rendered
};

// One page per route of the site, in branch order. A route's sample path
// is its pattern with each parameter segment and the splat given its own
// name ("/users/:id" is "/users/id", "/*any" is "/any", an unnamed splat
// "rest"); the file is named by the sample's segments joined by "-", and
// "/" is "index". A sample that selects another route is refused.
Result<std::vector<GoldenPage>, std::string> golden_pages();

// The document rendered for `target`; the frame's variables must be unset.
Result<std::string, std::string> render_golden_document(std::string_view target);

// Where the committed golden files are: tests/golden in the source tree.
std::string golden_directory();

// The bytes of tests/golden/NAME.html, or none when it cannot be read.
std::optional<std::string> read_golden(std::string_view name);

// A golden document in the pieces a page answer carries: the head text
// (through "</head>") and the first body chunk (up to the tail text).
struct GoldenParts {
  std::string head_text;
  std::string first_body_chunk;
};
GoldenParts split_golden(std::string_view document);

}  // namespace tessel::testing
