// How many processors this process may use: its affinity set, limited by a
// cgroup CPU quota (v2 cpu.max, v1 cpu.cfs_quota_us) where one is set.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessel {

std::optional<std::size_t> usable_processors();

// Processors allowed by a quota text of cgroup v2's cpu.max ("max 100000",
// "150000 100000"); absent for no quota or an unreadable text.
std::optional<std::size_t> processors_from_cpu_max(std::string_view text);

// Worker count: usable processors, 2 when unknown, at most 512.
std::size_t worker_count();

}  // namespace tessel
