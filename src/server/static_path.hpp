// The request path below a static mount: percent-decoded as UTF-8 and walked
// segment by segment into a relative file path that cannot leave the mount
// directory, or refused with the reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

enum class PathRefusalKind {
  NotUtf8,      // the decoded bytes are not valid UTF-8
  Contained,    // a segment holds `character` (a decoded "/" or NUL)
  StartedWith,  // a segment begins with `character` ("." or "*")
  EndedWith,    // a segment ends with `character` (":", "<" or ">")
};

struct PathRefusal {
  PathRefusalKind kind;
  char character = 0;

  friend bool operator==(const PathRefusal&, const PathRefusal&) = default;
};

// `raw` is the request path after the mount path ("" or starting with "/").
// On success each kept segment has been appended to `path` as "/" + segment;
// there is no empty, "." or ".." segment and no NUL, and nothing of what
// `path` held before is removed, so a mount directory put there first is
// never left. On refusal `path` holds unspecified bytes after its old end.
std::optional<PathRefusal> walk_mount_path(std::string_view raw, std::string& path);

// The plain-text body of a 400 for a refused path.
std::string path_refusal_message(const PathRefusal& refusal);

}  // namespace tessel
