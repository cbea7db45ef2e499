/*
 * Takes the size of the calling thread's affinity set and lowers it to the smallest CPU quota
 * found on its cgroups. The text of /proc/self/cgroup gives a path per hierarchy; each path is
 * walked upwards under its mount, and every directory's quota is folded into one minimum. Text
 * that is missing or cannot be parsed counts as no quota, so it never raises or zeroes the result.
 */
#include "server/cpu_count.hpp"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tessel {

namespace {

// The whole text must be a number once trailing newlines and spaces are gone: "100000\n" gives
// 100000, while "max" and "12x" give nothing.
std::optional<long long> parse_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds down but never below one: 150000/100000 gives 1, and 50000/100000 gives 0, raised to 1. A
// quota of -1, v1's sign for no limit, gives nothing.
std::optional<std::size_t> quota_processors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  long long n = quota / period;
  return static_cast<std::size_t>(n < 1 ? 1 : n);
}

// The cgroup path in one line "id:controllers:path" of /proc/self/cgroup
// when its controller list is `controller` ("" for v2) or names it.
std::optional<std::string_view> cgroup_line_path(std::string_view line, std::string_view controller) {
  // Without a first colon, a + 1 wraps to 0, so the second search is still well defined; the check
  // below rejects the line.
  std::size_t a = line.find(':'), b = line.find(':', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) return std::nullopt;
  // "4:cpu,cpuacct:/a" gives the list "cpu,cpuacct" and the path "/a"; further colons stay in the
  // path.
  std::string_view list = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
  if (controller.empty()) return list.empty() ? std::optional(path) : std::nullopt;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (list.substr(0, comma) == controller) return path;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> cgroup_path(std::string_view proc_self_cgroup, std::string_view controller) {
  while (!proc_self_cgroup.empty()) {
    std::size_t end = proc_self_cgroup.find('\n');
    if (auto path = cgroup_line_path(proc_self_cgroup.substr(0, end), controller)) return path;
    if (end == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

void keep_smaller(std::optional<std::size_t>& smallest, std::optional<std::size_t> n) {
  if (n && (!smallest || *n < *smallest)) smallest = n;
}

// Calls `visit` with `root` + `path`, then each ancestor up to `root`. A path
// that does not exist under the mount (a v1 cgroup seen from inside a
// container) just yields nothing until the walk reaches what does.
template <typename Visit>
void walk_up(const std::string& root, std::string_view path, Visit visit) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // For "/a/b" this visits root/a/b, root/a and root. The empty path is visited before the return,
  // so the root is included exactly once.
  for (;;) {
    visit(root + std::string(path));
    if (path.empty()) return;
    std::size_t slash = path.rfind('/');
    path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
  }
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

std::optional<std::size_t> processors_from_cpu_max(std::string_view text) {
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parse_number(text.substr(0, space));
  auto period = parse_number(text.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return quota_processors(*quota, *period);
}

std::optional<std::size_t> cgroup_quota_processors(std::string_view proc_self_cgroup, const CgroupFileReader& read) {
  std::optional<std::size_t> smallest;
  if (auto path = cgroup_path(proc_self_cgroup, "")) {
    walk_up("/sys/fs/cgroup", *path, [&](const std::string& dir) {
      if (auto text = read(dir + "/cpu.max")) keep_smaller(smallest, processors_from_cpu_max(*text));
    });
  }
  if (auto path = cgroup_path(proc_self_cgroup, "cpu")) {
    // The controller may be mounted under either name; a mount that is absent only yields failed
    // reads.
    for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      walk_up(mount, *path, [&](const std::string& dir) {
        auto quota = read(dir + "/cpu.cfs_quota_us");
        auto period = read(dir + "/cpu.cfs_period_us");
        // Leaves only this directory out; the walk goes on to its ancestors.
        if (!quota || !period) return;
        auto q = parse_number(*quota), p = parse_number(*period);
        if (q && p) keep_smaller(smallest, quota_processors(*q, *p));
      });
    }
  }
  return smallest;
}

std::optional<std::size_t> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::size_t n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) return std::nullopt;
  // A quota can only lower the count: with 8 processors in the set, a quota of 2 gives 2 and one
  // of 16 leaves 8.
  if (auto cgroups = read_text("/proc/self/cgroup"))
    if (auto quota = cgroup_quota_processors(*cgroups, read_text); quota && *quota < n) n = *quota;
  return n;
}

// The upper limit also applies to the fallback value.
std::size_t worker_count(const ServerLimits& limits) {
  std::size_t n = usable_processors().value_or(limits.workers_when_unknown);
  return n > limits.most_workers ? limits.most_workers : n;
}

}  // namespace tessel
