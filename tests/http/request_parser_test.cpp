/*
 * Feeds hand-written bytes to the request head parser, the search for a head's end, the chunked
 * body skipper and the reader that turns a stream into requests, and compares the results with
 * tables of expectations. The parser tests go through one helper that keeps the field storage
 * beside the parsed views, so the input text has to outlive any view that is read. Sweeps over
 * lengths and positions move a byte of interest across the sixteen-byte steps of the scans. The
 * reader tests replay a connection through a pending buffer, in reads of different sizes, and
 * expect the same requests each time.
 */
#include "http/request_parser.hpp"

#include <gtest/gtest.h>
#include <cctype>

#include <string>
#include <vector>

#include "http/chunked_body.hpp"
#include "http/limits.hpp"
#include "http/request_reader.hpp"

namespace tessel {
namespace {

// The result of one parse together with the storage for its header fields. The request's views
// point into the parsed text, not into this struct, so they are good only while that text lives.
struct Parsed {
  ParsedHead head;
  Request request;
  HeaderField fields[max_header_fields];
};

// The text is not kept. When a caller passes a temporary, only the plain values in p.head may be
// read afterwards, because the views in p.request dangle once the statement ends.
void parse(const std::string& text, Parsed& p) { p.head = parse_request_head(text, p.request, p.fields); }

TEST(RequestParser, RequestLineAndFields) {
  // The four bytes of "rest" stand for whatever follows the head in the buffer. They must not
  // count towards head_length, which is why the expected length is the text's size minus 4.
  std::string text = "GET /tidepool?x=1 HTTP/1.1\r\nHost: a\r\nX-Thing:  spaced value \t\r\n\r\nrest";
  Parsed p;
  parse(text, p);
  ASSERT_EQ(p.head.status, HeadStatus::complete);
  EXPECT_EQ(p.head.head_length, text.size() - 4);
  EXPECT_EQ(p.request.method, "GET");
  EXPECT_EQ(p.request.target, "/tidepool?x=1");
  EXPECT_EQ(p.request.path, "/tidepool");
  EXPECT_EQ(p.request.query, "x=1");
  EXPECT_EQ(p.request.version, 11);
  // Both lookups use another letter case than the text does. The value has also lost the two
  // spaces before it and the space and tab after it, while the space inside it stays.
  EXPECT_EQ(p.request.header("x-thing"), "spaced value");
  EXPECT_EQ(p.request.header("HOST"), "a");
  EXPECT_TRUE(p.head.keep_alive);
  EXPECT_EQ(p.head.framing, BodyFraming::none);
}

// The target is scanned sixteen bytes at a time: its end and its first '?'
// are found wherever they lie, and a refused byte anywhere in it is refused.
TEST(RequestParser, TargetsOfEveryLengthAndQuestionMark) {
  for (std::size_t length = 1; length <= 40; ++length) {
    // With mark at 0 or at length, no '?' is put at mark itself, so these rounds cover targets
    // without a query as well as those whose only '?' is the one five bytes in.
    for (std::size_t mark = 0; mark <= length; ++mark) {
      std::string target = "/" + std::string(length - 1, 'a');
      if (mark > 0 && mark < length) target[mark] = '?';
      // With length 10 and mark 3 the target is "/aa?aaaa?a": the path is "/aa" and the query is
      // "aaaa?a", because only the first '?' separates them.
      if (mark + 5 < length) target[mark + 5] = '?';  // a second one stays in the query
      Parsed p;
      const std::string head = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";  // the views point into it
      parse(head, p);
      ASSERT_EQ(p.head.status, HeadStatus::complete) << target;
      std::size_t question = target.find('?');
      EXPECT_EQ(p.request.target, target);
      EXPECT_EQ(p.request.path, target.substr(0, question)) << target;
      // The npos case needs its own branch: npos + 1 wraps to 0, and substr(0) would give the
      // whole target as the expected query.
      EXPECT_EQ(p.request.query, question == std::string::npos ? "" : target.substr(question + 1)) << target;
      if (mark > 0 && mark < length) {
        // The refused byte overwrites the first '?', so it lies ahead of any second one. The text
        // parsed here is a temporary, and therefore nothing but the status is checked.
        for (char refused : {'\x7f', '\x01', '\t'}) {
          std::string bad = target;
          bad[mark] = refused;
          parse("GET " + bad + " HTTP/1.1\r\nHost: a\r\n\r\n", p);
          EXPECT_EQ(p.head.status, HeadStatus::bad_request) << bad;
        }
      }
    }
  }
}

// A target in absolute form is split after its authority. When nothing follows the authority, or a
// '?' follows directly, the path becomes "/". The scheme is matched in either letter case, and an
// empty authority is refused.
TEST(RequestParser, AbsoluteFormIsServedByItsPath) {
  struct Case {
    const char* target;
    const char* path;  // nullptr: 400
    const char* query;
  } cases[] = {
      {"http://example.org/ostrel", "/ostrel", ""},
      {"HTTPS://example.org:8443/pkg/a.js?v=2", "/pkg/a.js", "v=2"},
      {"http://example.org", "/", ""},
      {"http://example.org?x=1", "/", "x=1"},
      {"http://user@[::1]:80/a/b", "/a/b", ""},
      {"http:///no-authority", nullptr, ""},
      {"http://", nullptr, ""},
      {"/http://not-absolute", "/http://not-absolute", ""},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n";
    Parsed p;
    parse(text, p);
    // A refused row has null pointers for path and query. Building a string_view from them would
    // be undefined, so the loop has to move on before the comparisons below.
    if (!c.path) {
      EXPECT_EQ(p.head.status, HeadStatus::bad_request) << c.target;
      continue;
    }
    ASSERT_EQ(p.head.status, HeadStatus::complete) << c.target;
    // The target stays exactly as it was sent, scheme and authority included; only path and query
    // are derived from it.
    EXPECT_EQ(p.request.target, std::string_view(c.target));
    EXPECT_EQ(p.request.path, std::string_view(c.path)) << c.target;
    EXPECT_EQ(p.request.query, std::string_view(c.query)) << c.target;
  }
}

TEST(RequestParser, Outcomes) {
  struct Case {
    // Printed on failure in place of the text, which may contain NUL bytes or close to a hundred
    // fields.
    const char* why;
    std::string text;
    HeadStatus status;
  };
  // The names count the Host line that the cases put in front: fields96 holds X-0 to X-94, which
  // is 95 fields and makes 96 with Host, and fields97 adds X-last to make 97. The limit lies
  // exactly between the two.
  std::string fields96, fields97;
  for (int i = 0; i < 95; ++i) fields96 += "X-" + std::to_string(i) + ": v\r\n";
  fields97 = fields96 + "X-last: v\r\n";
  // The rows with a NUL pass an explicit length to std::string. Built from the literal alone, the
  // string would end at the NUL and the row would test a truncated head instead.
  const Case cases[] = {
      {"no blank line yet", "GET / HTTP/1.1\r\nHost: a\r\n", HeadStatus::incomplete},
      {"bare LF line ends are accepted", "GET / HTTP/1.1\nHost: a\n\n", HeadStatus::complete},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", HeadStatus::complete},
      {"96 fields", "GET / HTTP/1.1\r\nHost: a\r\n" + fields96 + "\r\n", HeadStatus::complete},
      {"97 fields", "GET / HTTP/1.1\r\nHost: a\r\n" + fields97 + "\r\n", HeadStatus::too_many_fields},
      {"HTTP/2.0 version", "GET / HTTP/2.0\r\n\r\n", HeadStatus::bad_request},
      {"HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", HeadStatus::bad_request},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", HeadStatus::bad_request},
      {"lower-case version", "GET / http/1.1\r\n\r\n", HeadStatus::bad_request},
      {"missing version", "GET /\r\n\r\n", HeadStatus::bad_request},
      {"missing version, bare LF", "GET / \n\n", HeadStatus::bad_request},
      {"version cut short", "GET / HTTP/1.\n\n", HeadStatus::bad_request},
      {"CR before the request line's CRLF", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", HeadStatus::bad_request},
      {"bytes after the version", "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", HeadStatus::bad_request},
      {"request line only, bare LF", "GET /a?b HTTP/1.0\n\n", HeadStatus::complete},
      {"shortest request line, bare LF", "G / HTTP/1.0\n\n", HeadStatus::complete},
      {"shortest request line, CRLF", "G / HTTP/1.0\r\n\r\n", HeadStatus::complete},
      {"shortest field line", "G / HTTP/1.0\na:\n\n", HeadStatus::complete},
      {"method only", "GET\r\n\r\n", HeadStatus::bad_request},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", HeadStatus::bad_request},
      {"bad method byte", "G(T / HTTP/1.1\r\n\r\n", HeadStatus::bad_request},
      {"NUL in target", std::string("GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n", 31), HeadStatus::bad_request},
      {"NUL in a field value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 35),
       HeadStatus::bad_request},
      {"obsolete line folding", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n  b\r\n\r\n", HeadStatus::bad_request},
      {"space before colon", "GET / HTTP/1.1\r\nHost: a\r\nX : a\r\n\r\n", HeadStatus::bad_request},
      {"field without colon", "GET / HTTP/1.1\r\nHost: a\r\nX\r\n\r\n", HeadStatus::bad_request},
      {"bare CR", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", HeadStatus::bad_request},
      {"both framings", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadStatus::bad_request},
      {"invalid length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3x\r\n\r\n", HeadStatus::bad_request},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", HeadStatus::bad_request},
      {"two different lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       HeadStatus::bad_request},
      {"two equal lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       HeadStatus::complete},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       HeadStatus::bad_request},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       HeadStatus::bad_request},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::bad_request},
  };
  for (const Case& c : cases) {
    Parsed p;
    parse(c.text, p);
    EXPECT_EQ(p.head.status, c.status) << c.why;
  }
}

// HTTP/1.1 needs exactly one Host; no version may send two. An empty value
// is a Host all the same.
TEST(RequestParser, HostField) {
  // Unlike Content-Length, where two equal values pass, a second Host is refused even when it
  // repeats the first. X-Host and Hosts make sure that a name merely containing "Host" does not
  // satisfy the requirement.
  const std::pair<std::string, HeadStatus> cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::complete},
      {"GET / HTTP/1.1\r\nX: y\r\nhOST:a\r\n\r\n", HeadStatus::complete},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", HeadStatus::complete},
      {"GET / HTTP/1.1\r\n\r\n", HeadStatus::bad_request},
      {"GET / HTTP/1.1\r\nX-Host: a\r\nHosts: a\r\n\r\n", HeadStatus::bad_request},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", HeadStatus::bad_request},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: y\r\nHOST: b\r\n\r\n", HeadStatus::bad_request},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", HeadStatus::bad_request},
      {"GET / HTTP/1.0\r\n\r\n", HeadStatus::complete},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", HeadStatus::complete},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", HeadStatus::bad_request},
  };
  for (const auto& [text, status] : cases) {
    Parsed p;
    parse(text, p);
    EXPECT_EQ(p.head.status, status) << text;
  }
}

// Field values are checked sixteen bytes at a time where they can be: each
// refused byte at every position of values of every length up to 40, and
// the bytes that are allowed, must come out as one byte at a time would.
TEST(RequestParser, FieldValueBytesAtEveryPosition) {
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      // '\n' is missing from this list because it would end the line rather than be part of the
      // value. A '\r' in the last place yields "\r\r\n", which must be refused too: just one '\r'
      // belongs to the line end.
      for (char refused : {'\0', '\x01', '\x1f', '\x7f', '\r'}) {
        std::string value(length, 'v');
        value[at] = refused;
        Parsed p;
        parse("GET / HTTP/1.1\r\nHost: a\r\nX: " + value + "\r\n\r\n", p);
        // The byte is printed as a number, since most of these characters would not show up in a
        // failure message.
        EXPECT_EQ(p.head.status, HeadStatus::bad_request) << length << " " << at << " " << int(refused);
      }
      for (char allowed : {'\t', ' ', '~', '\x80', '\xff', ':'}) {
        std::string value(length, 'v');
        value[at] = allowed;
        const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX: " + value + "\r\n\r\n";
        Parsed p;
        parse(head, p);  // the request's views point into `head`
        ASSERT_EQ(p.head.status, HeadStatus::complete) << length << " " << at << " " << int(allowed);
        // A space or tab at either edge is trimmed away: length 3 with a space at 0 sends " vv"
        // and expects "vv", and length 1 with a space expects an empty value. Inside the value
        // both are kept.
        std::string_view expected = trim_ows(value);
        EXPECT_EQ(p.request.header("x"), expected) << length << " " << at;
      }
    }
  }
}

// Every byte value at every position of names of every length up to 40,
// across the sixteen-byte steps of the name scan: a name is token bytes
// only, and the fields the parser acts on are told apart from the ones of
// the same length whatever their letter case.
TEST(RequestParser, FieldNameBytesAtEveryPosition) {
  const std::string_view token_marks = "!#$%&'*+-.^_`|~";
  // There are 820 pairs of length and position up to 40, and 254 byte values are tried for each,
  // so this runs 208,280 parses. The ASSERTs stop at the first mismatch instead of reporting
  // thousands.
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // With ':' inside, the name would just be shorter and could be accepted, so the
        // expectation below would not fit. A '\n' would split the line in two.
        if (c == ':' || c == '\n') continue;  // these end the name or the line
        std::string name(length, 'n');
        name[at] = c;
        const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n" + name + ": v\r\n\r\n";
        Parsed p;
        parse(head, p);
        // isalnum gets the int from 0 to 255, not the char, which may be negative and is then
        // undefined for it. In the default "C" locale it accepts ASCII letters and digits only.
        // The view has no terminating NUL, so find does not match byte 0.
        const bool token = std::isalnum(byte) || token_marks.find(c) != std::string_view::npos;
        ASSERT_EQ(p.head.status, token ? HeadStatus::complete : HeadStatus::bad_request) << length << " " << at << " "
                                                                                         << byte;
        if (token) {
          std::string other_case = name;
          // Flips the case of each letter, for example "nnAn" to "NNaN"; digits and marks come
          // back unchanged. Only token bytes reach this point, so the char is never negative here.
          for (char& ch : other_case) ch = static_cast<char>(std::isupper(ch) ? std::tolower(ch) : std::toupper(ch));
          EXPECT_EQ(p.request.header(name), "v") << length << " " << at << " " << byte;
          EXPECT_EQ(p.request.header(other_case), "v") << length << " " << at << " " << byte;
          // A longer name that merely begins with a stored one must not find it.
          EXPECT_EQ(p.request.find(name + "x"), nullptr) << length << " " << at << " " << byte;
        }
      }
    }
  }
  // All of these names are 14 bytes long, so length alone cannot tell them apart. "Content-Lengtx"
  // differs from the real one in its last byte only.
  const std::pair<std::string, bool> framing[] = {
      {"Content-Length: 5", true},  {"CONTENT-LENGTH: 5", true}, {"content-lengtH: 5", true},
      {"Sec-Fetch-Mode: 5", false}, {"Accept-Charset: 5", false}, {"Content-Lengtx: 5", false},
  };
  for (const auto& [line, length] : framing) {
    Parsed p;
    parse("POST / HTTP/1.1\r\nHost: a\r\n" + line + "\r\n\r\n", p);
    // The head is complete although none of the five announced body bytes are there: the parser
    // reports the framing and does not wait for the body.
    ASSERT_EQ(p.head.status, HeadStatus::complete) << line;
    EXPECT_EQ(p.head.framing, length ? BodyFraming::length : BodyFraming::none) << line;
  }
  // The same check with 10-byte names. HTTP/1.1 keeps the connection by default, so "close" may
  // change that only when the field really is Connection; "Xonnection" differs in the first byte.
  const std::pair<std::string, bool> closing[] = {
      {"Connection: close", false}, {"cONNECTION: close", false}, {"User-Agent: close", true}, {"Xonnection: close", true},
  };
  for (const auto& [line, keep] : closing) {
    Parsed p;
    parse("GET / HTTP/1.1\r\nHost: a\r\n" + line + "\r\n\r\n", p);
    ASSERT_EQ(p.head.status, HeadStatus::complete) << line;
    EXPECT_EQ(p.head.keep_alive, keep) << line;
  }
}

