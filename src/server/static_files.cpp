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

// Why what stat or fstat found is no file to serve: 0 for a regular file,
// EISDIR for a directory, and ENOENT for anything else. Only regular files
// are files: a FIFO, a device or a socket has no length to answer with, and
// a cache would keep an empty or endless body as the file.
int not_a_file(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return 0;
  return S_ISDIR(info.st_mode) ? EISDIR : ENOENT;
}

// What is at `path`, links followed: 0 for a regular file, whose status is
// then in `info`; else why not (above, or the error of the stat). A file
// kept for the path is let go when the path names no file now. The stat
// comes before any open, so that a device is never opened, and it is the
// one call that a kept file costs.
int file_at(OpenFileCache& files, const std::string& path, struct stat& info) {
  const int error = ::stat(path.c_str(), &info) != 0 ? errno : not_a_file(info);
  if (error != 0) files.forget(path);
  return error;
}

// The favicon's answer for an error, and a mount's for one that is not
// "nothing to serve".
StaticResponse os_error_response(int error) { return text_response(status_for_errno(error), os_error_message(error)); }

StaticResponse mount_failure(int error) {
  if (error == EISDIR) return text_response(404, std::string(directory_message));
  if (is_nothing_to_serve(error)) return not_found_response();
  return os_error_response(error);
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
  OpenFile opened{SharedFd(std::move(file)), info, std::make_shared<const FileHeaders>(file_headers(info, name))};
  StaticResponse response = file_response(request, opened.fd, opened.info, opened.headers);
  files.keep(path, std::move(opened));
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

  std::string& path = files.path_buffer();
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

  struct stat info;
  if (const int error = file_at(files, path, info)) return mount_failure(error);
  if (OpenFile* cached = files.find(path, info)) {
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
  if (!file || ::fstat(file.get(), &info) != 0) return mount_failure(errno);
  // Replaced since the stat.
  if (const int error = not_a_file(info)) return mount_failure(error);
  StaticResponse response = answer_opened(request, files, path, std::move(file), info, name);
  files.note_walk(path, mount.directory->size(), rest);
  return response;
}

StaticResponse answer_favicon(const Request& request, const SiteSettings& settings, OpenFileCache& files) {
  std::string& path = files.path_buffer();
  path.reserve(settings.site_root.size() + favicon_path.size());
  path = settings.site_root;
  path += favicon_path;
  struct stat info;
  if (const int error = file_at(files, path, info)) return os_error_response(error);
  if (OpenFile* cached = files.find(path, info)) return answer_kept(request, *cached);

  UniqueFd file = open_for_reading(path.c_str());
  if (!file || ::fstat(file.get(), &info) != 0) return os_error_response(errno);
  if (const int error = not_a_file(info)) return os_error_response(error);
  return answer_opened(request, files, path, std::move(file), info, favicon_name);
}

}  // namespace tessel
