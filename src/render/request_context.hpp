// The request context: the per-request items that rendering code
// looks up by kind. The page request handler makes one current for the
// synchronous render of a request with a RequestContextScope; nothing of it
// outlives that scope.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "render/head_metadata.hpp"
#include "render/response_options.hpp"
#include "http/request.hpp"

namespace tessel::render {

// The HTTP method the route was registered for ("GET" for every page route).
struct RouteMethod {
  std::string_view name;
};

// The request path, then "?" and the query string when that is not empty.
struct RouterLocation {
  std::string_view text;
};

// The route of the root's route tree whose page the routed area shows: its
// index in the tree, selected once for the request before the render; none
// leaves the routed area to the router's fallback.
struct SelectedRoute {
  std::optional<std::size_t> index;
};

// Records a redirect in the response options: the header Location with the
// target and, when the request's Accept header contains "text/html", the
// status 302. A target holding CR, LF or NUL could split or end the header
// block, so it is rejected: nothing is recorded and the call returns false.
class RedirectFunction {
 public:
  RedirectFunction() = default;
  RedirectFunction(ResponseOptions* options, const Request* request) : options_(options), request_(request) {}
  bool operator()(std::string_view target) const;

 private:
  ResponseOptions* options_ = nullptr;
  const Request* request_ = nullptr;
};

struct RequestContext {
  RouteMethod route_method;
  RouterLocation router_location;
  SelectedRoute selected_route;
  HeadMetadata* head_metadata = nullptr;
  ResponseOptions* response_options = nullptr;
  const Request* request = nullptr;
  RedirectFunction redirect;
  // Set by ensure_head_metadata when the context held no collection.
  std::unique_ptr<HeadMetadata> created_head_metadata;
};

namespace detail {
// The calling thread's current context. Inline with a constant initializer,
// so that every look-up is a direct thread-local access, without a call.
inline thread_local constinit RequestContext* current_request_context = nullptr;
}  // namespace detail

// Makes a context current on this thread for the scope's lifetime.
class RequestContextScope {
 public:
  explicit RequestContextScope(RequestContext& context) : previous_(detail::current_request_context) {
    detail::current_request_context = &context;
  }
  ~RequestContextScope() { detail::current_request_context = previous_; }
  RequestContextScope(const RequestContextScope&) = delete;
  RequestContextScope& operator=(const RequestContextScope&) = delete;

 private:
  RequestContext* previous_;
};

// The current context, or null outside any scope.
inline RequestContext* current_request_context() { return detail::current_request_context; }

// The item of that kind in the current context, or null when there is none.
template <class Item>
Item* use_context() {
  RequestContext* context = current_request_context();
  if (context == nullptr) return nullptr;
  if constexpr (std::is_same_v<Item, RouteMethod>) {
    return &context->route_method;
  } else if constexpr (std::is_same_v<Item, RouterLocation>) {
    return &context->router_location;
  } else if constexpr (std::is_same_v<Item, SelectedRoute>) {
    return &context->selected_route;
  } else if constexpr (std::is_same_v<Item, HeadMetadata>) {
    return context->head_metadata;
  } else if constexpr (std::is_same_v<Item, ResponseOptions>) {
    return context->response_options;
  } else if constexpr (std::is_same_v<Item, const Request>) {
    return context->request;
  } else if constexpr (std::is_same_v<Item, RedirectFunction>) {
    return &context->redirect;
  } else {
    static_assert(!sizeof(Item), "not an item of the request context");
  }
}

// Calls the current context's redirect function; false when there is none.
bool redirect(std::string_view target);

}  // namespace tessel::render
