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

// Each line grows the output once: one size check, then plain copies.
namespace {
char* grow(std::string& out, std::size_t n) {
  std::size_t at = out.size();
  out.resize(at + n);
  return out.data() + at;
}

char* put(char* to, std::string_view text) {
  text.copy(to, text.size());
  return to + text.size();
}
}  // namespace

void append_header(std::string& out, std::string_view name, std::string_view value) {
  char* to = grow(out, name.size() + value.size() + 4);
  to = put(to, name);
  to = put(to, ": ");
  to = put(to, value);
  put(to, "\r\n");
}

void append_chunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  static constexpr char hex[] = "0123456789abcdef";
  char digits[16];
  char* first = digits + sizeof digits;
  for (std::size_t size = data.size(); size; size >>= 4) *--first = hex[size & 15];
  std::string_view size_line(first, static_cast<std::size_t>(digits + sizeof digits - first));
  char* to = grow(out, size_line.size() + data.size() + 4);
  to = put(to, size_line);
  to = put(to, "\r\n");
  to = put(to, data);
  put(to, "\r\n");
}

void append_common_headers(std::string& out, bool keep_alive, int version, std::string_view date) {
  if (!keep_alive)
    append_header(out, "Connection", "close");
  else if (version == http_1_0)
    append_header(out, "Connection", "keep-alive");
  append_header(out, "Date", date);
}

}  // namespace tessel
