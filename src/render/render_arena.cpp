#include "render/render_arena.hpp"

#include <algorithm>
#include <memory>

#include "render/render_state.hpp"

namespace tessel::render {

namespace {

constexpr std::size_t first_block_size = 16 * 1024;  // several times a page of this site

// The blocks of the render state current on this thread.
ArenaBlocks& arena_blocks() { return current_render_state().arena; }

void point_cursor_at(const ArenaBlocks::Block& block) {
  detail::arena_cursor.next = block.memory.get();
  detail::arena_cursor.end = block.memory.get() + block.size;
}

}  // namespace

namespace detail {

void* arena_allocate_slow(std::size_t size, std::size_t alignment) {
  ArenaBlocks& arena = arena_blocks();
  std::size_t needed = size + alignment;
  if (arena_cursor.next != nullptr) ++arena.current;  // the current block is full
  while (arena.current < arena.blocks.size() && arena.blocks[arena.current].size < needed) ++arena.current;
  if (arena.current >= arena.blocks.size()) {
    std::size_t block_size = std::max(first_block_size, needed);
    if (!arena.blocks.empty()) block_size = std::max(block_size, arena.blocks.back().size * 2);
    arena.blocks.push_back({std::make_unique<std::byte[]>(block_size), block_size});
    arena.current = arena.blocks.size() - 1;
  }
  point_cursor_at(arena.blocks[arena.current]);
  return arena_allocate(size, alignment);
}

}  // namespace detail

void reset_render_arena() { reset_render_arena(arena_blocks()); }

}  // namespace tessel::render
