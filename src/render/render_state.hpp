// Everything a render keeps from one request to the next, so that a render
// allocates nothing once its buffers have grown: the arena's blocks, the page
// state and the document frame's buffers. A worker owns one (through its
// page handler) and makes it current for each render; a thread with none
// current renders with one of its own. The request context and the
// hydration-key counter are not part of it: they are per thread by design.
#pragma once

#include <string>

#include "base/environment.hpp"
#include "render/document_frame.hpp"
#include "render/head_metadata.hpp"
#include "render/head_tail_cache.hpp"
#include "render/markup_writer.hpp"
#include "render/render_arena.hpp"
#include "render/response_options.hpp"

namespace tessel::render {

// What one page render fills in; released after every request.
struct PageRenderState {
  HeadMetadata head_metadata;
  ResponseOptions response_options;
  std::string router_location;
  MarkupWriter body_shell;
  MarkupWriter body_opening_tag;
  HeaderList headers;

  // Nothing of the request is kept beyond its buffers. The arena is left
  // as it is: its nodes have no destructors, and the next render starts it
  // afresh.
  void release() {
    head_metadata.clear();
    response_options.clear();
  }
};

// The document frame's scratch texts.
struct FrameBuffers {
  MarkupWriter head_text;
  MarkupWriter unrenamed_head_tags;  // the head tags before the css suffix is applied
  HeadTailCache head_tail;
  std::string hash_file_text;
  // The two variables the frame takes from the environment, read once per change of it.
  EnvironmentPair environment{cdn_pkg_path_variable, watch_variable};
};

struct RenderState {
  ArenaBlocks arena;
  PageRenderState page;
  FrameBuffers frame;
};

// Makes `state` current on this thread for the scope's lifetime; the arena
// starts afresh in it, and in the state current before once the scope ends.
class RenderStateScope {
 public:
  explicit RenderStateScope(RenderState& state);
  ~RenderStateScope();
  RenderStateScope(const RenderStateScope&) = delete;
  RenderStateScope& operator=(const RenderStateScope&) = delete;

 private:
  RenderState* previous_;
};

namespace detail {
// The state a scope made current on this thread; inline with a constant
// initializer, so that finding it is a direct thread-local access.
inline thread_local constinit RenderState* current_render_state = nullptr;
// The thread's own state, for renders outside any scope.
RenderState& own_render_state();
}  // namespace detail

// The state current on this thread, else the thread's own.
inline RenderState& current_render_state() {
  RenderState* state = detail::current_render_state;
  return state != nullptr ? *state : detail::own_render_state();
}

}  // namespace tessel::render
