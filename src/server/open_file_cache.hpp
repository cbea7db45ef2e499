// A worker's recently served files, kept open with their status. Each use
// checks the path with one stat against the file's identity, size and times,
// so a file that was replaced or changed is opened anew at once; a hit saves
// the open, the fstat and the close of an answer.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_fd.hpp"

namespace tessel {

struct OpenFile {
  SharedFd fd;
  struct stat info {};
  std::string name;  // the name its type and disposition come from
};

class OpenFileCache {
 public:
  explicit OpenFileCache(std::size_t most_files) : most_files_(most_files) {}

  // The cached file for `path` when `now` (a stat of the path taken just
  // before) shows it is still the same file; else null, and any stale entry
  // for the path is dropped.
  const OpenFile* find(std::string_view path, const struct stat& now);
  // Keeps `file` for `path`, in place of the oldest entry when full.
  void keep(std::string_view path, OpenFile file);
  // Drops the entry for a path that no longer names a file.
  void forget(std::string_view path);

 private:
  struct Entry {
    std::string path;
    OpenFile file;
  };
  Entry* entry_for(std::string_view path);

  std::size_t most_files_;
  std::vector<Entry> entries_;
  std::size_t next_replaced_ = 0;
};

// Same device and inode, size, modification and change times.
bool same_file(const struct stat& a, const struct stat& b);

}  // namespace tessel
