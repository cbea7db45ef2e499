// Whether the pages can load the bundle under the output name: the name
// goes into URLs as one path segment ("/pkg/" + name + ".js"), so anything
// that a browser or the static mount reads as more than a file name (a
// separator, a dot segment, an escape, the end of the path) sends the pages
// elsewhere, and nothing hydrates. tessel itself takes the name unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// What makes `output_name` unusable in a URL ("holds a \"/\"", …), or nothing.
std::optional<std::string> output_name_fault(std::string_view output_name);

// What becomes of a request for the URL path `url`: how a browser resolves
// it and what tessel answers for it, as a clause beginning with ", " (empty
// when the request reaches the file the URL names).
std::string url_fate(std::string_view url, std::string_view file_name);

}  // namespace tessel
