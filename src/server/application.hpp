// One worker's application: the services in registration order and the
// request matching that picks the one that answers.
#pragma once

#include <memory>
#include <vector>

#include "main/site_settings.hpp"
#include "server/request.hpp"
#include "server/route_entry.hpp"
#include "server/route_pattern.hpp"
#include "server/static_files.hpp"

namespace tessel {

enum class ServiceKind { mount, favicon, page, not_found };

struct RouteMatch {
  ServiceKind kind = ServiceKind::not_found;
  std::size_t mount = 0;  // index into mounts(), for ServiceKind::mount
  HttpMethod method = HttpMethod::GET;
  RenderMode mode = RenderMode::OutOfOrder;
};

class Application {
 public:
  Application(SiteSettings settings, const RouteListing& listing);

  RouteMatch route(const Request& request) const;

  const SiteSettings& settings() const { return settings_; }
  const StaticMount& mount(std::size_t index) const { return mounts_[index]; }

 private:
  struct PageResource {
    RoutePattern pattern;
    HttpMethod method;
    RenderMode mode;
  };

  std::vector<StaticMount> mounts_;
  RoutePattern favicon_{"/favicon.ico"};
  std::vector<PageResource> pages_;
  SiteSettings settings_;  // shared request data, read by the favicon handler
};

std::unique_ptr<Application> make_application(SiteSettings settings, const RouteListing& listing);

// The path is the mount path or continues after it with "/".
bool is_under_mount(std::string_view path, std::string_view mount_path);

}  // namespace tessel
