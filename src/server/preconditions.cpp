/*
 * Tests the conditions that can refuse a request before those that can answer it as unchanged, so
 * a failed precondition wins over not-modified.
 */
#include "server/preconditions.hpp"

#include "server/entity_tag.hpp"
#include "server/http_date.hpp"

namespace tessel {

PreconditionOutcome evaluate_preconditions(const ConditionalHeaders& headers, const Validators& file) {
  if (headers.if_match && !entity_tag_list_matches(*headers.if_match, file.entity_tag, TagComparison::Strong))
    return PreconditionOutcome::PreconditionFailed;
  // Checked whether or not If-Match was sent: either one can refuse.
  if (headers.if_unmodified_since && file.modified) {
    const auto since = parse_http_date(*headers.if_unmodified_since);
    if (since && *since < *file.modified) return PreconditionOutcome::PreconditionFailed;
  }
  // If-None-Match, when present, decides alone: even if no tag matches, If-Modified-Since is not
  // consulted.
  if (headers.if_none_match) {
    if (entity_tag_list_matches(*headers.if_none_match, file.entity_tag, TagComparison::Weak))
      return PreconditionOutcome::NotModified;
  } else if (headers.if_modified_since && file.modified) {
    const auto since = parse_http_date(*headers.if_modified_since);
    // Equal times count as unmodified, and a date that cannot be parsed is ignored.
    if (since && *since >= *file.modified) return PreconditionOutcome::NotModified;
  }
  return PreconditionOutcome::Proceed;
}

}  // namespace tessel
