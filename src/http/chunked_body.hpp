// Reads past a chunked request body (RFC 9112 §7.1) without keeping it:
// nothing here ever needs a request body, but the next request on the
// connection starts right after it.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel {

class ChunkedBodySkipper {
 public:
  enum class Result { more, done, malformed };

  // Consumes bytes from `input`; `used` is how many belonged to the body.
  Result feed(std::string_view input, std::size_t& used);
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  enum class State { size, extension, size_lf, data, data_cr, data_lf, trailer_start, trailer, trailer_lf, done };
  State state_ = State::size;
  bool seen_digit_ = false;
  std::uint64_t chunk_left_ = 0;
  std::uint64_t body_bytes_ = 0;
};

}  // namespace tessel
