// The files below the site root as the user the check runs as meets them:
// every name the static mounts would serve is looked at, and a file that
// user cannot read (tessel answers 404 for it, and nothing else says so), a
// directory it cannot enter, a link to nothing and a special file are
// reported. A large tree is walked only so far, and the check says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "main/check_finding.hpp"

namespace tessel {

struct SiteTreeLimits {
  std::size_t entries;             // names looked at, at most
  std::chrono::milliseconds time;  // time spent, at most
};

// A personal site holds some hundreds of files: these bound the check's
// cost, a few tens of milliseconds, when the site root is something larger.
inline constexpr SiteTreeLimits site_tree_limits{10000, std::chrono::milliseconds(2000)};

// Lines for entries of the tree, at most this many; one more counts the rest.
inline constexpr std::size_t max_site_tree_lines = 10;

// `root` is the site root as an absolute path, a directory the user can
// read; `user` names that user ("user tessel"); the paths `named` have a
// line of their own already and get none here. Unreadable files and
// directories that cannot be entered are refusals; links to nothing,
// special files, directories that cannot be listed (tessel serves their
// files by name all the same) and the walk's stop are warnings.
void check_site_tree(const std::string& root, const std::string& user, const SiteTreeLimits& limits,
                     const std::vector<std::string>& named, CheckFindings& findings);

}  // namespace tessel
