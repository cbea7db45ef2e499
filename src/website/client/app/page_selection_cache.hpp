// The per-thread cache of page selections: for a router and a location text, the branch that selection
// chose, for the 32 most recently used keys. Selection depends only on the
// location, so a hit gives what an uncached selection would.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::site {

class PageSelectionCache {
 public:
  static constexpr std::size_t capacity = 32;

  // `router` identifies the router (its route tree and base path).
  std::optional<std::size_t> find(const void* router, std::string_view location);
  // Stores a selection, dropping the least recently used entry when full.
  void insert(const void* router, std::string_view location, std::size_t branch);
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    const void* router = nullptr;
    uint64_t hash = 0;
    std::string location;  // keeps its capacity when the entry is reused
    std::size_t branch = 0;
    uint64_t last_use = 0;  // 0: empty
  };

  std::array<Entry, capacity> entries_;
  uint64_t clock_ = 0;
};

// The calling thread's cache.
PageSelectionCache& page_selection_cache();

}  // namespace tessel::site
