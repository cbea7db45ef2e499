// The arena that holds the view tree of one render: nodes, attribute lists
// and copied texts are bump-allocated from blocks that are kept across
// renders (in the current render state), so a render makes no heap
// allocation once the blocks have grown to the size of a page. Nothing
// allocated here has a destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessel::render {

// The arena's memory, kept by a render state from one render to the next.
struct ArenaBlocks {
  struct Block {
    std::unique_ptr<std::byte[]> memory;
    std::size_t size;
  };
  std::vector<Block> blocks;
  std::size_t current = 0;  // the block the cursor points into
};

namespace detail {
struct ArenaCursor {
  std::byte* next = nullptr;
  std::byte* end = nullptr;
};
// The free part of the current block; inline with a constant initializer so
// the fast path is a direct thread-local access.
inline thread_local constinit ArenaCursor arena_cursor{};

void* arena_allocate_slow(std::size_t size, std::size_t alignment);
}  // namespace detail

inline void* arena_allocate(std::size_t size, std::size_t alignment) {
  detail::ArenaCursor& cursor = detail::arena_cursor;
  auto aligned = (reinterpret_cast<std::uintptr_t>(cursor.next) + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  if (cursor.next != nullptr && aligned + size <= reinterpret_cast<std::uintptr_t>(cursor.end)) {
    cursor.next = reinterpret_cast<std::byte*>(aligned + size);
    return reinterpret_cast<void*>(aligned);
  }
  return detail::arena_allocate_slow(size, alignment);
}

// Forgets every allocation of the current arena; its blocks are kept.
void reset_render_arena();
// The same, given the current arena's blocks (the current render state's).
inline void reset_render_arena(ArenaBlocks& current) {
  current.current = 0;
  if (current.blocks.empty()) {
    detail::arena_cursor = {};
  } else {
    detail::arena_cursor.next = current.blocks[0].memory.get();
    detail::arena_cursor.end = current.blocks[0].memory.get() + current.blocks[0].size;
  }
}

// An array of `count` value-initialized elements.
template <class T>
T* arena_array(std::size_t count) {
  static_assert(std::is_trivially_destructible_v<T>, "the arena runs no destructors");
  T* array = static_cast<T*>(arena_allocate(sizeof(T) * count, alignof(T)));
  for (std::size_t i = 0; i < count; ++i) new (array + i) T();
  return array;
}

// Uninitialized storage for one T; the caller constructs it.
template <class T>
void* arena_storage() {
  static_assert(std::is_trivially_destructible_v<T>, "the arena runs no destructors");
  return arena_allocate(sizeof(T), alignof(T));
}

inline std::string_view arena_copy(std::string_view text) {
  if (text.empty()) return {};
  auto* memory = static_cast<char*>(arena_allocate(text.size(), 1));
  std::memcpy(memory, text.data(), text.size());
  return {memory, text.size()};
}

}  // namespace tessel::render