// The version sets the default, kept on HTTP/1.1 and closed on HTTP/1.0, and a Connection option
// overrides it. The option is found anywhere in the comma-separated list and in any letter case.
TEST(RequestParser, Persistence) {
  const std::pair<std::string, bool> cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: foo, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
  };
  for (const auto& [text, keep] : cases) {
    Parsed p;
    parse(text, p);
    ASSERT_EQ(p.head.status, HeadStatus::complete) << text;
    EXPECT_EQ(p.head.keep_alive, keep) << text;
  }
}

TEST(RequestParser, BodyFramingAndExpectation) {
  Parsed p;
  // The text is a temporary, so only plain values from p.head are read after this. The coding name
  // in the second parse starts with a capital because codings, too, are matched without regard to
  // case.
  parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\nExpect: 100-continue\r\n\r\n", p);
  EXPECT_EQ(p.head.framing, BodyFraming::length);
  EXPECT_EQ(p.head.content_length, 12u);
  EXPECT_TRUE(p.head.expect_continue);
  Parsed q;
  parse("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", q);
  EXPECT_EQ(q.head.framing, BodyFraming::chunked);
}

TEST(FindHeadEnd, ResumesWhereTheLastSearchStopped) {
  std::string text = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(find_head_end(text, 0), text.size());
  // The text is 27 bytes long, so this search starts at 23, on the first byte of the closing
  // "\r\n\r\n", and still returns 27. The result is an index into the whole buffer, one past the
  // blank line, and not a distance from the start of the search.
  EXPECT_EQ(find_head_end(text, text.size() - 4), text.size());
  // Without the last '\n' there is no blank line yet, even though its '\r' has arrived.
  EXPECT_EQ(find_head_end(text.substr(0, text.size() - 1), 0), std::string::npos);
}

