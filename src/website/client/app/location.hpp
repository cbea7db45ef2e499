// The router's location: the request path parsed by the URL Standard's path
// rules for a special scheme (https://url.spec.whatwg.org/, "path start state"
// and "path state"), and serialized again.
//
// - "\" is a separator like "/";
// - "." and ".." segments are resolved, also when spelled with "%2e" in any case;
// - code points in the path percent-encode set (C0 controls, space, " # < > ?
//   ^ ` { }, and everything above U+007E) are percent-encoded with upper-case
//   hex digits, byte by byte of their UTF-8 form;
// - existing percent-escapes are kept as received, letter case is unchanged;
// - a "?" or "#" ends the path; tabs and line feeds are removed, and leading
//   and trailing C0 controls and spaces are stripped, as for any URL input.
//
// The path is taken as bytes: a byte that is not part of valid UTF-8 is
// percent-encoded as it is, where a browser would first decode it to U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tessel::site {

// Appends the serialized path (always beginning with "/") to `out`.
void append_location_path(std::string& out, std::string_view path);

std::string parse_location_path(std::string_view path);

// True when `path` is certainly its own serialized path, so parsing it would
// give it back unchanged: it begins with "/", holds only bytes that are kept
// as they are ("\\" and the percent-encode set excluded), and no segment
// begins with "." or "%2e" (every dot segment among them). False may also
// be said of a path that parses to itself.
bool is_serialized_location_path(std::string_view path);

// The same, and no segment is empty ("//" nowhere): the path is then the
// "/"-joined list of its segments, so two such paths have the same segments
// exactly when they are the same text.
bool is_serialized_location_path_without_empty_segments(std::string_view path);

}  // namespace tessel::site
