// How many processors this process may use: its affinity set, limited by a
// cgroup CPU quota (v2 cpu.max, v1 cpu.cfs_quota_us) where one is set.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/server_limits.hpp"

namespace tessel {

std::optional<std::size_t> usable_processors();

// Processors allowed by a quota text of cgroup v2's cpu.max ("max 100000",
// "150000 100000"); absent for no quota or an unreadable text.
std::optional<std::size_t> processors_from_cpu_max(std::string_view text);

// The text of a file under /sys/fs/cgroup, or nothing when it cannot be read.
using CgroupFileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The processors allowed by the quotas on this process's own cgroups, given
// the text of /proc/self/cgroup: for v2 ("0::/path") the smallest cpu.max on
// the way from its cgroup up to the root, since every ancestor's quota
// applies; for v1 the same over the hierarchy of the `cpu` controller (named
// exactly: `cpuset` is another controller). Nothing when no quota is set.
std::optional<std::size_t> cgroup_quota_processors(std::string_view proc_self_cgroup, const CgroupFileReader& read);

// Worker count: usable processors, `limits.workers_when_unknown` when
// unknown, at most `limits.most_workers`.
std::size_t worker_count(const ServerLimits& limits = ServerLimits{});

}  // namespace tessel