// Sixteen bytes are searched at a time: the end is found wherever it lies
// relative to those windows and to the buffer's end, from any start.
TEST(FindHeadEnd, EveryPositionAndStartAsByteByByte) {
  // The plain definition that the fast search is held to: a '\n' followed by "\n" or "\r\n" ends
  // the head, and the result is the index after it. The size is checked before each look ahead
  // because the '\n' may be the last byte.
  auto reference = [](std::string_view b, std::size_t from) {
    for (std::size_t i = from; i < b.size(); ++i) {
      if (b[i] != '\n') continue;
      if (i + 1 < b.size() && b[i + 1] == '\n') return i + 2;
      if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
  };
  for (std::string_view blank : {"\n\n", "\n\r\n", "\r\n\r\n"}) {
    // Sizes up to 70 span more than four windows of sixteen bytes, with every possible remainder
    // after the last full one.
    for (std::size_t size = 1; size <= 70; ++size) {
      for (std::size_t place = 0; place < size; ++place) {
        // Line ends that end no head around the blank line: "\n" and "\r\n" after text.
        std::string text(size, 'a');
        // These marks put '\n' at 5, 12, 19, 26 and so on, and '\r' at 3, 14, 25 and so on.
        // Together 25 and 26 form an ordinary "\r\n", which must not be mistaken for a head's end.
        // Where both fall on one index, as at 47, the '\r' wins.
        for (std::size_t i = 5; i < size; i += 7) text[i] = '\n';
        for (std::size_t i = 3; i < size; i += 11) text[i] = '\r';
        // Near the end the blank line is cut so that the text keeps its size. With size 10 and
        // place 9, only the '\r' of "\r\n\r\n" fits, and no end may be found from it.
        text.replace(place, std::min(blank.size(), size - place), blank.substr(0, size - place));
        // The last start leaves three bytes, just enough for "\n\r\n" and far less than a window.
        // The size check keeps the unsigned subtraction from wrapping.
        for (std::size_t from : {std::size_t{0}, size / 2, size >= 3 ? size - 3 : 0})
          EXPECT_EQ(find_head_end(text, from), reference(text, from)) << size << " " << place << " " << from;
      }
    }
  }
}

TEST(ChunkedBodySkipper, SkipsWholeBodiesAndRefusesBadSizes) {
  struct Case {
    std::string body;
    ChunkedBodySkipper::Result result;
    std::size_t used;
  };
  // `used` counts the bytes accepted. The first body takes 3 + 7 + 3 + 2 = 15 and leaves "NEXT"
  // for the following request. In a malformed body it stops at the refused byte: after
  // "5\r\nhello" that is 8, and in the long size it is 15, so the sixteenth digit is refused.
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\nNEXT", ChunkedBodySkipper::Result::done, 15},
      {"3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n", ChunkedBodySkipper::Result::done, 31},
      {"5\r\nhel", ChunkedBodySkipper::Result::more, 6},
      {"zz\r\n", ChunkedBodySkipper::Result::malformed, 0},
      {"5\r\nhelloXX", ChunkedBodySkipper::Result::malformed, 8},
      {"fffffffffffffffffff\r\n", ChunkedBodySkipper::Result::malformed, 15},
  };
  for (const Case& c : cases) {
    ChunkedBodySkipper s;
    std::size_t used = 0;
    EXPECT_EQ(s.feed(c.body, used), c.result) << c.body;
    EXPECT_EQ(used, c.used) << c.body;
  }
}

