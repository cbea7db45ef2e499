// Appends status lines, header lines and chunk framing to an output buffer
// without printf-style formatting. The texts appended must not lie inside
// the buffer they are appended to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

std::string_view reason_phrase(unsigned status);

// "HTTP/1.1 200 OK\r\n"
void append_status_line(std::string& out, unsigned status);
void append_header(std::string& out, std::string_view name, std::string_view value);
void append_decimal(std::string& out, std::uint64_t value);
// One chunk of a chunked body (RFC 9112 §7.1); empty data writes nothing.
void append_chunk(std::string& out, std::string_view data);
inline constexpr std::string_view last_chunk = "0\r\n\r\n";

// The headers every answer ends with: Connection when it differs from the
// version's default, then Date.
void append_common_headers(std::string& out, bool keep_alive, int version, std::string_view date);

}  // namespace tessel
