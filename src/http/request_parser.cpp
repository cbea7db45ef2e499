#include "http/request_parser.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "base/ascii.hpp"

namespace tessel {

namespace {

// Byte classes as tables: one lookup per byte on the hot path.
struct ByteClasses {
  bool token[256] = {};   // RFC 9110 §5.6.2 tchar
  bool field[256] = {};   // field-value bytes: VCHAR, obs-text, SP, HTAB (RFC 9110 §5.5)
  bool target[256] = {};  // request-target bytes: neither controls, space nor DEL
};

constexpr ByteClasses make_byte_classes() {
  ByteClasses c;
  for (int b = 0; b < 256; ++b) {
    bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    bool mark = false;
    for (char m : std::string_view("!#$%&'*+-.^_`|~")) mark = mark || b == static_cast<unsigned char>(m);
    c.token[b] = alnum || mark;
    c.field[b] = b == '\t' || (b >= 0x20 && b != 0x7f);
    c.target[b] = b > 0x20 && b != 0x7f;
  }
  return c;
}

constexpr ByteClasses byte_classes = make_byte_classes();

constexpr bool is_tchar(unsigned char c) { return byte_classes.token[c]; }
constexpr bool is_field_byte(unsigned char c) { return byte_classes.field[c]; }
constexpr bool is_target_byte(unsigned char c) { return byte_classes.target[c]; }

// The first byte at or after `at` that is not a request-target byte, and in
// `question` the first '?' before it. Sixteen bytes at a time while they lie
// before `end`, the head's end; its last byte (a line feed) ends any target.
const char* target_end(const char* at, const char* end, const char*& question) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f), mark = _mm_set1_epi8('?');
  for (; end - at >= 16; at += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i refused = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(chunk, space), chunk), _mm_cmpeq_epi8(chunk, del));
    unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(refused));
    unsigned marks = question != nullptr ? 0u : static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, mark)));
    if (stop != 0) marks &= (stop & -stop) - 1;  // the marks before the first refused byte
    if (marks != 0) question = at + __builtin_ctz(marks);
    if (stop != 0) return at + __builtin_ctz(stop);
  }
#else
  (void)end;
#endif
  for (; is_target_byte(static_cast<unsigned char>(*at)); ++at)
    if (*at == '?' && question == nullptr) question = at;
  return at;
}

// The two scans of a field line look for the first byte of a class that
// holds every byte that can end the part, and more: the name's stops are
// the bytes other than letters, digits and '-', which names nearly always
// consist of; the value's are the controls (the line end, and HTAB, which a
// value may hold), DEL, and the bytes from 0x80 (which it may hold too).
// The byte a scan stops at is then looked at on its own, and the rare line
// that holds one of the others is read again byte by byte.
struct NameStops {
  static constexpr bool is(unsigned char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  }
#if defined(__SSE2__)
  static unsigned in(__m128i chunk) {
    // x lies in [low, low + count) when x - low + 0x80, read as signed, is
    // below count - 0x80.
    auto in_range = [](__m128i x, char low, char count) {
      __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - low)));
      return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(count - 0x80)));
    };
    __m128i letter = in_range(_mm_or_si128(chunk, _mm_set1_epi8(0x20)), 'a', 26);
    __m128i common =
        _mm_or_si128(_mm_or_si128(letter, in_range(chunk, '0', 10)), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('-')));
    return static_cast<unsigned>(_mm_movemask_epi8(common)) ^ 0xffffu;
  }
#endif
};

// One added to a byte takes DEL to 0x80 and the controls to 0x01-0x20, which
// with the bytes from 0x80 are the bytes below 0x21 read as signed; 0x21
// taken from them without wrapping leaves those negative and no others.
struct ValueStops {
  static constexpr bool is(unsigned char c) { return static_cast<signed char>(c + 1) < 0x21; }
#if defined(__SSE2__)
  static unsigned in(__m128i chunk) {
    __m128i shifted = _mm_add_epi8(chunk, _mm_set1_epi8(1));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_subs_epi8(shifted, _mm_set1_epi8(0x21))));
  }
#endif
};

// The first stop at or after `at`. The head's last byte, a line feed, is a
// stop of both classes, and `at` lies before it. Sixteen bytes at a time, in
// a head of at least sixteen; the bytes left at its end are read in its last
// sixteen, leaving out those before `at`.
template <class Stops>
std::size_t first_stop(const char* bytes, std::size_t at, std::size_t size) {
#if defined(__SSE2__)
  if (at + 16 <= size) {
    if (unsigned stops = Stops::in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at))))
      return at + static_cast<unsigned>(__builtin_ctz(stops));
    at += 16;
    for (; at + 32 <= size; at += 32) {
      unsigned low = Stops::in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)));
      unsigned high = Stops::in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + 16)));
      if (unsigned stops = low | high << 16) return at + static_cast<unsigned>(__builtin_ctz(stops));
    }
  }
  for (; at + 16 <= size; at += 16)
    if (unsigned stops = Stops::in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at))))
      return at + static_cast<unsigned>(__builtin_ctz(stops));
  const std::size_t last = size - 16;
  unsigned stops = Stops::in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + last))) >> (at - last);
  return at + static_cast<unsigned>(__builtin_ctz(stops));