TEST(ChunkedBodySkipper, ByteAtATime) {
  std::string body = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
  // One skipper sees the whole body, so it has to remember its place between calls, even between
  // the '\r' and '\n' of one line end or inside a chunk's data.
  ChunkedBodySkipper s;
  for (std::size_t i = 0; i < body.size(); ++i) {
    std::size_t used = 0;
    auto r = s.feed(std::string_view(body).substr(i, 1), used);
    ASSERT_EQ(used, 1u);
    EXPECT_EQ(r, i + 1 == body.size() ? ChunkedBodySkipper::Result::done : ChunkedBodySkipper::Result::more);
  }
  // Only chunk data counts, 4 + 5 bytes here; the size lines and line ends do not.
  EXPECT_EQ(s.body_bytes(), 9u);
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// The targets a reader finds when the bytes arrive `step` at a time, the way
// a connection keeps unused bytes for the next read.
std::vector<std::string> targets_read(std::string_view stream, std::size_t step, RequestReader::Step& last) {
  // The reader outlives the single reads. Bytes it has consumed are erased from pending, so its
  // progress through a body that spans several reads must be kept in the reader itself.
  RequestReader reader;
  HeaderField fields[max_header_fields];
  std::vector<std::string> targets;
  std::string pending;
  last = RequestReader::Step::need_more;
  for (std::size_t offset = 0;
       offset < stream.size() && last != RequestReader::Step::refuse && last != RequestReader::Step::close;
       offset += step) {
    pending.append(stream.substr(offset, step));
    std::size_t at = 0;
    // One read can bring several requests, so the reader is asked until it returns something other
    // than a request. The next read is appended only then.
    for (;;) {
      Request request;
      RequestReader::Result r = reader.next(pending, at, request, fields);
      last = r.step;
      if (r.step != RequestReader::Step::request) break;
      // The target is a view into pending, so it is copied before the erase below moves the bytes.
      targets.emplace_back(request.target);
    }
    pending.erase(0, at);
  }
  return targets;
}

TEST(RequestReader, HeadsAndSkippedBodiesWhateverTheReadSizes) {
  // Covers a blank line ahead of the first request line, a body with a length and a chunked body
  // whose data is "GET", which must be skipped and not read as the start of a request. The stream
  // has 151 bytes: reads of 64 take three rounds, and 4096 delivers it at once.
  const std::string stream = "\r\nPOST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"
                             "POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nGET\r\n0\r\n\r\n"
                             "GET /c HTTP/1.1\r\nHost: a\r\n\r\n";
  for (std::size_t step : {1u, 2u, 7u, 64u, 4096u}) {
    RequestReader::Step last;
    EXPECT_EQ(targets_read(stream, step, last), (std::vector<std::string>{"/a", "/b", "/c"})) << "step " << step;
    EXPECT_EQ(last, RequestReader::Step::need_more);
  }
}

// A bad head ends in refuse. A bad chunk size ends in close, and by then the request in front of
// it has already been handed out, so that row still counts one answered request. The long field is
// refused although its line never ends.
TEST(RequestReader, RefusalsAndUnframableBodies) {
  struct Case {
    std::string stream;
    RequestReader::Step last;
    std::size_t answered;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/3\r\n\r\n", RequestReader::Step::refuse, 1},
      {"GET / HTTP/1.1\r\nX: " + std::string(131072, 'a'), RequestReader::Step::refuse, 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", RequestReader::Step::close, 1},
  };
  for (const Case& c : cases) {
    RequestReader::Step last;
    EXPECT_EQ(targets_read(c.stream, 1000, last).size(), c.answered) << c.stream.substr(0, 40);
    EXPECT_EQ(last, c.last) << c.stream.substr(0, 40);
  }
}

// Heads that arrive whole are parsed without a search for their end first:
// the parse's own end, its refusals and the size limit are the same as when
// they arrive in pieces.
TEST(RequestReader, HeadsReadWholeAsInPieces) {
  // A value as long as the limit makes the head exceed it once the request line and names are
  // added.
  const std::string big(limits::largest_request_head, 'a');
  std::string many_fields;
  // With Host this makes 98 fields, above the 96 the parser accepts.
  for (int i = 0; i < 97; ++i) many_fields += "X: v\r\n";
  struct Case {
    std::string stream;
    std::vector<std::string> targets;
    RequestReader::Step last;
    unsigned status;
  };
  // Status 0 goes with streams that end without a refusal. In the last row the name is malformed
  // as well, yet the answer is 431 and not 400: the size limit takes precedence, whether the head
  // arrives whole or in pieces.
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b?q HTTP/1.1\r\nHost: a\r\n\r\n",
       {"/a", "/b?q"},
       RequestReader::Step::need_more,
       0},
      {"GET /a HTTP/1.1\nHost: a\n\nGET /b HTTP/1.0\r\n\n", {"/a", "/b"}, RequestReader::Step::need_more, 0},
      {"GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HT", {"/a"}, RequestReader::Step::need_more, 0},
      {"GET /a HTTP/1.1\r\nHost: a\r\n\r\nxyz\r\n\r\n", {"/a"}, RequestReader::Step::refuse, 400},
      {"GET / HT\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", {}, RequestReader::Step::refuse, 400},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", {}, RequestReader::Step::refuse, 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n" + many_fields + "\r\n", {}, RequestReader::Step::refuse, 431},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + big + "\r\n\r\n", {}, RequestReader::Step::refuse, 431},
      {"GET / HTTP/1.1\r\nX : " + big + "\r\n\r\n", {}, RequestReader::Step::refuse, 431},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {c.stream.size(), std::size_t{5}}) {
      RequestReader reader;
      HeaderField fields[max_header_fields];
      std::vector<std::string> targets;
      std::string pending;
      RequestReader::Result r;
      // The condition reads r before the first call to next, so a default Result must not say
      // refuse, or nothing would be fed. After a refusal r is left alone, which keeps its status
      // for the check below.
      for (std::size_t offset = 0; offset < c.stream.size() && r.step != RequestReader::Step::refuse; offset += step) {
        pending.append(c.stream.substr(offset, step));
        std::size_t at = 0;
        for (;;) {
          Request request;
          r = reader.next(pending, at, request, fields);
          if (r.step != RequestReader::Step::request) break;
          targets.emplace_back(request.target);
        }
        pending.erase(0, at);
      }
      std::string what = c.stream.substr(0, 40) + " step " + std::to_string(step);
      EXPECT_EQ(targets, c.targets) << what;
      EXPECT_EQ(r.step, c.last) << what;
      EXPECT_EQ(r.status, c.status) << what;
    }
  }
}

}  // namespace
}  // namespace tessel
