#include <gtest/gtest.h>

#include <string>

#include "server/application.hpp"
#include "server/cpu_count.hpp"
#include "server/route_listing.hpp"
#include "server/route_pattern.hpp"
#include "support/server_process.hpp"

namespace tessel {
namespace {

TEST(RouteListing, TranslatesRouteTreePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/tidepool", "/tidepool"},
      {"/*any", "/{tail:.*}"},
      {"/users/:id", "/users/{id}"},
      {"/files/:name.:ext", "/files/{name}{ext}"},
      {"/a/:x,rest", "/a/{x}rest"},
      {"/docs/*", "/docs/{tail:.*}"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(translate_route_path(in), out) << in;
}

TEST(RouteListing, SiteRoutesInBranchOrder) {
  RouteListing listing = collect_route_listing();
  ASSERT_EQ(listing.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {
      {"/tidepool", "/tidepool"}, {"/ostrel", "/ostrel"}, {"", "/"}, {"/*any", "/{tail:.*}"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(listing[i].route_path, expected[i].first);
    EXPECT_EQ(listing[i].path, expected[i].second);
    EXPECT_EQ(listing[i].mode, RenderMode::OutOfOrder);
    ASSERT_EQ(listing[i].methods.size(), 1u);
    EXPECT_EQ(listing[i].methods[0], HttpMethod::GET);
  }
}

TEST(RoutePattern, ServerRouteSyntax) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/{tail:.*}", "/", true},         {"/{tail:.*}", "/a/b/c", true}, {"/{tail:.*}", "/a\nb", true},
      {"/{tail:.*}", "", false},         {"/users/{id}", "/users/7", true}, {"/users/{id}", "/users/", false},
      {"/users/{id}", "/users/7/x", false}, {"/tidepool", "/Tidepool", false}, {"/a.b", "/aXb", false},
      {"/n/{v:[0-9]+}", "/n/42", true},  {"/n/{v:[0-9]+}", "/n/4x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RoutePattern(c.pattern).matches(c.path), c.match) << c.pattern << " " << c.path;
}

TEST(Application, WhichServiceAnswers) {
  SiteSettings settings;
  settings.output_name = "tessel";
  settings.site_root = "/nonexistent-site-root";
  auto app = make_application(settings, collect_route_listing());
  struct Case {
    const char* method;
    const char* path;
    ServiceKind kind;
    std::size_t mount;
  };
  const Case cases[] = {
      {"GET", "/", ServiceKind::page, 0},
      {"GET", "/tidepool", ServiceKind::page, 0},
      {"GET", "/ostrel", ServiceKind::page, 0},
      {"GET", "/lumenray", ServiceKind::page, 0},
      {"GET", "/a/b/c", ServiceKind::page, 0},
      {"GET", "/tidepool/", ServiceKind::page, 0},
      {"GET", "/pkgx", ServiceKind::page, 0},
      {"GET", "//", ServiceKind::page, 0},
      {"HEAD", "/", ServiceKind::not_found, 0},
      {"POST", "/", ServiceKind::not_found, 0},
      {"get", "/", ServiceKind::not_found, 0},
      {"GET", "/favicon.ico", ServiceKind::favicon, 0},
      {"HEAD", "/favicon.ico", ServiceKind::not_found, 0},
      {"GET", "/favicon.icox", ServiceKind::page, 0},
      {"GET", "/pkg", ServiceKind::mount, 0},
      {"GET", "/pkg/", ServiceKind::mount, 0},
      {"GET", "/pkg/tessel.js", ServiceKind::mount, 0},
      {"POST", "/pkg/tessel.js", ServiceKind::mount, 0},
      {"DELETE", "/assets/website.css", ServiceKind::mount, 1},
      {"GET", "/assets/pkg/tessel.js", ServiceKind::mount, 1},
      {"GET", "/assetsx", ServiceKind::page, 0},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.target = c.path;
    RouteMatch m = app->route(r);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    if (c.kind == ServiceKind::mount) {
      EXPECT_EQ(m.mount, c.mount) << c.path;
    }
  }
  // A missing site root leaves both mounts without a directory.
  EXPECT_FALSE(app->mount(0).directory.has_value());
  EXPECT_FALSE(app->mount(1).directory.has_value());
}

TEST(CpuCount, QuotaTexts) {
  EXPECT_EQ(processors_from_cpu_max("max 100000\n"), std::nullopt);
  EXPECT_EQ(processors_from_cpu_max("400000 100000\n"), 4u);
  EXPECT_EQ(processors_from_cpu_max("150000 100000"), 1u);
  EXPECT_EQ(processors_from_cpu_max("50000 100000"), 1u);
  EXPECT_EQ(processors_from_cpu_max("garbage"), std::nullopt);
  EXPECT_GE(worker_count(), 1u);
  EXPECT_LE(worker_count(), 512u);
}

}  // namespace
}  // namespace tessel
