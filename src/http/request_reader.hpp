// The framing state of one connection's input between reads: where the next
// request head ends, and the request bodies after heads, which are skipped
// as they arrive and never kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/chunked_body.hpp"
#include "http/request_parser.hpp"

namespace tessel {

class RequestReader {
 public:
  enum class Step {
    need_more,  // everything offered is used or kept for the next read
    request,    // a complete head: `head` and the request are filled in
    refuse,     // answer `status` (400 or 431), then close
    close,      // a body that cannot be framed or is too large to skip: close
  };
  struct Result {
    Step step = Step::need_more;
    unsigned status = 0;
    ParsedHead head;
    bool close_after_answer = false;  // its unread body is too large to skip
  };

  // Reads from data[at...] and moves `at` past what it used. `fields` must
  // have room for max_header_fields entries.
  Result next(std::string_view data, std::size_t& at, Request& request, HeaderField* fields);

  bool in_body() const { return body_left_ || chunked_; }

 private:
  bool skip_body(std::string_view data, std::size_t& at);
  static void refuse(Result& result, unsigned status);
  // A parsed head that ends at `end`: refused, or `at` moves past it and its
  // body is to be skipped.
  void finish(Result& result, std::size_t end, std::size_t& at);

  std::size_t scan_from_ = 0;  // the head's end is not before this offset of the pending bytes
  std::uint64_t body_left_ = 0;
  std::optional<ChunkedBodySkipper> chunked_;
  std::uint64_t chunked_read_ = 0;  // bytes of the chunked body skipped so far
};

}  // namespace tessel
