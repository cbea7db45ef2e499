#include "render/escape.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessel::render {

namespace {

// For each byte, the replacement text, or an empty view when it is copied.
using EscapeTable = std::array<std::string_view, 256>;

constexpr EscapeTable attribute_table() {
  EscapeTable table{};
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['"'] = "&quot;";
  return table;
}

constexpr EscapeTable text_table() {
  EscapeTable table = attribute_table();
  table['\''] = "&#x27;";
  table['/'] = "&#x2F;";
  return table;
}

constexpr EscapeTable text_replacements = text_table();
constexpr EscapeTable attribute_replacements = attribute_table();

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen in `bytes` has a replacement.
template <bool text>
unsigned special_mask(__m128i bytes) {
  __m128i hits =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<'))),
                   _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('>')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))));
  if constexpr (text) {
    hits = _mm_or_si128(
        hits, _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\'')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/'))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

template <bool text>
unsigned special_mask(const char* at) {
  return special_mask<text>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

// Whether any of the 1 to 15 bytes at `at` has a replacement, in one
// comparison: overlapping loads put bytes of the input (and zeros, which
// nothing replaces) into one vector, without reading past the input.
template <bool text>
bool short_has_special(const char* at, std::size_t n) {
  __m128i bytes;
  if (n >= 8) {
    uint64_t first, last;
    std::memcpy(&first, at, 8);
    std::memcpy(&last, at + n - 8, 8);
    bytes = _mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first));
  } else if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, at, 4);
    std::memcpy(&last, at + n - 4, 4);
    bytes = _mm_cvtsi64_si128(static_cast<long long>(first | uint64_t{last} << 32));
  } else {
    auto byte = [&](std::size_t i) { return uint32_t{static_cast<uint8_t>(at[i])}; };
    bytes = _mm_cvtsi32_si128(static_cast<int>(byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16));
  }
  return special_mask<text>(bytes) != 0;
}
#else
// Whether any byte of the eight in `word` has a replacement: each special
// byte is made zero by an exclusive or, and a zero byte is found by the
// borrow it causes (exact as a yes or no, though not as a position).
template <bool text>
bool word_has_special(uint64_t word) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_byte = [&](char c) {
    uint64_t v = word ^ (ones * static_cast<uint8_t>(c));
    return (v - ones) & ~v & highs;
  };
  uint64_t hits = has_byte('&') | has_byte('<') | has_byte('>') | has_byte('"');
  if constexpr (text) hits |= has_byte('\'') | has_byte('/');
  return hits != 0;
}
#endif

// Index of the first byte that has a replacement, or the size.
template <bool text>
std::size_t first_special(std::string_view input) {
  const std::size_t n = input.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Most values are short (names, paths of links) and have nothing to
  // replace: one comparison says so.
  if (n < 16) {
    if (n == 0 || !short_has_special<text>(input.data(), n)) return n;
  } else {
    // Sixteen bytes at a time.
    for (; i + 16 <= n; i += 16) {
      if (unsigned mask = special_mask<text>(input.data() + i))
        return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    if (i == n) return n;
    // The last sixteen bytes, overlapping what was checked; only the rest counts.
    unsigned mask = special_mask<text>(input.data() + n - 16) & ~((1u << (16 - (n - i))) - 1);
    return mask != 0 ? n - 16 + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
  }
#else
  // Values of 8 to 15 bytes: two overlapping words say whether the byte loop
  // below is needed at all.
  if (n >= 8 && n < 16) {
    uint64_t first, last;
    std::memcpy(&first, input.data(), 8);
    std::memcpy(&last, input.data() + n - 8, 8);
    if (!word_has_special<text>(first) && !word_has_special<text>(last)) return n;
  }
#endif
  if constexpr (text) {
    while (i < n && !is_text_special(input[i])) ++i;
  } else {
    while (i < n && !is_attribute_special(input[i])) ++i;
  }
  return i;
}

// Copies the runs between special bytes in one piece each. Sixteen bytes are
// checked at a time; the last few one by one.
template <bool text>
char* write_escaped(char* to, std::string_view input) {
  const EscapeTable& table = text ? text_replacements : attribute_replacements;
  const char* from = input.data();
  const char* const end = from + input.size();
  const char* run = from;  // start of the bytes not yet copied
  auto replace = [&](const char* special) {
    to = MarkupWriter::copy(to, {run, static_cast<std::size_t>(special - run)});
    to = MarkupWriter::copy(to, table[static_cast<uint8_t>(*special)]);
    run = special + 1;
  };
#if defined(__SSE2__)
  while (end - from >= 16) {
    unsigned mask = special_mask<text>(from);
    if (mask == 0) {
      from += 16;
      continue;
    }
    const char* special = from + __builtin_ctz(mask);
    replace(special);
    from = special + 1;
  }
#endif
  for (; from < end; ++from) {
    if (!table[static_cast<uint8_t>(*from)].empty()) replace(from);
  }
  return MarkupWriter::copy(to, {run, static_cast<std::size_t>(end - run)});
}

}  // namespace

std::size_t find_text_special(std::string_view text) { return first_special<true>(text); }

std::size_t find_attribute_special(std::string_view value) { return first_special<false>(value); }

char* write_escaped_text(char* to, std::string_view text) { return write_escaped<true>(to, text); }

char* write_escaped_attribute(char* to, std::string_view value) { return write_escaped<false>(to, value); }

void append_escaped_text(MarkupWriter& out, std::string_view text) {
  out.commit(write_escaped_text(out.reserve(max_escaped_size(text.size())), text));
}

void append_escaped_attribute(MarkupWriter& out, std::string_view value) {
  out.commit(write_escaped_attribute(out.reserve(max_escaped_size(value.size())), value));
}

std::string escaped_text(std::string_view text) {
  std::string out;
  write_to_string(out, [&](MarkupWriter& writer) { append_escaped_text(writer, text); });
  return out;
}

std::string escaped_attribute(std::string_view value) {
  std::string out;
  write_to_string(out, [&](MarkupWriter& writer) { append_escaped_attribute(writer, value); });
  return out;
}

}  // namespace tessel::render
