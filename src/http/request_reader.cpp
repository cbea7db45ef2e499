/*
 * Finds one request head per call of next and skips the body that follows it. A body still
 * unfinished is remembered in body_left_ or chunked_, so a later call resumes skipping before it
 * looks for another head. A partial head leaves only scan_from_ behind: its bytes stay unconsumed,
 * and the caller must offer them again from the same start with more after them.
 */
#include "http/request_reader.hpp"

#include <algorithm>

#include "http/limits.hpp"

namespace tessel {

bool RequestReader::skip_body(std::string_view data, std::size_t& at) {
  if (chunked_) {
    std::size_t used = 0;
    auto result = chunked_->feed(data.substr(at), used);
    at += used;
    // Every byte counts against the budget: sizes, extensions and trailers too.
    chunked_read_ += used;
    if (result == ChunkedBodySkipper::Result::malformed || chunked_read_ > limits::unread_body_limit) return false;
    if (result == ChunkedBodySkipper::Result::done) {
      chunked_.reset();
      chunked_read_ = 0;
    }
    return true;
  }
  // With 10 bytes left and 15 at hand, 10 are skipped and the other 5 are read as the next head.
  std::uint64_t take = std::min<std::uint64_t>(body_left_, data.size() - at);
  at += take;
  body_left_ -= take;
  return true;
}

// Every path returns the one `result`, so that it is built in place.
RequestReader::Result RequestReader::next(std::string_view data, std::size_t& at, Request& request,
                                          HeaderField* fields) {
  Result result;
  while (at < data.size()) {
    if (in_body()) {
      if (skip_body(data, at)) continue;
      result.step = Step::close;
      return result;
    }
    // Empty lines before a request line are ignored (RFC 9112 §2.2).
    if (scan_from_ == 0)
      while (at < data.size() && (data[at] == '\r' || data[at] == '\n')) ++at;
    std::string_view rest = data.substr(at);
    if (rest.empty()) break;
    if (scan_from_ == 0 && ends_with_blank_line(rest)) {
      // The head is all here, as it nearly always is: its parse finds its end.
      result.head = parse_complete_head(rest, request, fields);
      // A refused head reports the length of all of rest, which may hold further requests, so its
      // own end is searched for before finish tests the size.
      std::size_t end = result.head.status == HeadStatus::complete ? result.head.head_length : find_head_end(rest, 0);
      finish(result, end, at);
      return result;
    }
    std::size_t end = find_head_end(rest, scan_from_);
    if (end == std::string_view::npos) {
      if (rest.size() >= limits::largest_request_head) {
        refuse(result, 431);
        return result;
      }
      // The end can straddle two reads, so the last three bytes are searched again: 100 pending
      // bytes resume at 97, which still catches a trailing "\n\r".
      scan_from_ = rest.size() >= 3 ? rest.size() - 3 : 0;
      break;
    }
    scan_from_ = 0;
    if (end <= limits::largest_request_head) result.head = parse_complete_head(rest.substr(0, end), request, fields);
    finish(result, end, at);
    return result;
  }
  return result;
}

void RequestReader::refuse(Result& result, unsigned status) {
  result.step = Step::refuse;
  result.status = status;
  result.head = ParsedHead{};
}

void RequestReader::finish(Result& result, std::size_t end, std::size_t& at) {
  // The size is tested first because next leaves an oversized head unparsed, with its status still
  // incomplete.
  if (end > limits::largest_request_head) return refuse(result, 431);
  if (result.head.status != HeadStatus::complete)
    return refuse(result, result.head.status == HeadStatus::too_many_fields ? 431u : 400u);
  result.step = Step::request;
  at += result.head.head_length;
  if (result.head.framing == BodyFraming::length) body_left_ = result.head.content_length;
  if (result.head.framing == BodyFraming::chunked) chunked_.emplace();
  // The length stays 0 for a chunked body, whose limit skip_body enforces as the bytes arrive.
  result.close_after_answer = result.head.content_length > limits::unread_body_limit;
}

}  // namespace tessel
