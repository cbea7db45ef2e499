#include "render/render_state.hpp"

namespace tessel::render {

RenderStateScope::RenderStateScope(RenderState& state) : previous_(detail::current_render_state) {
  detail::current_render_state = &state;
  reset_render_arena(state.arena);  // the cursor still points into the previous state's blocks
}

RenderStateScope::~RenderStateScope() {
  detail::current_render_state = previous_;
  reset_render_arena(current_render_state().arena);
}

namespace detail {

RenderState& own_render_state() {
  thread_local RenderState own;
  return own;
}

}  // namespace detail

}  // namespace tessel::render
