/*
 * Walks the site root and reports what could not be served from it: unreadable files, dead links,
 * special files and closed directories. Walk::run keeps a stack of directories; directory() lists
 * one and hands each name to entry(), which judges it and puts subdirectories on a pending list
 * for the stack. A false from either ends the walk, which happens once the limit on names or on
 * time is reached. Findings go through found(), which caps their number and counts the rest for
 * one closing line.
 */
#include "main/site_tree_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "base/os_error_text.hpp"
#include "base/unique_fd.hpp"

namespace tessel {

namespace {

// Names the static mounts refuse to walk through, so tessel never serves
// them or anything below them (.git, for one).
bool served_name(std::string_view name) {
  // The name must not be empty, which holds for names read from a directory.
  const char first = name.front(), last = name.back();
  return first != '.' && first != '*' && last != ':' && last != '<' && last != '>';
}

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "another kind of file";
}

// Lives for a single run() and only refers to its inputs. The clock starts when the object is
// made, and `entries` counts names across the whole tree, not per directory.
struct Walk {
  const std::string& root;
  const std::string& user;
  const SiteTreeLimits& limits;
  const std::vector<std::string>& named;
  CheckFindings& findings;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::size_t entries = 0;
  std::size_t lines = 0;
  std::size_t more = 0, more_refused = 0;  // findings past max_site_tree_lines
  // Device and inode identify a directory whatever path leads to it, so links that form a loop or
  // point at the same place do not make the walk visit it twice.
  std::set<std::pair<dev_t, ino_t>> directories;

  // How a browser would ask for the entry `relative` (below the root).
  static std::string url_of(const std::string& relative) {
    // "pkg/tessel.js" gives /pkg/tessel.js, and "img/a.png" gives /assets/img/a.png.
    return relative.starts_with("pkg/") ? "/" + relative : "/assets/" + relative;
  }

  void found(bool refuses, std::string line) {
    // Past the cap only the counts grow, and `refuses` adds 0 or 1, so run() knows whether its
    // closing line must refuse. The warnings of count_entry do not pass through here and are not
    // held back by the cap.
    if (lines++ < max_site_tree_lines) {
      findings.push_back({refuses, std::move(line)});
    } else {
      ++more;
      more_refused += refuses;
    }
  }

