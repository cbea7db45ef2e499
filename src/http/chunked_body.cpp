/*
 * Steps a state machine over the body one byte at a time, except chunk data, which is skipped in
 * blocks. Progress lives in the members, so a body may be split anywhere across calls to feed, and
 * one object serves one body because nothing resets it. Some transitions leave the byte unconsumed
 * for the next state to examine, which is how a bare LF is accepted in place of CRLF.
 */
#include "http/chunked_body.hpp"

#include "http/percent_decode.hpp"

namespace tessel {

ChunkedBodySkipper::Result ChunkedBodySkipper::feed(std::string_view input, std::size_t& used) {
  std::size_t i = 0;
  // On done, used ends just past the final LF, where the next request starts; on malformed, it is
  // the offset of the refused byte.
  auto finish = [&](Result r) {
    used = i;
    return r;
  };
  while (i < input.size()) {
    char c = input[i];
    switch (state_) {
      case State::size:
        if (int h = hex_digit_value(c); h >= 0) {
          // The value is below 2^59 before another digit is added, so it stays below 2^63 and
          // cannot wrap; leading zeros do not count against this.
          if (chunk_left_ >> 59) return finish(Result::malformed);
          chunk_left_ = chunk_left_ * 16 + static_cast<unsigned>(h);
          seen_digit_ = true;
          ++i;
        } else if (seen_digit_ && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::extension;
        } else if (seen_digit_ && c == '\r') {
          state_ = State::size_lf;
          ++i;
        } else if (seen_digit_ && c == '\n') {
          state_ = State::size_lf;
        } else {
          return finish(Result::malformed);  // no digit yet, or a byte no size ends with
        }
        break;
      case State::extension:
        if (c == '\r')
          state_ = State::size_lf;
        else if (c == '\n') {
          state_ = State::size_lf;
          continue;
        }
        ++i;
        break;
      case State::size_lf:
        if (c != '\n') return finish(Result::malformed);
        ++i;
        // Unlike this flag, chunk_left_ needs no reset: State::data is left only once it has
        // counted down to 0.
        seen_digit_ = false;
        state_ = chunk_left_ == 0 ? State::trailer_start : State::data;
        break;
      case State::data: {
        std::uint64_t take = input.size() - i;
        if (take > chunk_left_) take = chunk_left_;
        i += take;
        chunk_left_ -= take;
        body_bytes_ += take;
        if (chunk_left_ == 0) state_ = State::data_cr;
        break;
      }
      case State::data_cr:
        if (c == '\r') {
          state_ = State::data_lf;
          ++i;
        } else if (c == '\n')
          state_ = State::data_lf;
        else
          return finish(Result::malformed);
        break;
      case State::data_lf:
        if (c != '\n') return finish(Result::malformed);
        ++i;
        state_ = State::size;
        break;
      case State::trailer_start:
        if (c == '\r') {
          state_ = State::trailer_lf;
          ++i;
        } else if (c == '\n') {
          ++i;
          state_ = State::done;
          return finish(Result::done);
        } else
          state_ = State::trailer;
        break;
      case State::trailer:
        if (c == '\n') state_ = State::trailer_start;
        ++i;
        break;
      case State::trailer_lf:
        if (c != '\n') return finish(Result::malformed);
        ++i;
        state_ = State::done;
        return finish(Result::done);
      case State::done:
        return finish(Result::done);
    }
  }
  return finish(state_ == State::done ? Result::done : Result::more);
}

}  // namespace tessel
