#include "render/page_response.hpp"

#include <cstring>
#include <span>

#include "http/response_head.hpp"

namespace tessel::render {

namespace {

constexpr std::string_view html_type_line = "Content-Type: text/html\r\n";
constexpr std::string_view chunked_coding_line = "Transfer-Encoding: chunked\r\n";
constexpr std::string_view date_name = "Date: ";
// The heads of nearly every page answer and of the not-found page up to
// their Date value, each in one piece.
constexpr std::string_view plain_page_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nDate: ";
constexpr std::string_view plain_not_found_head =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nDate: ";

// An empty view may have no data at all, which memcpy must not be given.
char* put(char* to, std::string_view text) {
  if (!text.empty()) std::memcpy(to, text.data(), text.size());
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

using Headers = std::vector<std::pair<std::string, std::string>>;

std::size_t total_size(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  return size;
}

// The head and the chunk framing are written in place between the page's
// pieces, each stretch of framing in one piece, into output grown once. A
// chunk is the concatenation of its pieces; an empty one is left out.
void write_answer(const Request& request, uint16_t status_code, const Headers& headers,
                  std::span<const std::string_view> head_pieces, std::span<const std::string_view> body_pieces,
                  Exchange& exchange) {
  std::string& out = exchange.out;
  const bool chunked = request.version == http_1_1;
  if (!chunked) exchange.keep_alive = false;  // a body of unknown length ends with the connection
  const std::string_view connection = connection_line(exchange.keep_alive, request.version);
  const std::span<const std::string_view> tail_pieces(&page_tail_text, 1);
  const std::span<const std::string_view> chunks[] = {head_pieces, body_pieces, tail_pieces};
  std::size_t sizes[std::size(chunks)];
  for (std::size_t i = 0; i < std::size(chunks); ++i) sizes[i] = total_size(chunks[i]);
  const bool plain = (status_code == 200 || status_code == 404) && headers.empty() && chunked && connection.empty();
  const std::string_view plain_head = status_code == 200 ? plain_page_head : plain_not_found_head;

  StatusLineScratch scratch;
  const std::string_view status = plain ? std::string_view() : status_line(status_code, scratch);
  std::size_t head = plain ? plain_head.size() + exchange.date.size() + 4
                           : status.size() + html_type_line.size() + chunked_coding_line.size() + connection.size() +
                                 date_name.size() + exchange.date.size() + 4;  // the Date line's CRLF, the blank line
  for (const auto& [name, value] : headers) head += name.size() + value.size() + 4;
  std::size_t body = last_chunk.size();
  for (std::size_t size : sizes) body += size + chunk_framing_length(size);
  out.reserve(out.size() + head + body);

  append_written(out, head + chunk_size_line_room, [&](char* to) {
    if (plain) {
      to = put(to, plain_head);
    } else {
      to = put(to, status);
      to = put(to, html_type_line);
      for (const auto& [name, value] : headers) to = put_line(to, name, value);
      if (chunked) to = put(to, chunked_coding_line);
      to = put(to, connection);
      to = put(to, date_name);
    }
    to = put(to, exchange.date);
    std::memcpy(to, "\r\n\r\n", 4);
    to += 4;
    return chunked && sizes[0] != 0 ? write_chunk_size_line(to, sizes[0]) : to;
  });
  if (!chunked) {
    for (std::span<const std::string_view> chunk : chunks)
      for (std::string_view piece : chunk) out.append(piece);
    return;
  }
  // Each chunk's pieces, then its CRLF and the next chunk's size line (or the last chunk) at once.
  for (std::size_t i = 0; i < std::size(chunks); ++i) {
    if (sizes[i] == 0) continue;
    for (std::string_view piece : chunks[i]) out.append(piece);
    std::size_t next = i + 1;
    while (next < std::size(chunks) && sizes[next] == 0) ++next;
    char framing[2 + chunk_size_line_room];
    char* to = framing;
    *to++ = '\r';
    *to++ = '\n';
    if (next < std::size(chunks)) to = write_chunk_size_line(to, sizes[next]);
    out.append(framing, static_cast<std::size_t>(to - framing));
  }
  out.append(last_chunk);
}

}  // namespace

void write_page_response(const Request& request, const PageDocument& page, Exchange& exchange) {
  const std::string_view head[] = {page.head_text};
  const std::string_view body[] = {page.first_body_chunk};
  write_answer(request, page.status, page.headers, head, body, exchange);
}

void write_page_response(const Request& request, const RenderedPage& page, Exchange& exchange) {
  static const Headers none;
  write_answer(request, page.status, page.headers != nullptr ? *page.headers : none, page.head_text,
               page.first_body_chunk, exchange);
}

}  // namespace tessel::render
