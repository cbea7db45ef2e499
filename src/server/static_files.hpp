// Static-file mounts and the favicon service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/site_settings.hpp"
#include "http/request.hpp"
#include "server/open_file_cache.hpp"
#include "server/static_response.hpp"

namespace tessel {

// The favicon's request path, and the file's name under the site root.
inline constexpr std::string_view favicon_path = "/favicon.ico";
inline constexpr std::string_view favicon_name = favicon_path.substr(1);

struct StaticMount {
  std::string mount_path;                // without a trailing "/", e.g. "/pkg"
  std::optional<std::string> directory;  // absolute, links resolved; absent when it did not exist
};

// Resolves the directory once (when a worker builds its application).
StaticMount make_static_mount(std::string mount_path, const std::string& directory);

// A request whose path is the mount path or continues after it with "/".
// Files are taken from `files` while they are unchanged, and kept there.
StaticResponse answer_mount(const StaticMount& mount, const Request& request, OpenFileCache& files);

// GET "/favicon.ico": the file site-root + "/favicon.ico".
StaticResponse answer_favicon(const Request& request, const SiteSettings& settings, OpenFileCache& files);

}  // namespace tessel
