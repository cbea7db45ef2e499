// The page request handler for any root component: the root is the
// caller's, so the renderer names no site.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "render/response_options.hpp"
#include "settings/site_settings.hpp"
#include "render/hash_suffixes.hpp"
#include "render/page_document.hpp"
#include "render/view.hpp"
#include "http/request.hpp"

namespace tessel::render {

using RootComponent = View (*)();

// The resource bootstrap script with both lists empty, as on every page of this site.
inline constexpr std::string_view resource_bootstrap_script =
    "<script>__TESSEL_PENDING_RESOURCES = [];__TESSEL_RESOLVED_RESOURCES = new Map();"
    "__TESSEL_RESOURCE_RESOLVERS = new Map();__TESSEL_LOCAL_ONLY = [];</script>";

// What was decided for a page request before its render: the HTTP method its
// route was registered for, and the route of the root's route tree whose
// page the routed area shows (none: the router's fallback).
struct PageRoute {
  std::string_view method = "GET";
  std::optional<std::size_t> selected;
};

// A rendered page as views into the current render state, valid until its
// next render: the status, the headers the page recorded, and the pieces of
// the head text and of the first body chunk, each in order. The tail is
// page_tail_text. `chunks` views the three in the order they are sent, so a
// page stays where it was rendered into (it is neither copied nor moved).
struct RenderedPage {
  RenderedPage() = default;
  RenderedPage(const RenderedPage&) = delete;
  RenderedPage& operator=(const RenderedPage&) = delete;

  static constexpr std::string_view tail[] = {page_tail_text};

  uint16_t status = 200;
  const HeaderList* headers = nullptr;
  std::string_view head_text[2];         // through the head tags, then the rest
  std::string_view first_body_chunk[3];  // the body's opening tag, the body shell, the bootstrap script
  std::span<const std::string_view> chunks[3] = {head_text, first_body_chunk, tail};
};

// Renders `root` for the request into `out`. On failure returns the message
// for standard error; `out` is then to be ignored.
Status<std::string> render_page(const Request& request, const SiteSettings& settings, const PageRoute& route,
                                RootComponent root, RenderedPage& out,
                                std::string_view executable_dir = executable_directory());

// Renders `root` for the request into `out` (which the caller has cleared):
// the body shell first, then the document frame. On failure returns the
// message for standard error and leaves `out` empty. `executable_dir` is where
// the hash file is looked for.
Status<std::string> render_page_document(const Request& request, const SiteSettings& settings, const PageRoute& route,
                                         RootComponent root, PageDocument& out,
                                         std::string_view executable_dir = executable_directory());

// The same for a root whose routed area, if it has one, is left to the
// router's fallback: no route is selected.
inline Status<std::string> render_page_document(const Request& request, const SiteSettings& settings,
                                                std::string_view route_method, RootComponent root, PageDocument& out,
                                                std::string_view executable_dir = executable_directory()) {
  return render_page_document(request, settings, PageRoute{route_method, std::nullopt}, root, out, executable_dir);
}

}  // namespace tessel::render