#else
  (void)size;
  while (!Stops::is(static_cast<unsigned char>(bytes[at]))) ++at;
  return at;
#endif
}

// Past the line end at `at` ("\n" or "\r\n"), or 0 when there is none.
std::size_t past_line_end(const char* bytes, std::size_t at) {
  if (bytes[at] == '\r' && bytes[at + 1] == '\n') return at + 2;
  return bytes[at] == '\n' ? at + 1 : 0;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

// The absolute form of a target (RFC 9112 §3.2.2), which a server must
// accept although only proxies are sent it: the path is what follows the
// scheme and authority, "/" when nothing does. False for an empty authority.
bool strip_absolute_form(std::string_view& path) {
  if (!path.empty() && path[0] == '/') return true;  // the origin form, as nearly every request has it
  std::size_t authority = 0;
  if (starts_with_ignore_case(path, "http://"))
    authority = 7;
  else if (starts_with_ignore_case(path, "https://"))
    authority = 8;
  else
    return true;
  std::size_t slash = path.find('/', authority);
  if (slash == authority || authority == path.size()) return false;
  path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  return true;
}

// One pass over the request line at the head's start, from the method to
// the version and its line end: each part's bytes are checked as the space
// after it is looked for, and the first '?' of the target noted. The head
// ends with a line feed, which stops both scans. `next` is set to the first
// field line. The line ends in LF or CRLF; any other CR is refused.
bool parse_request_line(std::string_view head, std::size_t& next, Request& r) {
  const char* const start = head.data();
  const char* const end = start + head.size();
  const char* at = start;
  if (end - start > 4 && std::memcmp(start, "GET ", 4) == 0)
    at += 3;  // the method of nearly every request
  else
    while (is_tchar(static_cast<unsigned char>(*at))) ++at;
  if (at == start || *at != ' ') return false;
  r.method = std::string_view(start, static_cast<std::size_t>(at - start));
  const char* const target = ++at;
  const char* question = nullptr;
  at = target_end(at, end, question);
  if (at == target || *at != ' ') return false;
  const char* const target_end = at++;
  r.target = std::string_view(target, static_cast<std::size_t>(target_end - target));
  if (end - at < 9) return false;  // the version and at least the line feed
  std::string_view version(at, 8);
  if (version == "HTTP/1.1")
    r.version = http_1_1;
  else if (version == "HTTP/1.0")
    r.version = http_1_0;
  else
    return false;
  at += 8;
  if (*at == '\r') ++at;
  if (at == end || *at != '\n') return false;
  next = static_cast<std::size_t>(at + 1 - start);
  if (question == nullptr) {
    r.path = r.target;
    r.query = {};
  } else {
    r.path = std::string_view(target, static_cast<std::size_t>(question - target));
    r.query = std::string_view(question + 1, static_cast<std::size_t>(target_end - question - 1));
  }
  return strip_absolute_form(r.path);
}

// The options of a Connection field this server acts on: its items
// (comma-separated, case-insensitive) "close" and "keep-alive". One pass over
// the items; the value is nearly always the one item, already trimmed.
void connection_options(std::string_view value, bool& close, bool& keep_alive) {
  for (;;) {
    std::size_t comma = value.find(',');
    std::string_view item = trim_ows(value.substr(0, comma));
    close = close || equals_ignore_case(item, "close");
    keep_alive = keep_alive || equals_ignore_case(item, "keep-alive");
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

bool parse_content_length(std::string_view v, std::uint64_t& out) {
  if (v.empty() || v.size() > 19) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  out = n;
  return true;
}

}  // namespace

std::size_t find_head_end(std::string_view buffer, std::size_t from) {
#if defined(__SSE2__)
  // Sixteen positions at a time, each a line feed followed by a line feed or
  // by CRLF; the first such position ends the head, as the search byte by
  // byte below finds it. The last window ends at the buffer's end and may
  // start before `from`: positions before it are left out.
  const char* const bytes = buffer.data();
  const std::size_t size = buffer.size();
  if (size >= 18 && from + 2 <= size) {
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    auto window = [&](std::size_t at, unsigned skipped) -> std::size_t {
      __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
      __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + 1));
      __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + 2));
      __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(second, lf),
                                   _mm_and_si128(_mm_cmpeq_epi8(second, cr), _mm_cmpeq_epi8(third, lf)));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, lf), blank)));
      mask &= ~((1u << skipped) - 1);
      if (mask == 0) return std::string_view::npos;
      std::size_t end = at + static_cast<std::size_t>(__builtin_ctz(mask));
      return end + (bytes[end + 1] == '\n' ? 2 : 3);
    };
    std::size_t at = from;
    for (; at + 18 <= size; at += 16)
      if (std::size_t end = window(at, 0); end != std::string_view::npos) return end;
    if (at + 2 < size) {  // the positions up to size - 3 that are left
      std::size_t last = size - 18;
      unsigned skipped = from > last ? static_cast<unsigned>(from - last) : 0;
      if (std::size_t end = window(last, skipped); end != std::string_view::npos) return end;
    }
    return bytes[size - 2] == '\n' && bytes[size - 1] == '\n' ? size : std::string_view::npos;
  }
