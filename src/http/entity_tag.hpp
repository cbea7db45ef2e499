// Entity tags (RFC 9110 §8.8.3): the strong tag of a file, formed from its
// inode, size and modification time, and matching a request's tag list.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel {

// `"inode:size:seconds:nanoseconds"`, each lower-case hex, quotes included;
// held inline so forming one allocates nothing.
class EntityTag {
 public:
  EntityTag(uint64_t inode, uint64_t size, uint64_t mtime_seconds, uint64_t mtime_nanoseconds);
  std::string_view text() const { return {text_, size_}; }

 private:
  void append_hex(uint64_t v);
  char text_[2 + 4 * 16 + 3];
  std::size_t size_ = 0;
};

enum class TagComparison { Strong, Weak };

// Whether an If-Match / If-None-Match value ("*" or a comma-separated list of
// entity tags) matches `tag` (a quoted strong tag, as formed above; nullopt
// when the file has none, which only "*" matches) under the
// comparison of RFC 9110 §8.8.3.2. Reading stops at the first element that is
// not an entity tag; only the tags before it can match.
bool entity_tag_list_matches(std::string_view list, std::optional<std::string_view> tag, TagComparison comparison);

}  // namespace tessel
