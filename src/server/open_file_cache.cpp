#include "server/open_file_cache.hpp"

namespace tessel {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

OpenFileCache::Entry* OpenFileCache::entry_for(std::string_view path) {
  for (Entry& e : entries_)
    if (e.path == path) return &e;
  return nullptr;
}

const OpenFile* OpenFileCache::find(std::string_view path, const struct stat& now) {
  Entry* e = entry_for(path);
  if (!e) return nullptr;
  if (same_file(e->file.info, now)) return &e->file;
  e->file = OpenFile{};  // closes the stale file once no answer streams it
  e->path.clear();
  return nullptr;
}

void OpenFileCache::keep(std::string_view path, OpenFile file) {
  if (most_files_ == 0) return;
  if (Entry* e = entry_for(path)) {
    e->file = std::move(file);
    return;
  }
  for (Entry& e : entries_)
    if (e.path.empty()) {
      e.path = path;
      e.file = std::move(file);
      return;
    }
  if (entries_.size() < most_files_) {
    entries_.push_back(Entry{std::string(path), std::move(file)});
    return;
  }
  Entry& oldest = entries_[next_replaced_];
  next_replaced_ = (next_replaced_ + 1) % entries_.size();
  oldest.path = path;
  oldest.file = std::move(file);
}

void OpenFileCache::forget(std::string_view path) {
  if (Entry* e = entry_for(path)) {
    e->file = OpenFile{};
    e->path.clear();
  }
}

}  // namespace tessel