#endif
  for (std::size_t i = buffer.find('\n', from); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

namespace {

enum class FieldName { other, content_length, transfer_encoding, connection, expect, host };

template <class Word>
Word load(const char* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// A name (token bytes only) equal to `lower`, which holds lower-case
// letters, digits and '-', whatever the name's letter case. A token byte
// with 0x20 set is a lower-case letter only when it is a letter of either
// case, and digits and '-' have it already, so the bytes are compared eight
// or four at a time with it set.
template <std::size_t size>
bool equals_folded(const char* name, const char (&lower)[size + 1]) {
  if constexpr (size >= 8) {
    constexpr std::uint64_t fold = 0x2020202020202020u;
    for (std::size_t at = 0; at + 8 < size; at += 8)
      if ((load<std::uint64_t>(name + at) | fold) != load<std::uint64_t>(lower + at)) return false;
    return (load<std::uint64_t>(name + size - 8) | fold) == load<std::uint64_t>(lower + size - 8);
  } else {
    static_assert(size >= 4);
    constexpr std::uint32_t fold = 0x20202020u;
    return (load<std::uint32_t>(name) | fold) == load<std::uint32_t>(lower) &&
           (load<std::uint32_t>(name + size - 4) | fold) == load<std::uint32_t>(lower + size - 4);
  }
}

// One of the fields the parser acts on when `name` is `lower`.
template <std::size_t size>
FieldName known_if(std::string_view name, const char (&lower)[size], FieldName field) {
  return equals_folded<size - 1>(name.data(), lower) ? field : FieldName::other;
}

FieldName field_name(std::string_view name) {
  switch (name.size()) {
    case 4:
      return known_if(name, "host", FieldName::host);
    case 6:
      return known_if(name, "expect", FieldName::expect);
    case 10:
      return known_if(name, "connection", FieldName::connection);
    case 14:
      return known_if(name, "content-length", FieldName::content_length);
    case 17:
      return known_if(name, "transfer-encoding", FieldName::transfer_encoding);
    default:
      return FieldName::other;
  }
}

// The keys (Request::name_key) of the names field_name knows: a name whose
// key is none of them is no field the parser acts on, and nearly every name
// a browser sends is told so by one bit test.
constexpr std::uint64_t known_name_keys = [] {
  std::uint64_t keys = 0;
  for (std::string_view name : {"host", "expect", "connection", "content-length", "transfer-encoding"})
    keys |= std::uint64_t{1} << Request::name_key(name.size(), name[0]);
  return keys;
}();

// A field line whose value scan stopped at `stop`, a byte other than the
// line end: a value may hold HTAB and bytes from 0x80, so its end is looked
// for again one byte at a time from there. Sets the value, without the
// whitespace around it, and returns the offset past the line end; 0 when
// the line holds a refused byte.
std::size_t value_with_other_bytes(const char* bytes, std::size_t start, std::size_t stop, std::string_view& value) {
  std::size_t end = stop;
  while (is_field_byte(static_cast<unsigned char>(bytes[end]))) ++end;
  std::size_t next = past_line_end(bytes, end);
  value = trim_ows(std::string_view(bytes + start, end - start));
  return next;
}

}  // namespace

ParsedHead parse_request_head(std::string_view buffer, Request& request, HeaderField* fields) {
  std::size_t end = find_head_end(buffer, 0);
  if (end == std::string_view::npos) return ParsedHead{};
  return parse_complete_head(buffer.substr(0, end), request, fields);
}

ParsedHead parse_complete_head(std::string_view head, Request& request, HeaderField* fields) {
  ParsedHead result;
  result.head_length = head.size();
  result.status = HeadStatus::bad_request;

  std::size_t at = 0;
  if (!parse_request_line(head, at, request)) return result;

  std::size_t count = 0;
  bool has_length = false, has_transfer_encoding = false, chunked = false;
  bool close = false, keep_alive_token = false;
  std::size_t hosts = 0;
  std::uint64_t name_summary = 0;
  const char* const bytes = head.data();
  const std::size_t size = head.size();
  // One pass over each field line: the name's bytes up to the colon, then the
  // value's up to the line end. The input ends with a line feed, which stops
  // both scans; every line end is visited in turn, so the first blank line,
  // which the input holds, ends the loop. Obsolete line folding and
  // whitespace before the colon are refused (RFC 9112 §5.1, §5.2); a CR is
  // accepted only before the LF.
#if defined(__SSE2__)
  // A head too short for a field line beside the shortest request line
  // holds the blank line only; longer heads are scanned sixteen bytes at a
  // time.
  const bool may_hold_fields = size >= 16;
#else
  const bool may_hold_fields = true;
#endif
  if (!may_hold_fields) {
    std::size_t end = past_line_end(bytes, at);
    if (end == 0) return result;
    result.head_length = end;
  }
  while (may_hold_fields) {
    std::size_t colon = first_stop<NameStops>(bytes, at, size);
    if (bytes[colon] != ':' || colon == at) {
      // A token byte other than letters, digits and '-', or an empty name:
      // the blank line, folding, a stray colon.
      while (is_tchar(static_cast<unsigned char>(bytes[colon]))) ++colon;
      if (colon == at) {
        if (std::size_t end = past_line_end(bytes, at)) {  // the blank line
          result.head_length = end;
          break;
        }
        return result;
      }
      if (bytes[colon] != ':') return result;
    }
    std::size_t start = colon + 1;
    start += bytes[start] == ' ';  // the one space nearly every value follows
    std::size_t end = first_stop<ValueStops>(bytes, start, size);
    std::string_view value(bytes + start, end - start);
    // The line end, "\r\n" or "\n": a value's line end comes before the
    // blank line, so both bytes lie inside the head.
    std::size_t next = std::memcmp(bytes + end, "\r\n", 2) == 0 ? end + 2 : bytes[end] == '\n' ? end + 1 : 0;
    // Without HTAB before the line end, which would have stopped the scan,
    // the value is trimmed when a space starts or ends it (an empty value
    // after the one space is looked at too).
    if (next == 0) {
      if ((next = value_with_other_bytes(bytes, start, end, value)) == 0) return result;
    } else if (bytes[start] == ' ' || bytes[end - 1] == ' ') {
      value = trim_ows(value);
    }
    std::string_view name(bytes + at, colon - at);
    at = next;
    if (count == max_header_fields) {
      result.status = HeadStatus::too_many_fields;
      return result;
    }
    fields[count++] = HeaderField{name, value};
    const std::uint64_t bit = std::uint64_t{1} << Request::name_key(name.size(), name[0]);
    name_summary |= bit;
    if ((bit & known_name_keys) == 0) continue;

    switch (field_name(name)) {
      case FieldName::content_length: {
        std::uint64_t n;
        if (!parse_content_length(value, n) || (has_length && n != result.content_length)) return result;
        has_length = true;
        result.content_length = n;
        break;
      }
      case FieldName::transfer_encoding:
        // Only "chunked", once, is a coding this server can frame (RFC 9112 §6.1).
        if (has_transfer_encoding || !equals_ignore_case(value, "chunked")) return result;
        has_transfer_encoding = chunked = true;
        break;
      case FieldName::connection:
        connection_options(value, close, keep_alive_token);
        break;
      case FieldName::expect:
        result.expect_continue = equals_ignore_case(value, "100-continue");
        break;
      case FieldName::host:
        ++hosts;
        break;
      case FieldName::other:
        break;
    }
  }
  request.fields = fields;
  request.field_count = count;
  request.name_summary = name_summary;

  // Both framings at once, or chunked on HTTP/1.0, is faulty framing (RFC 9112 §6.1, §6.3).
  if (has_transfer_encoding && (has_length || request.version == http_1_0)) return result;
  // One Host names the site: HTTP/1.1 must send it, and no request may send
  // two, or a proxy in front and this server could pick different sites
  // (RFC 9112 §3.2).
  if (hosts > 1 || (hosts == 0 && request.version == http_1_1)) return result;
  if (chunked)
    result.framing = BodyFraming::chunked;
  else if (has_length && result.content_length > 0)
    result.framing = BodyFraming::length;
  result.keep_alive = request.version == http_1_1 ? !close : (keep_alive_token && !close);
  result.status = HeadStatus::complete;
  return result;
}

}  // namespace tessel
