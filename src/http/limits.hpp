// The built-in limits of request framing, fixed for every connection. The
// serving runtime's limits and time-outs are one value of their own,
// server/server_limits.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessel::limits {

using namespace std::chrono_literals;

inline constexpr std::size_t largest_request_head = 131072;
inline constexpr std::uint64_t unread_body_limit = 1 << 20;  // larger unread bodies end the connection
inline constexpr std::size_t cached_open_files = 32;         // per worker, for static answers

// A worker's open-file cache closes files unused for this long when it is
// swept (ServerLimits::open_file_sweep says how often).
inline constexpr auto open_file_idle_limit = 60s;

}  // namespace tessel::limits
