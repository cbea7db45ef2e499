#include "render/page_request.hpp"

#include <exception>
#include <optional>

#include "render/document_frame.hpp"
#include "render/head_metadata.hpp"
#include "render/hydration_key.hpp"
#include "render/render_arena.hpp"
#include "render/render_state.hpp"
#include "render/request_context.hpp"
#include "render/response_options.hpp"

namespace tessel::render {

namespace {

class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(PageRenderState& state) : state_(state) {}
  ~ReleaseOnExit() { state_.release(); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  PageRenderState& state_;
};

Status<std::string> render(const Request& request, const SiteSettings& settings, const PageRoute& route,
                           RootComponent root, RenderedPage& out, std::string_view executable_dir) {
  RenderState& current = current_render_state();
  PageRenderState& state = current.page;
  ReleaseOnExit release(state);  // the per-request state goes, also when rendering fails

  // 1-2. Response options and head metadata are empty (the last request
  // released them); counter and arena start afresh.
  reset_hydration_keys();
  reset_render_arena(current.arena);

  // 3. The request context. The router location is the path itself unless
  // there is a query to join to it.
  std::string_view router_location = request.path;
  if (!request.query.empty()) {
    state.router_location.assign(request.path);
    state.router_location.push_back('?');
    state.router_location.append(request.query);
    router_location = state.router_location;
  }
  RequestContext context;
  context.route_method = {route.method};
  context.router_location = {router_location};
  context.selected_route = {route.selected};
  context.head_metadata = &state.head_metadata;
  context.response_options = &state.response_options;
  context.request = &request;
  context.redirect = RedirectFunction(&state.response_options, &request);
  RequestContextScope scope(context);

  // 4. The body shell; every registration, status and header is recorded now.
  View view = root();
  state.body_shell.clear();
  render_view(view, state.body_shell);

  // 5-6. The first body chunk. No page has resources or asynchronous regions,
  // so both lists are "[]" and nothing blocks.
  if (state.head_metadata.body.empty()) {
    out.first_body_chunk[0] = plain_body_opening_tag;
  } else {
    state.body_opening_tag.clear();
    append_body_opening_tag(state.body_opening_tag, state.head_metadata);
    out.first_body_chunk[0] = state.body_opening_tag.view();
  }
  out.first_body_chunk[1] = state.body_shell.view();
  out.first_body_chunk[2] = resource_bootstrap_script;

  // 7. The document frame, from the now complete head metadata.
  Status<std::string> frame =
      build_document_frame(settings, state.head_metadata, out.head_text[0], out.head_text[1], executable_dir);
  if (!frame) return frame;

  // 8-9. Status and headers, read once.
  std::optional<uint16_t> status;
  state.response_options.read(status, state.headers);
  out.status = status.value_or(200);
  out.headers = &state.headers;
  return {};
}

}  // namespace

Status<std::string> render_page(const Request& request, const SiteSettings& settings, const PageRoute& route,
                                RootComponent root, RenderedPage& out, std::string_view executable_dir) {
  // No exception leaves the handler: a failure abandons the request like an
  // unreadable hash file does.
  std::string error;
  try {
    return render(request, settings, route, root, out, executable_dir);
  } catch (const std::exception& thrown) {
    error = std::string("failed to render page: ") + thrown.what();
  } catch (...) {
    error = "failed to render page";
  }
  return failure(std::move(error));
}

Status<std::string> render_page_document(const Request& request, const SiteSettings& settings, const PageRoute& route,
                                         RootComponent root, PageDocument& out, std::string_view executable_dir) {
  RenderedPage page;
  Status<std::string> rendered = render_page(request, settings, route, root, page, executable_dir);
  if (!rendered) {
    out.clear();
    return rendered;
  }
  for (std::string_view piece : page.head_text) out.head_text.append(piece);
  for (std::string_view piece : page.first_body_chunk) out.first_body_chunk.append(piece);
  out.status = page.status;
  out.headers.insert(out.headers.end(), page.headers->begin(), page.headers->end());
  return {};
}

}  // namespace tessel::render
