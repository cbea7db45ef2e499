// The page request handler for any root component: the root is the
// caller's, so the renderer names no site.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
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

// Renders `root` for the request into `out` (which the caller has cleared):
// the body shell first, then the document frame. On failure returns the
// message for standard error and leaves `out` empty. `executable_dir` is where
// the hash file is looked for.
Status<std::string> render_page_document(const Request& request, const SiteSettings& settings,
                                         std::string_view route_method, RootComponent root, PageDocument& out,
                                         std::string_view executable_dir = executable_directory());

}  // namespace tessel::render
