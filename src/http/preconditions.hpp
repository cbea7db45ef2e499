// Conditional requests on a file (RFC 9110 §13): If-Match and
// If-Unmodified-Since can refuse with 412, If-None-Match and
// If-Modified-Since can answer 304, If-Range decides whether Range applies.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace tessel {

// The request's condition headers; a header that is absent is nullopt.
struct ConditionalHeaders {
  std::optional<std::string_view> if_match;
  std::optional<std::string_view> if_unmodified_since;
  std::optional<std::string_view> if_none_match;
  std::optional<std::string_view> if_modified_since;
};

// What the file answer knows of its file. Either may be missing (a file
// dated before 1970 has neither): a tag list then never matches, "*" still
// does, and a date condition is ignored.
struct Validators {
  std::optional<std::string_view> entity_tag;  // quoted strong tag
  std::optional<std::time_t> modified;         // whole seconds
};

enum class PreconditionOutcome { Proceed, PreconditionFailed, NotModified };

// Order: If-Match (strong) or If-Unmodified-Since refuse first; then
// If-None-Match (weak), or If-Modified-Since when If-None-Match is absent.
// A date that does not parse is ignored (RFC 9110 §13.1.3, §13.1.4).
PreconditionOutcome evaluate_preconditions(const ConditionalHeaders& headers, const Validators& file);

// Whether a Range request may be served as a part, given its If-Range value
// (RFC 9110 §13.1.5): only when the value is the file's current strong tag
// (strong comparison: a weak tag never matches) or exactly its modification
// date. Otherwise the client's copy is of another version, and the whole file
// answers. A file without validators matches nothing.
bool if_range_matches(std::string_view if_range, const Validators& file);

}  // namespace tessel
