#include "render/render_state.hpp"

namespace tessel::render {

namespace {
thread_local RenderState* current_state = nullptr;
}  // namespace

RenderStateScope::RenderStateScope(RenderState& state) : previous_(current_state) {
  current_state = &state;
  reset_render_arena();  // the cursor still points into the previous state's blocks
}

RenderStateScope::~RenderStateScope() {
  current_state = previous_;
  reset_render_arena();
}

RenderState& current_render_state() {
  if (current_state) return *current_state;
  thread_local RenderState own;
  return own;
}

}  // namespace tessel::render
