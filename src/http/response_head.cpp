/*
 * Turns a status code into the first line of a response. One switch holds the phrases and decides
 * which codes get a ready line in a table indexed by status; lookups read that table and compose a
 * line in the caller's buffer when the entry is empty or out of range.
 */
#include "http/response_head.hpp"

#include <array>
#include <cstring>
#include <string>

namespace tessel {

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    // Empty doubles as the mark for "no ready line": the table skips such a status.
    default:
      return "";
  }
}

namespace {

// Every status with a reason phrase has its line here, built on first use.
struct StatusLines {
  static constexpr unsigned first = 100, last = 599;
  std::array<std::string, last - first + 1> lines;
  StatusLines() {
    for (unsigned status = first; status <= last; ++status)
      if (!reason_phrase(status).empty()) {
        StatusLineScratch scratch;
        std::string& line = lines[status - first];
        // The call returns the end of what it wrote, so the pair bounds 13 characters; no
        // terminating NUL is needed.
        line.assign(scratch.text, write_status_code(scratch.text, status));
        line.append(reason_phrase(status)).append("\r\n");
      }
  }
  static char* write_status_code(char* to, unsigned status) {
    std::memcpy(to, "HTTP/1.1 ", 9);
    // 404 gives '4', '0', '4'; a fourth digit would be dropped by the modulo.
    to[9] = static_cast<char>('0' + status / 100 % 10);
    to[10] = static_cast<char>('0' + status / 10 % 10);
    to[11] = static_cast<char>('0' + status % 10);
    to[12] = ' ';
    return to + 13;
  }
};

const StatusLines& status_lines() {
  // Initialisation of a local static is thread-safe, so concurrent first calls build one table.
  static const StatusLines lines;
  return lines;
}

}  // namespace

std::string_view status_line(unsigned status, StatusLineScratch& scratch) {
  const StatusLines& known = status_lines();
  // The range test must come first: below 100 the unsigned subtraction would wrap.
  if (status >= StatusLines::first && status <= StatusLines::last && !known.lines[status - StatusLines::first].empty())
    return known.lines[status - StatusLines::first];
  // 299 gives "HTTP/1.1 299 \r\n", 15 of the 16 bytes; the space stays though no phrase follows.
  // The view lasts only as long as `scratch`.
  char* end = StatusLines::write_status_code(scratch.text, status);
  *end++ = '\r';
  *end++ = '\n';
  return {scratch.text, static_cast<std::size_t>(end - scratch.text)};
}

}  // namespace tessel
