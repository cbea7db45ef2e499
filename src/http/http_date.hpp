// HTTP dates (RFC 9110 §5.6.7): the IMF-fixdate form we send, and the three
// forms a recipient must accept (IMF-fixdate, obsolete RFC 850, asctime).
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string_view>

namespace tessel {

inline constexpr std::size_t http_date_length = 29;

// Writes exactly http_date_length characters, "Sun, 06 Nov 1994 08:49:37 GMT",
// without a terminating zero. Times before 1970 are written as they are.
void format_http_date(std::time_t t, char* out);

// Seconds since the epoch (UTC), or nothing when the text is none of the
// three forms or names an impossible date.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace tessel
