// The response writer: every body kind on both versions, kept alive or
// closing, for GET and HEAD, as the exact bytes of the answer; the chunk
// framing of pieces (empty chunks left out); a file body handed back.
#include "http/response_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

// The date is passed in rather than taken from a clock, so whole answers can be compared byte for
// byte. Date is the last field of each head, and date_line therefore also carries the blank line
// that ends the head.
constexpr std::string_view date = "Thu, 01 Jan 2026 00:00:00 GMT";
const std::string date_line = "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\n\r\n";

// The method is a view and must outlive the request; the callers pass literals or views of them.
Request request_of(std::string_view method, int version) {
  Request request;
  request.method = method;
  request.target = "/";
  request.path = "/";
  request.version = version;
  return request;
}

// What one call left behind: the bytes without the marker in front, whether the connection may
// stay open, and whether a file was handed back for the caller to stream.
struct Written {
  std::string out;
  bool keep_alive;
  bool file;
};

// Takes the response by value, so the table rows that are passed in stay intact when it is moved
// on to the writer.
Written write(std::string_view method, int version, bool keep_alive, Response response) {
  std::string out = "before|";  // answers already queued stay in front
  // The exchange works on `out` itself and carries results back: the writer appends to the string
  // and may change keep_alive or set a file, all of which is read after the call.
  Exchange exchange{out, date, keep_alive};
  write_response(request_of(method, version), std::move(response), exchange);
  EXPECT_TRUE(out.starts_with("before|"));
  // Drops the 7 bytes of "before|".
  return {out.substr(7), exchange.keep_alive, exchange.file.has_value()};
}

// The texts live at namespace scope because chunks only refer to them. A chunk is a group of
// pieces sent under one size: "<head>" and "</head>" make 6 + 7 = 13 bytes, and the body group
// makes 6 + 0 + 8 = 14, with its empty piece adding nothing.
const std::string_view head_text[] = {"<head>", "</head>"};
const std::string_view body_text[] = {"<body>", "", "<p>x</p>"};
const std::string_view nothing[] = {""};
const std::string_view tail_text[] = {"</body></html>"};
const BodyChunk page_chunks[] = {head_text, body_text, tail_text};
const BodyChunk chunks_with_empty_ones[] = {nothing, head_text, nothing, tail_text, nothing};
const BodyChunk empty_chunks[] = {nothing, nothing};

// Chunks and fields come in as spans that own nothing, so the arrays behind them have to outlive
// the response. The default shows the ordinary page with no extra fields.
Response page(std::uint16_t status, std::span<const BodyChunk> chunks = page_chunks,
              std::span<const HeaderPair> fields = {}) {
  return {.status = status,
          .content_type = "text/html",
          .header_fields = fields,
          .body = BodyKind::pieces,
          .pieces = chunks};
}

