#include "http/response_writer.hpp"

#include <cstring>

#include "http/response_head.hpp"

namespace tessel {

namespace {

constexpr std::string_view content_type_name = "Content-Type: ";
constexpr std::string_view content_length_name = "Content-Length: ";
constexpr std::string_view chunked_coding_line = "Transfer-Encoding: chunked\r\n";
constexpr std::string_view date_name = "Date: ";
constexpr std::string_view continue_answer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t decimal_room = 20;  // the digits of any 64-bit length

// The heads of nearly every page answer and of the not-found page up to
// their Date value, each in one piece: chunked text/html with no other
// field, kept alive or closing.
constexpr std::string_view html_type = "text/html";
constexpr std::string_view page_heads[2][2] = {
    {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nDate: ",
     "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nDate: "},
    {"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nDate: ",
     "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nDate: "},
};

// Connection when it differs from the version's default.
std::string_view connection_line(bool keep_alive, int version) {
  if (!keep_alive) return "Connection: close\r\n";
  if (version == http_1_0) return "Connection: keep-alive\r\n";
  return {};
}

bool is_head(std::string_view method) { return method.size() == 4 && std::memcmp(method.data(), "HEAD", 4) == 0; }

// An empty view may have no data at all, which memcpy must not be given.
char* put(char* to, std::string_view text) {
  if (!text.empty()) std::memcpy(to, text.data(), text.size());
  return to + text.size();
}

char* put_crlf(char* to) {
  std::memcpy(to, "\r\n", 2);
  return to + 2;
}

char* put_decimal(char* to, std::uint64_t value) {
  char digits[decimal_room];
  char* start = digits + sizeof digits;
  do {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return put(to, {start, static_cast<std::size_t>(digits + sizeof digits - start)});
}

std::size_t chunk_size(BodyChunk chunk) {
  std::size_t size = 0;
  for (std::string_view piece : chunk) size += piece.size();
  return size;
}

// The first chunk from `i` on that is not empty, with its `size`; the end
// when there is none.
std::size_t next_filled(std::span<const BodyChunk> chunks, std::size_t i, std::size_t& size) {
  while (i < chunks.size() && (size = chunk_size(chunks[i])) == 0) ++i;
  return i;
}

// What the head says besides the handler's fields.
struct HeadFrame {
  std::string_view start;  // the status line; or, when `prebuilt`, everything up to the Date value
  bool prebuilt = false;
  bool has_length = false;
  std::uint64_t length = 0;     // Content-Length, when has_length
  std::string_view coding;      // the Transfer-Encoding line, or nothing
  std::string_view connection;  // the Connection line, or nothing
};

std::size_t head_size_bound(const Response& response, const HeadFrame& frame, std::string_view date) {
  std::size_t size = frame.start.size() + date.size() + 4;  // the Date line's CRLF and the blank line
  if (frame.prebuilt) return size;
  size += date_name.size() + frame.coding.size() + frame.connection.size() + response.header_lines.size() +
          response.added_lines.size();
  if (!response.content_type.empty()) size += content_type_name.size() + response.content_type.size() + 2;
  for (const auto& [name, value] : response.header_fields) size += name.size() + value.size() + 4;
  if (frame.has_length) size += content_length_name.size() + decimal_room + 2;
  return size;
}

// Everything between the status line and the Date line.
char* put_fields(char* to, const Response& response, const HeadFrame& frame) {
  if (!response.content_type.empty()) {
    to = put(to, content_type_name);
    to = put_crlf(put(to, response.content_type));
  }
  to = put(to, response.header_lines);
  to = put(to, response.added_lines);
  for (const auto& [name, value] : response.header_fields) {
    to = put(to, name);
    *to++ = ':';
    *to++ = ' ';
    to = put_crlf(put(to, value));
  }
  if (frame.has_length) to = put_crlf(put_decimal(put(to, content_length_name), frame.length));
  to = put(to, frame.coding);
  to = put(to, frame.connection);
  return put(to, date_name);
}

char* put_head(char* to, const Response& response, const HeadFrame& frame, std::string_view date) {
  to = put(to, frame.start);
  if (!frame.prebuilt) to = put_fields(to, response, frame);
  to = put(to, date);
  std::memcpy(to, "\r\n\r\n", 4);
  return to + 4;
}

// Appends the head and, in the same piece, up to `after_room` bytes that
// `after(to)` writes behind it (returning their end): on the stack when they
// fit, as they do unless a handler gives long fields, else in place.
template <class After>
void append_head(std::string& out, const Response& response, const HeadFrame& frame, std::string_view date,
                 std::size_t after_room, After&& after) {
  const std::size_t bound = head_size_bound(response, frame, date) + after_room;
  char local[512];
  if (bound <= sizeof local) {
    out.append(local, static_cast<std::size_t>(after(put_head(local, response, frame, date)) - local));
    return;
  }
  const std::size_t old = out.size();
  out.resize(old + bound);
  char* to = after(put_head(out.data() + old, response, frame, date));
  out.resize(static_cast<std::size_t>(to - out.data()));
}

void append_head(std::string& out, const Response& response, const HeadFrame& frame, std::string_view date) {
  append_head(out, response, frame, date, 0, [](char* to) { return to; });
}

HeadFrame frame_of(unsigned status, StatusLineScratch& scratch, bool keep_alive, int version) {
  HeadFrame frame;
  frame.start = status_line(status, scratch);
  frame.connection = connection_line(keep_alive, version);
  return frame;
}

// Each chunk that is not empty is its size line, its pieces and CRLF; the
// last chunk ends the body. Each stretch of framing between the pieces is
// one piece, the first size line written with the head. The output is the
// worker's, which keeps its capacity from one answer to the next, so the
// appends do not allocate.
void write_chunked(const Response& response, const HeadFrame& frame, Exchange& exchange, bool head_only) {
  std::string& out = exchange.out;
  const std::span<const BodyChunk> chunks = response.pieces;
  std::size_t size = 0;
  std::size_t i = next_filled(chunks, 0, size);
  append_head(out, response, frame, exchange.date, chunk_size_line_room,
              [&](char* to) { return i < chunks.size() && !head_only ? write_chunk_size_line(to, size) : to; });
  if (head_only) return;
  if (i == chunks.size()) {
    out.append(last_chunk);
    return;
  }
  while (i < chunks.size()) {
    for (std::string_view piece : chunks[i]) out.append(piece);
    i = next_filled(chunks, i + 1, size);
    char framing[2 + chunk_size_line_room + last_chunk.size()];
    char* to = put_crlf(framing);
    to = i < chunks.size() ? write_chunk_size_line(to, size) : put(to, last_chunk);
    out.append(framing, static_cast<std::size_t>(to - framing));
  }
}

void write_pieces(const Request& request, const Response& response, Exchange& exchange, bool head_only) {
  if (request.version != http_1_1) {
    // No chunked coding: the body's end is the connection's.
    exchange.keep_alive = false;
    StatusLineScratch scratch;
    append_head(exchange.out, response, frame_of(response.status, scratch, false, request.version), exchange.date);
    if (head_only) return;
    for (BodyChunk chunk : response.pieces)
      for (std::string_view piece : chunk) exchange.out.append(piece);
    return;
  }
  HeadFrame frame;
  StatusLineScratch scratch;
  if ((response.status == 200 || response.status == 404) && response.header_lines.empty() &&
      response.added_lines.empty() && response.header_fields.empty() &&
      response.content_type.size() == html_type.size() &&
      std::memcmp(response.content_type.data(), html_type.data(), html_type.size()) == 0) {
    frame.start = page_heads[response.status == 404][!exchange.keep_alive];
    frame.prebuilt = true;
  } else {
    frame = frame_of(response.status, scratch, exchange.keep_alive, request.version);
    frame.coding = chunked_coding_line;
  }
  write_chunked(response, frame, exchange, head_only);
}

}  // namespace

void write_response(const Request& request, Response&& response, Exchange& exchange) {
  const bool head_only = is_head(request.method);
  if (response.body == BodyKind::pieces) {
    write_pieces(request, response, exchange, head_only);
    return;
  }
  StatusLineScratch scratch;
  HeadFrame frame = frame_of(response.status, scratch, exchange.keep_alive, request.version);
  switch (response.body) {
    case BodyKind::none:
      append_head(exchange.out, response, frame, exchange.date);
      return;
    case BodyKind::bytes: {
      frame.has_length = true;
      frame.length = response.bytes.size();
      const std::string_view body = head_only ? std::string_view() : response.bytes;
      append_head(exchange.out, response, frame, exchange.date, body.size(),
                  [body](char* to) { return put(to, body); });
      return;
    }
    case BodyKind::file:
      frame.has_length = true;
      frame.length = response.file.length;
      append_head(exchange.out, response, frame, exchange.date);
      if (!head_only && response.file.length != 0) exchange.file.emplace(std::move(response.file));
      return;
    case BodyKind::pieces:
      return;
  }
}

void write_refusal(unsigned status, std::string& out, std::string_view date) {
  Exchange exchange{out, date, false};
  write_response(Request{}, {.status = static_cast<std::uint16_t>(status), .body = BodyKind::bytes}, exchange);
}

void write_continue(std::string& out) { out += continue_answer; }

}  // namespace tessel
