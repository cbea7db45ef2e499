// The static mounts and the favicon: from a request path to an opened file,
// with the refusals and errors on the way; the answer for the file itself is
// built by file_response.
#include "server/static_files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>

#include "server/file_response.hpp"
#include "server/os_error.hpp"
#include "server/page_cache.hpp"
#include "server/static_path.hpp"

namespace tessel {
namespace {

constexpr std::string_view directory_message = "unable to render directory without index file";
constexpr std::string_view method_message = "Request did not meet this resource's requirements.";

// O_NONBLOCK so that a FIFO under the site root cannot stall the worker on open.
UniqueFd open_for_reading(const char* path) { return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)); }

std::string_view last_component(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The cached file for `path` when it is unchanged: one stat instead of an
// open, an fstat and a close.
OpenFile* unchanged_file(OpenFileCache& files, const std::string& path) {
  struct stat now;
  if (::stat(path.c_str(), &now) != 0) {
    files.forget(path);
    return nullptr;
  }
  return files.find(path, now);
}

// The answer for a file kept open, with whether its body is in the page
// cache: the whole file's first and last byte are looked at once between two
// sweeps, and a range's own ends are left to the connection.
StaticResponse answer_kept(const Request& request, OpenFile& kept) {
  StaticResponse response = file_response(request, kept.fd, kept.info, kept.headers);
  const bool whole =
      response.offset == 0 && kept.info.st_size > 0 && response.length == static_cast<std::uint64_t>(kept.info.st_size);
  if (!response.file || !whole || request.method == "HEAD") return response;
  if (!kept.in_page_cache) kept.in_page_cache = range_in_page_cache(kept.fd.get(), 0, response.length);
  response.in_page_cache = kept.in_page_cache;
  return response;
}

StaticResponse answer_opened(const Request& request, OpenFileCache& files, const std::string& path, UniqueFd file,
                             const struct stat& info, std::string_view name) {
  OpenFile opened{SharedFd(std::move(file)), info, file_headers(info, name)};
  StaticResponse response = file_response(request, opened.fd, opened.info, opened.headers);
  if (S_ISREG(info.st_mode)) files.keep(path, std::move(opened));
  return response;
}

}  // namespace

StaticMount make_static_mount(std::string mount_path, const std::string& directory) {
  while (!mount_path.empty() && mount_path.back() == '/') mount_path.pop_back();
  StaticMount mount{std::move(mount_path), std::nullopt};
  char resolved[PATH_MAX];
  struct stat info;
  if (::realpath(directory.c_str(), resolved) && ::stat(resolved, &info) == 0 && S_ISDIR(info.st_mode))
    mount.directory = resolved;
  return mount;
}

StaticResponse answer_mount(const StaticMount& mount, const Request& request, OpenFileCache& files) {
  if (!mount.directory) return not_found_response();
  if (request.method != "GET" && request.method != "HEAD") return text_response(405, std::string(method_message));

  std::string path;
  const std::string_view rest = request.path.substr(std::min(mount.mount_path.size(), request.path.size()));
  path.reserve(mount.directory->size() + rest.size() + 1);
  path = *mount.directory;
  // The walk only appends below the directory, so ".." cannot climb out of
  // it; only a symbolic link inside the directory can lead elsewhere. A rest
  // that led to a kept file is not walked again.
  const std::optional<std::string_view> known = files.walked(rest);
  if (known)
    path += *known;
  else if (const auto refusal = walk_mount_path(rest, path))
    return text_response(400, path_refusal_message(*refusal));

  if (OpenFile* cached = unchanged_file(files, path)) {
    if (!known) files.note_walk(path, mount.directory->size(), rest);
    return answer_kept(request, *cached);
  }

  // The type and disposition come from the name of the file itself: only a
  // link as the last component changes it, and only then is the path
  // resolved. Links elsewhere in the path are followed by the open.
  char resolved[PATH_MAX];
  std::string_view name = last_component(path);
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!file && errno == ELOOP) {
    file = open_for_reading(path.c_str());
    if (file && ::realpath(path.c_str(), resolved)) name = last_component(resolved);
  }
  // Nothing there or no permission is the default answer.
  struct stat info;
  if (!file || ::fstat(file.get(), &info) != 0) return not_found_response();
  if (S_ISDIR(info.st_mode)) return text_response(404, std::string(directory_message));
  StaticResponse response = answer_opened(request, files, path, std::move(file), info, name);
  files.note_walk(path, mount.directory->size(), rest);
  return response;
}

StaticResponse answer_favicon(const Request& request, const SiteSettings& settings, OpenFileCache& files) {
  std::string path;
  path.reserve(settings.site_root.size() + favicon_path.size());
  path = settings.site_root;
  path += favicon_path;
  if (OpenFile* cached = unchanged_file(files, path)) return answer_kept(request, *cached);

  UniqueFd file = open_for_reading(path.c_str());
  struct stat info;
  int error = 0;
  if (!file || ::fstat(file.get(), &info) != 0)
    error = errno;
  else if (S_ISDIR(info.st_mode))
    error = EISDIR;  // opening a directory succeeds; reading it would fail so
  if (error != 0) return text_response(status_for_errno(error), os_error_message(error));
  return answer_opened(request, files, path, std::move(file), info, favicon_name);
}

}  // namespace tessel
