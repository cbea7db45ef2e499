// The answer for an opened file, shared by the static mounts and the favicon:
// the header-building steps (type, disposition, validators, ranges), then the
// conditional-request checks, then the file range to stream.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "http/entity_tag.hpp"
#include "http/request.hpp"
#include "server/static_response.hpp"

namespace tessel {

inline constexpr std::string_view plain_text_type = "text/plain; charset=utf-8";

// What every answer for one version of a file carries: its header lines of
// type, disposition, validators and ranges, and the validators themselves.
// Built once for a file kept open, and used while it is unchanged.
struct FileHeaders {
  std::string lines;
  std::optional<EntityTag> tag;  // none for a file dated before 1970
  std::time_t modified = 0;
};

// `info` is the fstat of the file; `file_name` the last component of its path.
FileHeaders file_headers(const struct stat& info, std::string_view file_name);

// The answer for `file`, whose headers are `prebuilt`: the range, the
// preconditions, then the byte range to stream.
StaticResponse file_response(const Request& request, SharedFd file, const struct stat& info,
                             const FileHeaders& prebuilt);

// A plain-text answer: only a Content-Type header and the body.
StaticResponse text_response(uint16_t status, std::string body);

// The default answer when no file can be served: 404 with an empty body.
StaticResponse not_found_response();

}  // namespace tessel
