// The pieces of a response head that the response writer puts together
// (http/response_writer.hpp): status lines and chunk framing, written
// without printf-style formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessel {

std::string_view reason_phrase(unsigned status);

// "HTTP/1.1 200 OK\r\n". The lines of the statuses with a reason phrase are
// built once per process; any other (three-digit) status is written into
// `scratch` and viewed there.
struct StatusLineScratch {
  char text[16];
};
std::string_view status_line(unsigned status, StatusLineScratch& scratch);
// The framing of one chunk of a chunked body (RFC 9112 §7.1), written in
// place around its `size` bytes: the size line before the data and CRLF
// after it; nothing for an empty chunk.
inline constexpr std::size_t chunk_size_line_room = 18;  // 16 hex digits and CRLF
// Hex digits of a chunk size: one per started group of four bits.
inline std::size_t chunk_size_digits(std::size_t size) {
  return size == 0 ? 1 : (std::size_t{67} - static_cast<std::size_t>(__builtin_clzll(size))) / 4;
}
inline std::size_t chunk_framing_length(std::size_t size) {
  return size == 0 ? 0 : chunk_size_digits(size) + 4;  // the size line's CRLF and the one after the data
}
inline char* write_chunk_size_line(char* to, std::size_t size) {
  constexpr char hex[] = "0123456789abcdef";
  const std::size_t digits = chunk_size_digits(size);
  for (std::size_t i = digits; i > 0; --i, size >>= 4) to[i - 1] = hex[size & 15];
  to[digits] = '\r';
  to[digits + 1] = '\n';
  return to + digits + 2;
}
inline constexpr std::string_view last_chunk = "0\r\n\r\n";

}  // namespace tessel
