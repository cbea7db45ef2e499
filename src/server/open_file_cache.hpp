// A worker's recently served files, kept open with their status. Each use
// checks the path with one stat against the file's identity, size and times,
// so a file that was replaced or changed is opened anew at once; a hit saves
// the open, the fstat and the close of an answer. A sweep that the worker
// runs about once a second lets go of files that were deleted or replaced
// (their disk space is freed once no answer streams them) and of files no
// request asked for in a while.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_fd.hpp"
#include "server/file_response.hpp"

namespace tessel {

struct OpenFile {
  SharedFd fd;
  struct stat info {};
  // What every answer for it carries (its type and disposition from its
  // name), shared with the answers.
  std::shared_ptr<const FileHeaders> headers;
  // Its first and last byte were in the page cache when an answer looked
  // since the last sweep, which clears it: a file that answers keep using
  // stays there, and one looked at again at least once a sweep period.
  bool in_page_cache = false;
};

class OpenFileCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Entries unused for `idle_limit` are closed by the sweep.
  OpenFileCache(std::size_t most_files, Clock::duration idle_limit)
      : most_files_(most_files), idle_limit_(idle_limit) {}

  // The cached file for `path` when `now` (a stat of the path taken just
  // before) shows it is still the same file; else null, and any stale entry
  // for the path is dropped.
  OpenFile* find(std::string_view path, const struct stat& now);
  // Keeps `file` for `path`, in place of the oldest entry when full.
  void keep(std::string_view path, OpenFile file);
  // What `rest`, a request path below its mount, was last walked to below
  // the mount's directory, when that led to a file kept here. A walk depends
  // on the rest alone, so the same rest walks the same way below any
  // directory.
  std::optional<std::string_view> walked(std::string_view rest) const;
  // Notes that `rest`, walked below a directory of `directory_size` bytes,
  // led to the file kept for `path`.
  void note_walk(std::string_view path, std::size_t directory_size, std::string_view rest);
  // Drops the entry for a path that no longer names a file.
  void forget(std::string_view path);
  // Forgets what was seen of the page cache, and closes the entries whose file has no name left (fstat: no links) or
  // whose path now names another file, and those unused for the idle limit
  // up to `now`. A use is noticed by the sweep after it, so an idle entry
  // goes at most two sweep periods past its limit.
  void sweep(Clock::time_point now);
  std::size_t open_count() const;
  // Where the path of each lookup is put together: it keeps its capacity
  // from one answer to the next, so that building the path allocates nothing.
  std::string& path_buffer() { return path_buffer_; }

 private:
  struct Entry {
    std::string path;
    OpenFile file;
    std::string walked_rest;     // the last request rest that led here
    std::size_t below_size = 0;  // path[below_size, end) is what it was walked to
    bool used = true;            // since the last sweep
    Clock::time_point seen{};    // the last sweep that found it used
  };
  Entry* entry_for(std::string_view path);
  static void drop(Entry& e);
  static bool gone_or_replaced(const Entry& e);

  std::size_t most_files_;
  Clock::duration idle_limit_;
  std::vector<Entry> entries_;
  std::size_t next_replaced_ = 0;
  std::string path_buffer_;
};

// Same device and inode, size, modification and change times.
bool same_file(const struct stat& a, const struct stat& b);

}  // namespace tessel
