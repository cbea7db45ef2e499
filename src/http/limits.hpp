// The built-in limits of request framing, fixed for every connection. The
// serving runtime's limits and time-outs are one value of their own,
// server/server_limits.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel::limits {

inline constexpr std::size_t largest_request_head = 131072;
inline constexpr std::uint64_t unread_body_limit = 1 << 20;  // larger unread bodies end the connection
inline constexpr std::size_t cached_open_files = 32;         // per worker, for static answers

}  // namespace tessel::limits
