/*
 * Writes a file's tag into a fixed buffer and scans request tag lists in place, without
 * allocating. Tags are compared with their quotes on, so the tag passed in must carry them too.
 */
#include "http/entity_tag.hpp"
#include "base/ascii.hpp"

namespace tessel {
namespace {

// etagc = %x21 / %x23-7E / obs-text
bool is_etagc(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7F); }

}  // namespace

EntityTag::EntityTag(uint64_t inode, uint64_t size, uint64_t mtime_seconds, uint64_t mtime_nanoseconds) {
  text_[size_++] = '"';
  append_hex(inode);
  text_[size_++] = ':';
  append_hex(size);
  text_[size_++] = ':';
  append_hex(mtime_seconds);
  text_[size_++] = ':';
  append_hex(mtime_nanoseconds);
  text_[size_++] = '"';
}

void EntityTag::append_hex(uint64_t v) {
  char digits[16];
  int n = 0;
  // Digits come out lowest first and are copied back reversed: 26 gives 'a', '1', then "1a". The
  // body runs once even for 0, which is written as "0".
  do {
    digits[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) text_[size_++] = digits[--n];
}

bool entity_tag_list_matches(std::string_view list, std::optional<std::string_view> tag, TagComparison comparison) {
  std::size_t i = 0;
  const std::size_t n = list.size();
  auto skip_ows = [&] {
    while (i < n && is_ows(list[i])) ++i;
  };
  std::string_view trimmed = trim_ows(list);
  if (trimmed == "*") return true;
  if (!tag) return false;

  while (i < n) {
    skip_ows();
    if (i < n && list[i] == ',') {  // empty list element
      ++i;
      continue;
    }
    if (i == n) break;
    bool weak = false;
    if (list.substr(i, 2) == "W/") {
      weak = true;
      i += 2;
    }
    if (i >= n || list[i] != '"') return false;  // not an entity tag: the list is not understood
    // The opening quote is part of the compared text. A comma is an etagc, so "a,b" in quotes is
    // read as one tag, not split.
    const std::size_t start = i++;
    while (i < n && is_etagc(static_cast<unsigned char>(list[i]))) ++i;
    if (i >= n || list[i] != '"') return false;
    ++i;
    const std::string_view opaque = list.substr(start, i - start);
    // Strong comparison: both tags strong and identical; weak: identical opaque parts.
    if (opaque == *tag && (comparison == TagComparison::Weak || !weak)) return true;
    skip_ows();
    // Two tags without a comma between them end the reading.
    if (i < n && list[i] != ',') return false;
    if (i < n) ++i;
  }
  return false;
}

}  // namespace tessel
