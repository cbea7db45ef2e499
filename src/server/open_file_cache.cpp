/*
 * Keeps a bounded set of open files in slots, where an empty path marks a free slot that can be
 * reused. A lookup marks its entry used; the sweep turns that mark into a time and closes what has
 * been idle too long or has lost its name.
 */
#include "server/open_file_cache.hpp"

namespace tessel {

// The change time also catches an edit after which the modification time was set back.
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

OpenFile* OpenFileCache::find(std::string_view path, const struct stat& now) {
  Entry* e = entry_for(path);
  if (!e) return nullptr;
  if (same_file(e->file.info, now)) {
    e->used = true;
    return &e->file;
  }
  drop(*e);
  return nullptr;
}

// Closes the file once no answer streams it.
void OpenFileCache::drop(Entry& e) {
  e.file = OpenFile{};
  e.path.clear();
  e.walked_rest.clear();
}

// The view points into the entry's own path, so it holds only until that entry changes. With path
// "/srv/a/b.html" and below_size 4 it is "/a/b.html".
std::optional<std::string_view> OpenFileCache::walked(std::string_view rest) const {
  if (rest.empty()) return std::nullopt;  // an entry reached by no walk has an empty rest
  for (const Entry& e : entries_)
    if (!e.path.empty() && e.walked_rest == rest) return std::string_view(e.path).substr(e.below_size);
  return std::nullopt;
}

void OpenFileCache::note_walk(std::string_view path, std::size_t directory_size, std::string_view rest) {
  Entry* e = entry_for(path);
  // The size check keeps the substr in walked() within the path.
  if (!e || rest.empty() || directory_size > path.size()) return;
  e->walked_rest = rest;
  e->below_size = directory_size;
}

void OpenFileCache::keep(std::string_view path, OpenFile file) {
  if (most_files_ == 0) return;
  Entry* e = entry_for(path);
  for (Entry& free : entries_)
    if (!e && free.path.empty()) e = &free;
  if (!e && entries_.size() < most_files_) e = &entries_.emplace_back();
  if (!e) {
    // Slots are replaced in rotation, whatever their last use. The zero check at the top ensures
    // there is at least one entry here.
    e = &entries_[next_replaced_];
    next_replaced_ = (next_replaced_ + 1) % entries_.size();
  }
  // below_size belongs to the old path, so the walk must not outlive it.
  if (e->path != path) e->walked_rest.clear();
  e->path = path;
  e->file = std::move(file);
  e->used = true;
}

void OpenFileCache::forget(std::string_view path) {
  if (Entry* e = entry_for(path)) drop(*e);
}

bool OpenFileCache::gone_or_replaced(const Entry& e) {
  struct stat now;
  if (::fstat(e.file.fd.get(), &now) != 0 || now.st_nlink == 0) return true;
  if (::stat(e.path.c_str(), &now) != 0) return true;
  return now.st_dev != e.file.info.st_dev || now.st_ino != e.file.info.st_ino;
}

void OpenFileCache::sweep(Clock::time_point now) {
  for (Entry& e : entries_) {
    if (e.path.empty()) continue;
    e.file.in_page_cache = false;
    // A new entry starts as used, so its first sweep sets `seen` before the idle test reads it.
    if (e.used) {
      e.used = false;
      e.seen = now;
    }
    if (now - e.seen >= idle_limit_ || gone_or_replaced(e)) drop(e);
  }
}

std::size_t OpenFileCache::open_count() const {
  std::size_t count = 0;
  for (const Entry& e : entries_) count += !e.path.empty();
  return count;
}

}  // namespace tessel
