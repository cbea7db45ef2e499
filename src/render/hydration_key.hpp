// Hydration keys: the four-number key written as data-hk values and
// closing markers, and the per-thread counter that hands keys out in the order
// in which view nodes are constructed.
#pragma once

#include <cstdint>
#include <string>

#include "render/markup_writer.hpp"

namespace tessel::render {

struct HydrationKey {
  uint64_t outlet = 0;
  uint64_t fragment = 0;
  uint64_t error_boundary = 0;
  uint64_t node = 0;

  friend bool operator==(const HydrationKey&, const HydrationKey&) = default;
};

namespace detail {
// The calling thread's counter. Defined inline with a constant initializer so
// that every use is a direct thread-local access, without a wrapper call.
inline thread_local constinit HydrationKey hydration_key_counter{};
}  // namespace detail

// Operations on the calling thread's counter.

// All four numbers to 0.
inline void reset_hydration_keys() { detail::hydration_key_counter = {}; }

// Adds 1 to the node number and returns the new key.
inline HydrationKey take_next_hydration_key() {
  HydrationKey& counter = detail::hydration_key_counter;
  uint64_t node = counter.node + 1;
  counter.node = node;
  return {counter.outlet, counter.fragment, counter.error_boundary, node};
}

// Takes `count` keys (at least one) at once: the first of them is returned.
inline HydrationKey take_hydration_keys(uint64_t count) {
  HydrationKey& counter = detail::hydration_key_counter;
  uint64_t first = counter.node + 1;
  counter.node += count;
  return {counter.outlet, counter.fragment, counter.error_boundary, first};
}

// The current key, unchanged.
inline HydrationKey peek_hydration_key() { return detail::hydration_key_counter; }

inline void restore_hydration_key(HydrationKey saved) { detail::hydration_key_counter = saved; }

// Saves the counter and puts it back when the scope ends.
class SavedHydrationKey {
 public:
  SavedHydrationKey() : saved_(peek_hydration_key()) {}
  ~SavedHydrationKey() { restore_hydration_key(saved_); }
  SavedHydrationKey(const SavedHydrationKey&) = delete;
  SavedHydrationKey& operator=(const SavedHydrationKey&) = delete;

 private:
  HydrationKey saved_;
};

// "0-0-0-12".
inline constexpr std::size_t max_hydration_key_size = 4 * 20 + 3;
char* write_any_hydration_key(char* to, const HydrationKey& key);

// Into reserved room; returns the end of what was written.
inline char* write_hydration_key(char* to, const HydrationKey& key) {
  if (key.outlet != 0 || key.fragment != 0 || key.error_boundary != 0 || key.node >= 100) {
    return write_any_hydration_key(to, key);
  }
  to = MarkupWriter::copy(to, "0-0-0-");  // every key of this site
  if (key.node >= 10) *to++ = static_cast<char>('0' + key.node / 10);
  *to++ = static_cast<char>('0' + key.node % 10);
  return to;
}
void append_hydration_key(MarkupWriter& out, const HydrationKey& key);
std::string to_string(const HydrationKey& key);

}  // namespace tessel::render
