#include "render/page_response.hpp"

#include <cstring>

#include "http/response_head.hpp"

namespace tessel::render {

namespace {

constexpr std::string_view html_type_line = "Content-Type: text/html\r\n";
constexpr std::string_view chunked_coding_line = "Transfer-Encoding: chunked\r\n";
constexpr std::string_view date_name = "Date: ";
// The head of nearly every page answer up to its Date value, in one piece.
constexpr std::string_view plain_page_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nDate: ";

char* put(char* to, std::string_view text) {
  std::memcpy(to, text.data(), text.size());
  return to + text.size();
}

char* put_line(char* to, std::string_view name, std::string_view value) {
  to = put(to, name);
  *to++ = ':';
  *to++ = ' ';
  to = put(to, value);
  *to++ = '\r';
  *to++ = '\n';
  return to;
}

}  // namespace

// Writes at most `bound` bytes with `write(to)`, which returns the end, and
// appends them: through the stack when they fit, as they do unless a page
// records long headers.
template <class Write>
void append_written(std::string& out, std::size_t bound, Write&& write) {
  char local[512];
  if (bound <= sizeof local) {
    out.append(local, static_cast<std::size_t>(write(local) - local));
    return;
  }
  std::string large(bound, '\0');
  out.append(large.data(), static_cast<std::size_t>(write(large.data()) - large.data()));
}

// The head and the chunk framing are written in place between the page's
// pieces, each stretch of framing in one piece, into output grown once.
void write_page_response(const Request& request, const PageDocument& page, Exchange& exchange) {
  std::string& out = exchange.out;
  const bool chunked = request.version == http_1_1;
  if (!chunked) exchange.keep_alive = false;  // a body of unknown length ends with the connection
  StatusLineScratch scratch;
  const std::string_view status = status_line(page.status, scratch);
  const std::string_view connection = connection_line(exchange.keep_alive, request.version);
  const std::string_view pieces[] = {page.head_text, page.first_body_chunk, page_tail_text};

  std::size_t head = status.size() + html_type_line.size() + chunked_coding_line.size() + connection.size() +
                     date_name.size() + exchange.date.size() + 4;  // the Date line's CRLF and the blank line
  for (const auto& [name, value] : page.headers) head += name.size() + value.size() + 4;
  std::size_t body = last_chunk.size();
  for (std::string_view piece : pieces) body += piece.size() + chunk_framing_length(piece.size());
  out.reserve(out.size() + head + body);

  append_written(out, head + chunk_size_line_room, [&](char* to) {
    if (page.status == 200 && page.headers.empty() && chunked && connection.empty()) {
      to = put(to, plain_page_head);
      to = put(to, exchange.date);
      *to++ = '\r';
      *to++ = '\n';
      *to++ = '\r';
      *to++ = '\n';
      return pieces[0].empty() ? to : write_chunk_size_line(to, pieces[0].size());
    }
    to = put(to, status);
    to = put(to, html_type_line);
    for (const auto& [name, value] : page.headers) to = put_line(to, name, value);
    if (chunked) to = put(to, chunked_coding_line);
    to = put(to, connection);
    to = put_line(to, "Date", exchange.date);
    *to++ = '\r';
    *to++ = '\n';
    return chunked && !pieces[0].empty() ? write_chunk_size_line(to, pieces[0].size()) : to;
  });
  if (!chunked) {
    for (std::string_view piece : pieces) out.append(piece);
    return;
  }
  // Each piece, then its CRLF and the next piece's size line (or the last chunk) at once.
  for (std::size_t i = 0; i < std::size(pieces); ++i) {
    if (pieces[i].empty()) continue;
    out.append(pieces[i]);
    std::size_t next = i + 1;
    while (next < std::size(pieces) && pieces[next].empty()) ++next;
    char framing[2 + chunk_size_line_room];
    char* to = framing;
    *to++ = '\r';
    *to++ = '\n';
    if (next < std::size(pieces)) to = write_chunk_size_line(to, pieces[next].size());
    out.append(framing, static_cast<std::size_t>(to - framing));
  }
  out.append(last_chunk);
}

}  // namespace tessel::render
