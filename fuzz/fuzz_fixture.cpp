/*
 * Builds a small site in a fresh temporary directory and tells whether a device and inode pair
 * belongs to a file below a given directory. The first site_root call creates the tree and
 * arranges its removal at exit; later calls return the same path. holds_file lists a directory
 * once and keeps the result, so files added afterwards are not seen.
 */
#include "fuzz_fixture.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>

namespace tessel::fuzz {

namespace fs = std::filesystem;

namespace {

// Names the parent of the site root, so removal also takes the files beside it. It stays empty
// until mkdtemp succeeds.
std::string scratch;

void remove_scratch() {
  std::error_code ignored;
  if (!scratch.empty()) fs::remove_all(scratch, ignored);
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

const std::string& site_root() {
  static const std::string root = [] {
    std::string pattern = (fs::temp_directory_path() / "tessel-fuzz-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real path.
    if (!::mkdtemp(pattern.data())) std::abort();
    scratch = pattern;
    std::atexit(remove_scratch);
    fs::path base(pattern);
    fs::path site = base / "site";
    write(site / "pkg/tessel.js", "export default function init() {}\n");
    write(site / "pkg/tessel.css", "body { color: black; }\n");
    write(site / "pkg/sub/deep.txt", "deep\n");
    write(site / "website.css", "main { margin: 0; }\n");
    // The explicit length keeps the NUL bytes; as a C string this would be empty.
    write(site / "favicon.ico", std::string("\0\0\1\0", 4));
    write(site / "big.bin", std::string(70000, 'x'));
    write(base / "outside/secret.txt", "secret\n");
    // A bare string-prefix test against the root would wrongly accept this path, because site2
    // begins with site.
    write(base / "site2/secret.txt", "secret too\n");
    return site.string();
  }();
  return root;
}

bool holds_file(const std::string& directory, dev_t device, ino_t inode) {
  static std::map<std::string, std::set<std::pair<dev_t, ino_t>>> known;
  auto [it, fresh] = known.try_emplace(directory);
  if (fresh) {
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
      struct stat st;
      if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) it->second.emplace(st.st_dev, st.st_ino);
    }
  }
  return it->second.count({device, inode}) != 0;
}

}  // namespace tessel::fuzz
