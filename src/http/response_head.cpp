#include "http/response_head.hpp"

#include "http/request.hpp"

namespace tessel {

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) out += digits[--n];
}

void append_status_line(std::string& out, unsigned status) {
  out += "HTTP/1.1 ";
  char code[3] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                  static_cast<char>('0' + status % 10)};
  out.append(code, 3);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
}

// Short lines are put together on the stack and appended in one piece; the
// chunk's data is appended after its size line without another copy.
void append_header(std::string& out, std::string_view name, std::string_view value) {
  char line[256];
  const std::size_t size = name.size() + value.size() + 4;
  if (size > sizeof line) {
    out.append(name).append(": ").append(value).append("\r\n");
    return;
  }
  char* to = line;
  to += name.copy(to, name.size());
  *to++ = ':';
  *to++ = ' ';
  to += value.copy(to, value.size());
  *to++ = '\r';
  *to++ = '\n';
  out.append(line, size);
}

void append_chunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  static constexpr char hex[] = "0123456789abcdef";
  char size_line[18];  // 16 digits at most, then CRLF
  char* end = size_line + 16;
  char* first = end;
  for (std::size_t size = data.size(); size; size >>= 4) *--first = hex[size & 15];
  end[0] = '\r';
  end[1] = '\n';
  const std::size_t size_line_length = static_cast<std::size_t>(end + 2 - first);
  out.reserve(out.size() + size_line_length + data.size() + 2);
  out.append(first, size_line_length).append(data).append("\r\n", 2);
}

void append_common_headers(std::string& out, bool keep_alive, int version, std::string_view date) {
  if (!keep_alive)
    append_header(out, "Connection", "close");
  else if (version == http_1_0)
    append_header(out, "Connection", "keep-alive");
  append_header(out, "Date", date);
}

}  // namespace tessel
