// A parsed HTTP/1.x request head. Every view points into the connection's
// receive buffer and is valid only while the request is being answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ascii.hpp"

namespace tessel {

struct HeaderField {
  std::string_view name;
  std::string_view value;  // optional whitespace around it removed
};

// Room for the fields of one head; a head with more is refused (431).
inline constexpr std::size_t max_header_fields = 96;

// The protocol versions a request may carry, as major * 10 + minor.
inline constexpr int http_1_0 = 10;
inline constexpr int http_1_1 = 11;

struct Request {
  std::string_view method;
  std::string_view target;  // the request-target as received
  std::string_view path;    // target up to the first '?'
  std::string_view query;   // after the first '?', empty when none
  int version = http_1_1;   // http_1_0 or http_1_1
  const HeaderField* fields = nullptr;
  std::size_t field_count = 0;
  // One bit per (length, first letter) of the fields' names, which may say
  // a name is there when it is not but never the other way round: a lookup
  // of a name the request does not carry (If-None-Match, Range, ... on
  // nearly every request) is answered without reading the fields. The
  // parser sets it; all bits set, as a request put together by hand has it,
  // means every name may be there.
  std::uint64_t name_summary = ~std::uint64_t{0};

  // The bit of a name of `size` bytes that starts with `first`. The mix of
  // the two keeps the names looked up on static answers (Range, If-Range,
  // If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since) apart
  // from those browsers, proxies and wrk send (Host, Accept, User-Agent,
  // the Sec-Fetch-* and sec-ch-ua* fields, Cookie, Referer, ...).
  static constexpr unsigned name_key(std::size_t size, char first) {
    return static_cast<unsigned>(size + 5 * (static_cast<unsigned char>(first) | 0x20u)) & 63u;
  }
  static constexpr std::uint64_t name_bit(std::string_view name) {
    return name.empty() ? 1 : std::uint64_t{1} << name_key(name.size(), name[0]);
  }

  // The first field of that name (case-insensitive), or null.
  const HeaderField* find(std::string_view name) const {
    if ((name_summary & name_bit(name)) == 0) return nullptr;
    for (std::size_t i = 0; i < field_count; ++i)
      if (equals_ignore_case(fields[i].name, name)) return &fields[i];
    return nullptr;
  }
  std::string_view header(std::string_view name) const {
    const HeaderField* f = find(name);
    return f ? f->value : std::string_view{};
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
};

}  // namespace tessel
