// The answer for an opened file, shared by the static mounts and the favicon:
// the header-building steps (type, disposition, validators, ranges), then the
// conditional-request checks, then the file range to stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "http/request.hpp"
#include "server/static_response.hpp"

namespace tessel {

inline constexpr std::string_view plain_text_type = "text/plain; charset=utf-8";

// `info` is the fstat of the file; `file_name` the last component of its path.
FileHeaders file_headers(const struct stat& info, std::string_view file_name);

// The answer for `file`, whose headers are `prebuilt`: the range, the
// preconditions, then the byte range to stream.
StaticResponse file_response(const Request& request, SharedFd file, const struct stat& info,
                             std::shared_ptr<const FileHeaders> prebuilt);

// A plain-text answer: only a Content-Type header and the body.
StaticResponse text_response(uint16_t status, std::string body);

// The default answer when no file can be served: 404 with an empty body.
StaticResponse not_found_response();

}  // namespace tessel
