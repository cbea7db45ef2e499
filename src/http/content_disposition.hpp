// The Content-Disposition value of a file answer (RFC 6266): the disposition
// type, the file name as a quoted string, and for a name that is not plain
// ASCII the extended parameter with the UTF-8 name (RFC 8187).
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// Appends e.g. `inline; filename="tessel.js"` (no header name, no CRLF).
void append_content_disposition(std::string& out, bool is_inline, std::string_view file_name);

}  // namespace tessel
