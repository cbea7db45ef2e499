#include "server/static_path.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "http/percent_decode.hpp"

namespace tessel {

std::optional<PathRefusal> walk_mount_path(std::string_view raw, std::string& path) {
  // Decoded into `path` itself and walked in place: each kept segment moves
  // left or stays, so no second buffer is needed.
  const std::size_t base = path.size();
  path.reserve(base + raw.size() + 1);
  if (!raw.empty() && raw.front() != '/') path += '/';
  append_percent_decoded(raw, path);
  const std::string_view decoded = std::string_view(path).substr(base);
  if (!is_valid_utf8(decoded)) return PathRefusal{PathRefusalKind::NotUtf8};
  // An encoded "/" would otherwise split a segment the client sent as one.
  if (std::count(decoded.begin(), decoded.end(), '/') !=
      std::count(raw.begin(), raw.end(), '/') + (!raw.empty() && raw.front() != '/'))
    return PathRefusal{PathRefusalKind::Contained, '/'};
  // A NUL would cut the path short when it reaches the operating system.
  if (decoded.find('\0') != std::string_view::npos) return PathRefusal{PathRefusalKind::Contained, '\0'};

  std::size_t read = base, write = base;  // path[base, write) is the kept "/segment"s
  const std::size_t end = path.size();
  while (read < end) {
    const std::size_t start = read;
    while (read < end && path[read] != '/') ++read;
    const std::string_view segment(path.data() + start, read - start);
    ++read;  // past the "/" (or the end)
    if (segment.empty()) continue;
    if (segment == "..") {
      // Never above the mount directory: with nothing kept, ".." does nothing.
      while (write > base && path[write - 1] != '/') --write;
      if (write > base) --write;
      continue;
    }
    const char first = segment.front(), last = segment.back();
    if (first == '.' || first == '*') return PathRefusal{PathRefusalKind::StartedWith, first};
    if (last == ':' || last == '<' || last == '>') return PathRefusal{PathRefusalKind::EndedWith, last};
    path[write++] = '/';
    std::memmove(path.data() + write, segment.data(), segment.size());  // may overlap
    write += segment.size();
  }
  path.resize(write);
  return std::nullopt;
}

std::string path_refusal_message(const PathRefusal& refusal) {
  std::string message;
  switch (refusal.kind) {
    case PathRefusalKind::NotUtf8:
      return "path is not a valid UTF-8 string after percent-decoding";
    case PathRefusalKind::Contained:
      message = "segment contained invalid character ('";
      break;
    case PathRefusalKind::StartedWith:
      message = "segment started with invalid character: ('";
      break;
    case PathRefusalKind::EndedWith:
      message = "segment ended with invalid character: ('";
      break;
  }
  // A control byte is written escaped: raw, a NUL would end the body text for
  // many clients and tools, and it shows nothing to a reader.
  const auto c = static_cast<unsigned char>(refusal.character);
  if (c == 0) {
    message += "\\0";
  } else if (c < 0x20 || c == 0x7f) {
    static constexpr char hex[] = "0123456789abcdef";
    message += "\\u{";
    if (c >= 0x10) message += hex[c >> 4];
    message += hex[c & 0xf];
    message += '}';
  } else {
    message += refusal.character;
  }
  message += "')";
  return message;
}

}  // namespace tessel
