// One worker's application: a route table over the handlers it is given, with
// one entry, respond(request). Static mounts, the favicon and the fallback 404
// are the server's own; the pages are answered by the injected page handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "http/limits.hpp"
#include "http/request.hpp"
#include "http/route_entry.hpp"
#include "http/route_pattern.hpp"
#include "server/static_files.hpp"
#include "settings/site_settings.hpp"

namespace tessel {

enum class ServiceKind { mount, favicon, page, not_found };

struct RouteMatch {
  ServiceKind kind = ServiceKind::not_found;
  std::size_t mount = 0;  // index into mounts(), for ServiceKind::mount
  PageRouteMatch page;    // for ServiceKind::page
};

// Answers a request for a page route, given what the route table matched.
using PageHandler = std::function<void(const Request& request, const PageRouteMatch& route, Exchange& exchange)>;

class Application {
 public:
  // Without a page handler the page routes answer 404.
  Application(SiteSettings settings, const RouteListing& listing, PageHandler pages);

  // The one entry: writes the answer to `request` into `exchange`.
  void respond(const Request& request, Exchange& exchange) const;

  RouteMatch route(const Request& request) const;
  // Lets go of the open files that were deleted, replaced or left unused.
  void sweep_open_files(std::chrono::steady_clock::time_point now) { files_.sweep(now); }

  const SiteSettings& settings() const { return settings_; }
  const StaticMount& mount(std::size_t index) const { return mounts_[index]; }

 private:
  struct PageResource {
    RoutePattern pattern;
    PageRouteMatch match;  // what a request matching the pattern is handed with
  };

  std::vector<StaticMount> mounts_;
  RoutePattern favicon_{favicon_path};
  std::vector<PageResource> pages_;
  PageHandler page_handler_;
  // Per worker, like the application: answering a file keeps it open here.
  mutable OpenFileCache files_{limits::cached_open_files, limits::open_file_idle_limit};
  SiteSettings settings_;  // shared request data, read by the favicon handler
};

// Builds a worker's application on the worker's own thread.
using ApplicationFactory = std::function<std::unique_ptr<Application>()>;

std::unique_ptr<Application> make_application(SiteSettings settings, const RouteListing& listing,
                                              PageHandler pages = {});

// The path is the mount path or continues after it with "/".
bool is_under_mount(std::string_view path, std::string_view mount_path);

}  // namespace tessel
