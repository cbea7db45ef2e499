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

// The first byte at or after `at` that is not a field-value byte, before
// `end`; the head's last byte (its final LF) is one, so the scan always stops.
// Sixteen bytes at a time while they lie inside the head: a byte is refused
// when it is a control other than HTAB (unsigned, at most 0x1f) or DEL.
std::size_t field_value_end(const char* bytes, std::size_t at, std::size_t end) {
#if defined(__SSE2__)
  const __m128i highest_control = _mm_set1_epi8(0x1f), tab = _mm_set1_epi8('\t'), del = _mm_set1_epi8(0x7f);
  for (; at + 16 <= end; at += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, highest_control), chunk);
    __m128i refused = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(chunk, tab), control), _mm_cmpeq_epi8(chunk, del));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(refused)))
      return at + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#else
  (void)end;
#endif
  while (is_field_byte(static_cast<unsigned char>(bytes[at]))) ++at;
  return at;
}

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

// The first byte at or after `at` that is not a token byte, before `end`;
// the head's last byte (its final LF) is none, so the scan always stops.
// Sixteen bytes at a time while they lie inside the head: field names are
// nearly always letters, digits and '-', which are token bytes, so the
// first byte outside those three classes is found at once; when it is not
// the colon, the bytes from there on are read one at a time.
std::size_t field_name_end(const char* bytes, std::size_t at, std::size_t end) {
#if defined(__SSE2__)
  // A byte x lies in [low, low + count) when x - low, read as signed after
  // adding 0x80, is below count - 0x80.
  auto in_range = [](__m128i x, char low, char count) {
    __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - low)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(count - 0x80)));
  };
  for (; at + 16 <= end; at += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    __m128i letter = in_range(_mm_or_si128(chunk, _mm_set1_epi8(0x20)), 'a', 26);
    __m128i common = _mm_or_si128(_mm_or_si128(letter, in_range(chunk, '0', 10)),
                                  _mm_cmpeq_epi8(chunk, _mm_set1_epi8('-')));
    unsigned other = static_cast<unsigned>(_mm_movemask_epi8(common)) ^ 0xffffu;
    if (other != 0) {
      at += static_cast<std::size_t>(__builtin_ctz(other));
      break;
    }
  }
#else
  (void)end;
#endif
  while (is_tchar(static_cast<unsigned char>(bytes[at]))) ++at;
  return at;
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

// Does a comma-separated field value list hold `token` (case-insensitive)?
bool list_contains(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    item = trim_ows(item);
    if (equals_ignore_case(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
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

// One of the fields the parser acts on when `name` is `known`: told apart
// by length and first letter, so that the fields a browser sends beside them
// (Accept, User-Agent, Sec-Fetch-Mode, ...) are seldom compared in full.
FieldName known_if(std::string_view name, std::string_view known, FieldName field) {
  return (name[0] | 0x20) == known[0] && equals_ignore_case(name, known) ? field : FieldName::other;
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
  // One pass over each field line: the name's bytes up to the colon, then the
  // value's up to the line end. The input ends with a line feed, which neither
  // scan accepts, so both stop inside it; every line end is visited in turn,
  // so the first blank line, which the input holds, ends the loop. Obsolete line folding and
  // whitespace before the colon are refused (RFC 9112 §5.1, §5.2); a CR is
  // accepted only before the LF.
  for (;;) {
    if (bytes[at] == '\n' || (bytes[at] == '\r' && bytes[at + 1] == '\n')) {  // the blank line
      result.head_length = at + (bytes[at] == '\n' ? 1 : 2);
      break;
    }
    std::size_t colon = field_name_end(bytes, at, head.size());
    if (colon == at || bytes[colon] != ':') return result;
    std::size_t value_end = field_value_end(bytes, colon + 1, head.size());
    std::size_t next = value_end + 1;
    if (bytes[value_end] == '\r' && bytes[value_end + 1] == '\n')
      ++next;
    else if (bytes[value_end] != '\n')
      return result;
    std::string_view name(bytes + at, colon - at);
    std::string_view value = trim_ows(std::string_view(bytes + colon + 1, value_end - colon - 1));
    at = next;
    if (count == max_header_fields) {
      result.status = HeadStatus::too_many_fields;
      return result;
    }
    fields[count++] = HeaderField{name, value};
    name_summary |= Request::name_bit(name);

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
        close = close || list_contains(value, "close");
        keep_alive_token = keep_alive_token || list_contains(value, "keep-alive");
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
