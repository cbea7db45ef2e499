/*
 * Turns inotify events into FileChange calls that name a root by index and a path below it.
 * add_tree registers a root and walks down it through add_directory, which records each watch
 * descriptor in watched_. Once start has begun the read loop, dispatch looks up an event's
 * descriptor in that map to rebuild the path. Directories that appear later go back through
 * add_directory, so the map changes while a buffer of events is being handled.
 */
#include "file_watch.hpp"

#include <sys/inotify.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tessel::dev {

namespace {

// IN_CREATE is here for new directories; a new file is reported when it is closed after writing.
// IN_ONLYDIR makes the call fail if the path has stopped being a directory since it was listed.
constexpr uint32_t watch_mask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_EXCL_UNLINK;

int open_inotify() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  return fd;
}

std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

}  // namespace

bool ignored_name(const std::string& name) {
  // Editors write and remove these beside the file being saved.
  bool editor_scratch = name.starts_with(".#") || name.ends_with("~") || name.ends_with(".swp") || name == "4913";
  // The build test is a prefix match on files and directories alike, so build-dev and build.ts
  // both match. A root's own name is never tested.
  return name == "node_modules" || name == ".git" || name.starts_with("build") || editor_scratch;
}

FileWatch::FileWatch(boost::asio::io_context& io, ChangeHandler on_change)
    : inotify_(io, open_inotify()), on_change_(std::move(on_change)) {}

bool FileWatch::add_tree(const std::string& root, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    error = root + ": not a directory";
    return false;
  }
  roots_.push_back(root);
  // add_directory returns nothing, so growth of the map is how a watched root is recognised.
  std::size_t before = watched_.size();
  add_directory(roots_.size() - 1, "");
  if (watched_.size() == before) {
    error = root + ": cannot be watched";
    return false;
  }
  return true;
}

void FileWatch::add_directory(std::size_t tree, const std::string& relative_dir) {
  std::string full = relative_dir.empty() ? roots_[tree] : roots_[tree] + "/" + relative_dir;
  int wd = inotify_add_watch(inotify_.native_handle(), full.c_str(), watch_mask);
  if (wd < 0) {
    std::fprintf(stderr, "tessel_dev: cannot watch %s: %s\n", full.c_str(), std::strerror(errno));
    return;
  }
  // inotify returns the same descriptor for a directory it already watches, so a directory moved
  // within the trees gets its entry overwritten with the new path.
  watched_[wd] = Watched{tree, relative_dir};
  std::error_code ec;
  // The watch is set before the listing, so a subdirectory made in between turns up in the
  // listing, as an event, or both.
  for (const auto& entry : std::filesystem::directory_iterator(full, ec)) {
    std::string name = entry.path().filename().string();
    // is_directory follows symbolic links, so links are excluded separately; one pointing upwards
    // would make the recursion loop.
    if (entry.is_directory(ec) && !entry.is_symlink(ec) && !ignored_name(name)) {
      add_directory(tree, join(relative_dir, name));
    }
  }
}

void FileWatch::read() {
  inotify_.async_read_some(boost::asio::buffer(buffer_), [this](boost::system::error_code ec, std::size_t n) {
    // Destroying the descriptor aborts the pending read, and this handler may then run after the
    // object is gone, so it must return without touching a member.
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      std::fprintf(stderr, "tessel_dev: reading inotify events: %s\n", ec.message().c_str());
      return;
    }
    dispatch(n);
    read();
  });
}

void FileWatch::dispatch(std::size_t length) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer_ + at);
    // Records vary in length: a 16-byte header with len 16 puts the next event 32 bytes further
    // on.
    at += sizeof(inotify_event) + event->len;
    if (event->mask & IN_Q_OVERFLOW) {
      std::fprintf(stderr, "tessel_dev: inotify queue overflowed; some changes may be missed\n");
      continue;
    }
    // The kernel sends this once a watch has ended, for instance because its directory was
    // deleted.
    if (event->mask & IN_IGNORED) {
      watched_.erase(event->wd);
      continue;
    }
    auto found = watched_.find(event->wd);
    // An event about the watched directory itself carries no name.
    if (found == watched_.end() || event->len == 0) continue;
    const Watched where = found->second;  // add_directory may rehash the map
    std::string name(event->name);
    if (ignored_name(name)) continue;
    std::string relative = join(where.relative_dir, name);
    if (event->mask & IN_ISDIR) {
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) add_directory(where.tree, relative);
      continue;
    }
    // A file counts once it is complete: written and closed, moved in, or removed.
    if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) {
      on_change_(FileChange{where.tree, relative});
    }
  }
}

}  // namespace tessel::dev