  // False once a limit is reached.
  bool count_entry() {
    // Checked before the name is counted: with a limit of 100 the 100th name is still looked at,
    // and the next call stops the walk.
    if (entries >= limits.entries) {
      warn(findings, "site root " + root + ": looked at " + std::to_string(entries) +
                         " names below it and stopped there, so that a large tree costs the check little: files "
                         "past them were not looked at.");
      return false;
    }
    if (std::chrono::steady_clock::now() - began >= limits.time) {
      warn(findings, "site root " + root + ": looked at names below it for " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limits.time).count()) +
                         " ms (" + std::to_string(entries) +
                         " of them) and stopped there, so that a large tree costs the check little: files past them "
                         "were not looked at.");
      return false;
    }
    ++entries;
    return true;
  }

  void unreadable_file(const std::string& path, const std::string& relative, int error) {
    std::string line = "site file " + path + ": cannot be read by " + user + " (" + os_error_text(error) +
                       "), so tessel answers 404 for " + url_of(relative) + ": ";
    line += error == EACCES || error == EPERM
                ? "make it readable by that user (it is served to anyone: chmod a+r " + path +
                      "), or move it out of the site root."
                : "replace it with a file that user can read, or move it out of the site root.";
    found(true, std::move(line));
  }

  // Looks at one name of a directory; false when the walk must stop.
  bool entry(const std::string& directory, const std::string& relative_directory, const std::string& name,
             std::vector<std::pair<std::string, std::string>>& pending) {
    if (!count_entry()) return false;
    const std::string path = directory + "/" + name, relative = relative_directory + name;
    // The bundle check has reported this file already. It still counts towards the limit.
    if (std::find(named.begin(), named.end(), path) != named.end()) return true;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
      // Saved at once, because the lstat below may overwrite errno.
      const int error = errno;
      struct stat link;
      // stat failed on the target while lstat finds the link itself, so the link is what needs
      // mending. Any other failure is treated as an unreadable file.
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        found(false, "site file " + path + ": a symbolic link " +
                         (error == ELOOP ? std::string("in a loop of links") : "to nothing") + " (" +
                         os_error_text(error) + "), so tessel answers 404 for " + url_of(relative) +
                         ": remove it or point it at a file.");
      } else {
        unreadable_file(path, relative, error);
      }
      return true;
    }
    if (S_ISDIR(status.st_mode)) {
      // The insertion succeeds only the first time a directory is met, and only then is it queued.
      if (directories.insert({status.st_dev, status.st_ino}).second) pending.emplace_back(path, relative + "/");
    } else if (S_ISREG(status.st_mode)) {
      // Opening the file is the test of whether it can be read; the descriptor is closed again
      // when this block ends. Special files never get this far, so none of them is opened.
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (!fd) unreadable_file(path, relative, errno);
    } else {
      found(false, "site file " + path + ": " + kind_of(status.st_mode) +
                       ", not a regular file, which tessel cannot serve as one (" + url_of(relative) +
                       "): remove it or put a regular file there.");
    }
    return true;
  }

  // Looks at the names of one directory; false when the walk must stop.
  bool directory(const std::string& path, const std::string& relative,
                 std::vector<std::pair<std::string, std::string>>& pending) {
    // Without the right to enter, nothing below can be served, so this refuses. A directory that
    // can be entered but not listed still serves its files by name, so the failed listing below
    // only warns.
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
      found(true, "site directory " + path + ": cannot be entered by " + user + " (" + os_error_text(errno) +
                      "), so tessel answers 404 for everything below " + url_of(relative) +
                      ": make it searchable by that user (chmod a+rx " + path + "), or move it out of the site root.");
      return true;
    }
    std::vector<std::string> names;
    DIR* listing = ::opendir(path.c_str());
    if (!listing) {
      found(false, "site directory " + path + ": cannot be listed by " + user + " (" + os_error_text(errno) +
                       "), so its files were not looked at (tessel serves them by name all the same).");
      return true;
    }
    // Never more names than the limit leaves, however large the directory.
    int error = 0;
    bool cut = false;
    for (;;) {
      // readdir returns null both at the end and on an error, and leaves errno alone at the end.
      // Clearing it before each call tells the two apart.
      errno = 0;
      const dirent* read = ::readdir(listing);
      if (!read) {
        error = errno;
        break;
      }
      std::string_view name(read->d_name);
      if (name == "." || name == ".." || !served_name(name)) continue;
      // With a limit of 100 and 90 names counted so far, ten names are gathered and the eleventh
      // sets `cut`.
      if (entries + names.size() >= limits.entries) {
        cut = true;
        break;
      }
      names.emplace_back(name);
    }
    ::closedir(listing);  // a directory stream opened for reading closes without a fault to act on
    if (error)
      found(false, "site directory " + path + ": could not be listed to its end (" + os_error_text(error) +
                       "): the files past that point were not looked at.");
    // The system lists names in no fixed order; sorting gives the same report for the same tree.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      if (!entry(path, relative, name, pending)) return false;
    // After a cut the gathered names have used up the limit, so count_entry adds its warning and
    // returns false, which ends the walk.
    return !cut || count_entry();  // at the limit: says so
  }

  void run() {
    struct stat status;
    // Records the root as seen, so a link back to it from below is not walked again.
    if (::stat(root.c_str(), &status) == 0) directories.insert({status.st_dev, status.st_ino});
    // Depth first, in name order, with the directories still to look at on a stack.
    std::vector<std::pair<std::string, std::string>> pending{{root, ""}};
    while (!pending.empty()) {
      // The pair is moved out into its own variables first, since pop_back destroys the element.
      auto [path, relative] = std::move(pending.back());
      pending.pop_back();
      std::vector<std::pair<std::string, std::string>> below;
      if (!directory(path, relative, below)) break;
      // Pushed in reverse because the stack is read from its end: a, b, c go on as c, b, a, and a
      // is taken next.
      pending.insert(pending.end(), std::make_move_iterator(below.rbegin()), std::make_move_iterator(below.rend()));
    }
    // Reached after a stopped walk too, so findings beyond the cap are still summed up. One
    // refusal among them makes the closing line a refusal.
    if (more)
      findings.push_back({more_refused > 0, "site root " + root + ": " + std::to_string(more) +
                                                " more names below it cannot be served, as those above (" +
                                                std::to_string(more_refused) + " of them unreadable by " + user +
                                                "): mend them alike."});
  }
};

}  // namespace

void check_site_tree(const std::string& root, const std::string& user, const SiteTreeLimits& limits,
                     const std::vector<std::string>& named, CheckFindings& findings) {
  // The values fill the members in their declared order, so root and user, both strings, must not
  // change places.
  Walk{root, user, limits, named, findings}.run();
}

}  // namespace tessel
