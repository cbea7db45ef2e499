/*
 * Remembers, per thread, which branch a router chose for a location, and overwrites the least
 * recently used entry when a new one comes in. A counter stamps entries on each hit and insert;
 * stamp 0 means empty, which find, insert, clear and size all rely on.
 */
#include "website/client/app/page_selection_cache.hpp"

#include <algorithm>

namespace tessel::site {

namespace {

uint64_t hash_key(const void* router, std::string_view location) {
  uint64_t hash = 14695981039346656037ull ^ reinterpret_cast<uintptr_t>(router);  // FNV-1a
  for (char c : location) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::optional<std::size_t> PageSelectionCache::find(const void* router, std::string_view location) {
  uint64_t hash = hash_key(router, location);
  for (Entry& entry : entries_) {
    // The hash only rejects quickly; router and text are compared as well, so a collision cannot
    // return a wrong branch.
    if (entry.last_use != 0 && entry.hash == hash && entry.router == router && entry.location == location) {
      entry.last_use = ++clock_;
      return entry.branch;
    }
  }
  return std::nullopt;
}

// No search for an equal key is made, so call this after find has missed, or the key takes up two
// entries.
void PageSelectionCache::insert(const void* router, std::string_view location, std::size_t branch) {
  // An empty entry has last_use 0 and so is taken first.
  Entry& entry = *std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
  entry.router = router;
  entry.hash = hash_key(router, location);
  entry.location.assign(location);
  entry.branch = branch;
  entry.last_use = ++clock_;
}

void PageSelectionCache::clear() {
  for (Entry& entry : entries_) entry.last_use = 0;
  clock_ = 0;
}

std::size_t PageSelectionCache::size() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.last_use != 0; }));
}

PageSelectionCache& page_selection_cache() {
  thread_local PageSelectionCache cache;
  return cache;
}

}  // namespace tessel::site
