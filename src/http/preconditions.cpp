#include "http/preconditions.hpp"

#include "http/entity_tag.hpp"
#include "http/http_date.hpp"
#include "base/ascii.hpp"

namespace tessel {

PreconditionOutcome evaluate_preconditions(const ConditionalHeaders& headers, const Validators& file) {
  if (headers.if_match && !entity_tag_list_matches(*headers.if_match, file.entity_tag, TagComparison::Strong))
    return PreconditionOutcome::PreconditionFailed;
  // Checked whether or not If-Match was sent: either one can refuse.
  if (headers.if_unmodified_since && file.modified) {
    const auto since = parse_http_date(*headers.if_unmodified_since);
    if (since && *since < *file.modified) return PreconditionOutcome::PreconditionFailed;
  }
  if (headers.if_none_match) {
    if (entity_tag_list_matches(*headers.if_none_match, file.entity_tag, TagComparison::Weak))
      return PreconditionOutcome::NotModified;
  } else if (headers.if_modified_since && file.modified) {
    const auto since = parse_http_date(*headers.if_modified_since);
    if (since && *since >= *file.modified) return PreconditionOutcome::NotModified;
  }
  return PreconditionOutcome::Proceed;
}

bool if_range_matches(std::string_view if_range, const Validators& file) {
  if_range = trim_ows(if_range);
  // An entity tag begins with a quote, or W/ for a weak one; anything else is a date.
  if (if_range.starts_with('"') || if_range.starts_with("W/")) return file.entity_tag && if_range == *file.entity_tag;
  if (!file.modified) return false;
  const auto date = parse_http_date(if_range);
  return date && *date == *file.modified;
}

}  // namespace tessel
