/*
 * Checks, from tables of inputs and expected results, how a route's path becomes a server pattern,
 * which request paths that pattern takes, which service the application picks for a request, and
 * how many processors a CPU quota allows. The tests share no fixture or state, so their order does
 * not matter. No worker or socket is involved: requests are filled in by hand and passed straight
 * to the application's routing, and cgroup files come from maps through a reader function. Only
 * the bounds on the worker count depend on the machine running the test.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <string>

#include "website/client/app/site_routes.hpp"
#include "server/application.hpp"
#include "server/cpu_count.hpp"
#include "http/route_listing.hpp"
#include "http/route_pattern.hpp"
#include "support/server_process.hpp"

namespace tessel {
namespace {

// A parameter's name ends at a dot or comma, and that separator is dropped: "/files/:name.:ext"
// gives "/files/{name}{ext}". A wildcard comes out as tail whether it was named or not, and the
// empty path becomes the root.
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

// A pattern has to cover the whole path, case included. A plain {id} needs at least one byte and
// stops at a slash, while {tail:.*} takes slashes, newlines and nothing at all. So
// "/a/{x}/{tail:.*}" refuses "/a//b", where x would be empty.
TEST(RoutePattern, ServerRouteSyntax) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/{tail:.*}", "/", true},
      {"/{tail:.*}", "/a/b/c", true},
      {"/{tail:.*}", "/a\nb", true},
      {"/{tail:.*}", "", false},
      {"/users/{id}", "/users/7", true},
      {"/users/{id}", "/users/", false},
      {"/users/{id}", "/users/7/x", false},
      {"/tidepool", "/Tidepool", false},
      {"/a.b", "/aXb", false},
      {"/n/{v:[0-9]+}", "/n/42", true},
      {"/n/{v:[0-9]+}", "/n/4x", false},
      // Path bytes that are not UTF-8 are still bytes of a segment.
      {"/{tail:.*}", "/\xff", true},
      {"/users/{id}", "/users/\xc3\x28", true},
      {"/a/{x}", "/a/\xff/b", false},
      // A literal prefix before a closing {name:.*}: any rest, none needed.
      {"/docs/{tail:.*}", "/docs/", true},
      {"/docs/{tail:.*}", "/docs/a/\r\xff", true},
      {"/docs/{tail:.*}", "/docs", false},
      {"/docs/{tail:.*}", "/Docs/a", false},
      {"/d.{tail:.*}", "/dxa", false},
      {"/a/{x}/{tail:.*}", "/a//b", false},  // two parameters: the expression
      {"/a/{x}/{tail:.*}", "/a/1/b", true},
      {"/a/{x:.*}b", "/a/cb", true},
      {"/a/{x:.*}b", "/a/c", false},
      {"/a/{x:.*x}", "/a/c", false},
  };
  for (const Case& c : cases) {
    RoutePattern pattern(c.pattern);
    EXPECT_EQ(pattern.matches(c.path), c.match) << c.pattern << " " << c.path;
    // The free function and the compiled pattern must agree on what counts as literal, for every
    // pattern in the table.
    EXPECT_EQ(pattern.is_literal(), is_literal_route_pattern(c.pattern)) << c.pattern;
  }
}

// Page routes and the favicon answer to the exact method GET, so HEAD, POST and lowercase "get"
// find nothing there, whereas a mount takes a path under any of the methods tried. A mount's
// prefix ends at a segment boundary: "/pkg" and "/pkg/" belong to it, "/pkgx" is a page.
TEST(Application, WhichServiceAnswers) {
  SiteSettings settings;
  settings.output_name = "tessel";
  settings.site_root = "/nonexistent-site-root";
  auto app = make_application(settings, collect_route_listing());
  struct Case {
    const char* method;
    const char* path;
    ServiceKind kind;
    // Compared only in rows whose kind is mount; elsewhere the 0 is filler.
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
    // None of these paths has a query, so target and path are the same.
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
  // One and a half processors round down to 1; on the next line a half is raised to 1 rather than
  // falling to 0.
  EXPECT_EQ(processors_from_cpu_max("150000 100000"), 1u);
  EXPECT_EQ(processors_from_cpu_max("50000 100000"), 1u);
  EXPECT_EQ(processors_from_cpu_max("garbage"), std::nullopt);
  // This asks the real machine, so only the range can be checked.
  EXPECT_GE(worker_count(), 1u);
  EXPECT_LE(worker_count(), 512u);
}

// The smallest quota from the process's own cgroup up through its parents counts: in the second
// row 8, none and 3 give 3. In v1 the quota is divided by the period and rounded down, 250000 /
// 100000 giving 2.
TEST(CpuCount, QuotaOfTheProcessesOwnCgroups) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* why;
    // Each line reads id:controllers:path; an id of 0 with no controllers is the v2 hierarchy.
    const char* proc_self_cgroup;
    Files files;
    // Empty means no quota was found, which is distinct from any number of processors.
    std::optional<std::size_t> processors;
  } cases[] = {
      {"v2: the own cgroup's quota",
       "0::/app.slice/tessel.service\n",
       {{"/sys/fs/cgroup/app.slice/tessel.service/cpu.max", "200000 100000\n"}},
       2},
      {"v2: a parent's smaller quota applies",
       "0::/a/b/c\n",
       {{"/sys/fs/cgroup/a/b/c/cpu.max", "800000 100000\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3},
      {"v2: no quota anywhere",
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2: another cgroup's quota does not apply",
       "0::/mine\n",
       {{"/sys/fs/cgroup/other/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"v2 at the namespace root", "0::/\n", {{"/sys/fs/cgroup/cpu.max", "400000 100000\n"}}, 4},
      {"v1: the cpu controller, not cpuset",
       "5:cpuset:/pinned\n4:cpu,cpuacct:/batch\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/pinned/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/pinned/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1: -1 is no quota; the parent's applies",
       "3:cpuacct,cpu:/a/b\n",
       {{"/sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "600000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       6},
      {"v1 seen from a container: the host path is missing, the mount root is ours",
       "4:cpu,cpuacct:/docker/0123\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1},
      {"only cpuset in v1",
       "5:cpuset:/pinned\n",
       {{"/sys/fs/cgroup/cpu/pinned/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/pinned/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"nothing readable", "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Files& files = c.files;
    // Stands in for the file system: a path the row does not list reads as a missing file, so a
    // row also shows which locations are looked at.
    auto read = [&files](const std::string& path) -> std::optional<std::string> {
      auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(cgroup_quota_processors(c.proc_self_cgroup, read), c.processors) << c.why;
  }
}

}  // namespace
}  // namespace tessel
