#include "server/cpu_count.hpp"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "server/limits.hpp"

namespace tessel {

namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<long long> parse_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::size_t> quota_processors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  long long n = quota / period;
  return static_cast<std::size_t>(n < 1 ? 1 : n);
}

// The cgroup path of this process for the given controller ("" for v2).
std::string cgroup_path(std::string_view controller) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string_view list(line.data() + a + 1, b - a - 1);
    if (controller.empty() ? list.empty() : list.find(controller) != std::string_view::npos) return line.substr(b + 1);
  }
  return "/";
}

std::optional<std::size_t> cgroup_quota() {
  for (const std::string& dir : {"/sys/fs/cgroup" + cgroup_path(""), std::string("/sys/fs/cgroup")})
    if (auto text = read_text(dir + "/cpu.max")) return processors_from_cpu_max(*text);
  std::string v1 = cgroup_path("cpu");
  for (const std::string& dir :
       {"/sys/fs/cgroup/cpu,cpuacct" + v1, "/sys/fs/cgroup/cpu" + v1, std::string("/sys/fs/cgroup/cpu")}) {
    auto quota = read_text(dir + "/cpu.cfs_quota_us");
    auto period = read_text(dir + "/cpu.cfs_period_us");
    if (!quota || !period) continue;
    auto q = parse_number(*quota), p = parse_number(*period);
    if (q && p) return quota_processors(*q, *p);
  }
  return std::nullopt;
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

std::optional<std::size_t> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::size_t n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) return std::nullopt;
  if (auto quota = cgroup_quota(); quota && *quota < n) n = *quota;
  return n;
}

std::size_t worker_count() {
  std::size_t n = usable_processors().value_or(limits::unknown_cpu_workers);
  return n > limits::most_workers ? limits::most_workers : n;
}

}  // namespace tessel