TEST(ResponseWriter, PiecesAreChunkedOnHttp11AndCloseDelimitedOnHttp10) {
  const HeaderPair fields[] = {{"X-Seam", "render"}, {"Cache-Control", "no-store"}};
  // The sizes are hexadecimal: d for the 13 bytes of the head group, and e for the 14 bytes of
  // each of the other two. A size of 0 ends the body, so an empty chunk written out in the middle
  // would cut the page short.
  const std::string page_body = "d\r\n<head></head>\r\ne\r\n<body><p>x</p>\r\ne\r\n</body></html>\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    int version;
    bool keep_alive;
    Response response;
    std::string expected;
    // Differs from keep_alive in the HTTP/1.0 row. Pieces have no length known in advance there,
    // so the writer turns a requested keep-alive off and the close marks the end.
    bool keep_alive_after;
  };
  const Case cases[] = {
      // The prebuilt heads of nearly every page answer.
      {"200", http_1_1, true, page(200),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n" + date_line + page_body, true},
      {"404", http_1_1, true, page(404),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n" + date_line + page_body,
       true},
      // The written heads: another status, fields, a closing connection.
      {"410 with fields", http_1_1, true, page(410, page_chunks, fields),
       "HTTP/1.1 410 Gone\r\nContent-Type: text/html\r\nX-Seam: render\r\nCache-Control: no-store\r\n"
       "Transfer-Encoding: chunked\r\n" +
           date_line + page_body,
       true},
      {"200 with a field", http_1_1, true, page(200, page_chunks, std::span(fields, 1)),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Seam: render\r\nTransfer-Encoding: chunked\r\n" + date_line +
           page_body,
       true},
      {"closing", http_1_1, false, page(200),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n" + date_line +
           page_body,
       false},
      {"empty chunks left out", http_1_1, true, page(200, chunks_with_empty_ones),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n" + date_line +
           "d\r\n<head></head>\r\ne\r\n</body></html>\r\n0\r\n\r\n",
       true},
      {"no data at all", http_1_1, true, page(200, empty_chunks),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n" + date_line + "0\r\n\r\n", true},
      // HTTP/1.0 has no chunked coding: the close ends the body.
      {"HTTP/1.0", http_1_0, true, page(200, page_chunks, std::span(fields, 1)),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Seam: render\r\nConnection: close\r\n" + date_line +
           "<head></head><body><p>x</p></body></html>",
       false},
  };
  for (const Case& c : cases) {
    Written got = write("GET", c.version, c.keep_alive, c.response);
    EXPECT_EQ(got.out, c.expected) << c.what;
    EXPECT_EQ(got.keep_alive, c.keep_alive_after) << c.what;
    EXPECT_FALSE(got.file) << c.what;
  }
  // HEAD gets the same head as GET, Transfer-Encoding included, but no chunk at all, not even the
  // closing "0".
  Written head = write("HEAD", http_1_1, true, page(200));
  EXPECT_EQ(head.out, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n" + date_line);
}

TEST(ResponseWriter, BytesAndNoBodyCarryTheirLength) {
  // header_lines are finished lines with their own line ends, and they appear in the answer
  // unchanged, between the status line and the length.
  const std::string lines = "Content-Type: text/plain; charset=utf-8\r\nETag: \"1\"\r\n";
  const std::string long_value(3000, 'v');  // longer than any head written on the stack
  const HeaderPair long_field[] = {{"X-Long", long_value}};
  struct Case {
    const char* what;
    std::string_view method;
    int version;
    bool keep_alive;
    Response response;
    std::string expected;
  };
  // Each body here has a known length, so HTTP/1.0 can stay open, provided the answer says so with
  // "Connection: keep-alive". HTTP/1.1 stays open by default and only the closing case is written.
  // The 304 row sets no body kind and gets no Content-Length.
  const Case cases[] = {
      {"404, empty",
       "GET",
       http_1_1,
       true,
       {.status = 404, .body = BodyKind::bytes},
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n" + date_line},
      {"text",
       "GET",
       http_1_1,
       true,
       {.status = 403, .header_lines = lines, .body = BodyKind::bytes, .bytes = "no"},
       "HTTP/1.1 403 Forbidden\r\n" + lines + "Content-Length: 2\r\n" + date_line + "no"},
      {"HEAD: the length alone",
       "HEAD",
       http_1_1,
       true,
       {.status = 200, .header_lines = lines, .body = BodyKind::bytes, .bytes = "0123456789"},
       "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 10\r\n" + date_line},
      {"HTTP/1.0 kept alive",
       "GET",
       http_1_0,
       true,
       {.status = 200, .body = BodyKind::bytes, .bytes = "x"},
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n" + date_line + "x"},
      {"HTTP/1.0 closing",
       "GET",
       http_1_0,
       false,
       {.status = 200, .body = BodyKind::bytes, .bytes = "x"},
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n" + date_line + "x"},
      {"304: no length",
       "GET",
       http_1_1,
       false,
       {.status = 304, .header_lines = lines},
       "HTTP/1.1 304 Not Modified\r\n" + lines + "Connection: close\r\n" + date_line},
      {"a status without a reason phrase",
       "GET",
       http_1_1,
       true,
       {.status = 299, .body = BodyKind::bytes},
       "HTTP/1.1 299 \r\nContent-Length: 0\r\n" + date_line},
      {"a long field",
       "GET",
       http_1_1,
       true,
       {.status = 200, .header_fields = long_field, .body = BodyKind::bytes},
       "HTTP/1.1 200 OK\r\nX-Long: " + long_value + "\r\nContent-Length: 0\r\n" + date_line},
  };
  for (const Case& c : cases) {
    Written got = write(c.method, c.version, c.keep_alive, c.response);
    EXPECT_EQ(got.out, c.expected) << c.what;
    // Unlike with pieces, the writer leaves the caller's choice as it was on both versions.
    EXPECT_EQ(got.keep_alive, c.keep_alive) << c.what;
    EXPECT_FALSE(got.file) << c.what;
  }
}

TEST(ResponseWriter, AFileBodyIsHandedBackBehindItsHead) {
  // Any open descriptor will do, since the lengths below are claimed and not measured. /dev/null
  // has no bytes at all, so the expected Content-Length can only come from the response.
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Takes over the descriptor. Each response in the loops shares it, and the comparison of get()
  // below shows that the same descriptor comes back and not a duplicate.
  const SharedFd file(std::move(fd));
  const std::string lines = "Content-Type: text/css\r\n";
  for (std::string_view method : {"GET", "HEAD"}) {
    // The larger value is the greatest 64-bit number, with 20 digits. Added to the offset of 7 it
    // would wrap to 6, so offset and length have to pass through separately and unchanged.
    for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{18446744073709551615u}}) {
      std::string out;
      Exchange exchange{out, date, true};
      write_response(request_of(method, http_1_1),
                     {.status = 206, .header_lines = lines, .body = BodyKind::file, .file = {file, 7, length, true}},
                     exchange);
      EXPECT_EQ(out, "HTTP/1.1 206 Partial Content\r\n" + lines + "Content-Length: " + std::to_string(length) + "\r\n" +
                         date_line);
      const bool streamed = method == "GET" && length != 0;  // nothing to stream for HEAD or an empty range
      // Has to be an ASSERT: the checks below dereference the optional file.
      ASSERT_EQ(exchange.file.has_value(), streamed) << method << " " << length;
      if (streamed) {
        EXPECT_EQ(exchange.file->file.get(), file.get());
        EXPECT_EQ(exchange.file->offset, 7u);
        EXPECT_EQ(exchange.file->length, length);
        EXPECT_TRUE(exchange.file->in_page_cache);
      }
    }
  }
}

TEST(ResponseWriter, RefusalsCloseAndContinueIsInterim) {
  std::string out;
  // A refusal is written without a request or an exchange, since the head may not have been
  // readable. It has an empty body with its length stated and announces the close.
  write_refusal(431, out, date);
  EXPECT_EQ(out,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n" + date_line);
  out.clear();
  write_continue(out);
  // The interim answer is a status line and a blank line, with no Date, length or Connection
  // field; the final answer still follows it.
  EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\n");
}

}  // namespace
}  // namespace tessel
