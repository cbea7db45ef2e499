/*
 * Checks a site's settings and files before serving and collects a line of advice for each problem
 * instead of stopping at the first. One checker object carries the settings, the places and the
 * growing list through the steps. The site root comes before the steps that look inside it, and
 * the hash file before the bundle, whose file names depend on its suffixes. The last step compares
 * the key table of this program's pages with the one in the WebAssembly module.
 */
#include "main/site_check.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/os_error_text.hpp"
#include "base/small_file.hpp"
#include "base/unique_fd.hpp"
#include "render/hash_suffixes.hpp"
#include "website/client/app/key_table.hpp"

namespace tessel {

namespace {

// A bundle's WebAssembly module is a few kilobytes; this only bounds the read.
constexpr std::size_t max_module_size = 64 << 20;

// `path` taken from `directory`, without "." and ".." parts, as reports show it.
std::string joined(const std::string& directory, const std::string& path) {
  // An absolute path ignores the directory. "../site/" taken from "/srv/app" becomes "/srv/site/",
  // and the step below drops the last slash but leaves a lone "/" alone.
  std::filesystem::path whole = path.starts_with('/') || directory.empty() ? std::filesystem::path(path)
                                                                           : std::filesystem::path(directory) / path;
  std::string text = whole.lexically_normal().string();
  if (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// Resolves symbolic links, so it needs the path to exist; any failure gives nothing.
std::optional<std::string> real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

// Uses the effective user, whose rights decide file access, and falls back to the number when the
// user has no passwd entry.
std::string user_name() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? "user " + std::string(entry->pw_name) : "user " + std::to_string(::geteuid());
}

// Why the file at `path` cannot be served as a file, or nothing: it must open
// for reading without waiting and be a regular file.
std::optional<std::string> unreadable_file(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang the check. The type is then
  // asked of the open descriptor, so it describes the very file that was opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return os_error_text(errno);
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return os_error_text(errno);
  if (!S_ISREG(status.st_mode)) return std::string("not a regular file");
  return std::nullopt;
}

// Counts the insertions, deletions and substitutions that turn one word into the other, keeping a
// single row of the table: "site-rot" to "site-root" is 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      // Here row[j] still holds the value for the shorter prefix of `a`, row[j - 1] is already the
      // new one, and `diagonal` is the old value of row[j - 1], which the previous turn overwrote.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Holds references, so the settings and places must outlive it. Steps report through refuse() and
// leave it to check_site to decide what runs next.
struct Checker {
  const SiteSettings& settings;
  const CheckPlaces& places;
  std::vector<std::string> refusals;

  std::string settings_file() const { return joined(places.working_directory, places.settings_path); }

  void refuse(std::string line) { refusals.push_back(std::move(line)); }

  void keys() {
    Result<std::vector<std::string>, SettingsError> keys = settings_file_keys(places.settings_text);
    // Text that cannot be split into keys ends this step alone; the other checks still run.
    if (!keys) return refuse(settings_file() + ": " + keys.error().report());
    constexpr std::size_t count = std::size(known_settings_keys);
    for (const std::string& key : keys.value()) {
      if (std::find(known_settings_keys, known_settings_keys + count, key) != known_settings_keys + count) continue;
      refuse(settings_file() + ": `" + key + "` is no setting of tessel, which ignores it: did you mean `" +
             std::string(nearest_key(key, known_settings_keys, count)) + "`? Rename or remove it.");
    }
  }

  // The site root as an absolute path, when it is a readable directory.
  std::optional<std::string> site_root() {
    if (settings.site_root.empty()) {
      refuse(settings_file() + ": site-root is empty: set it to the site's directory.");
      return std::nullopt;
    }
    const std::string root = joined(places.working_directory, settings.site_root);
    const std::string fix = ": set site-root in " + settings_file() + " to the site's directory.";
    struct stat status;
    if (::stat(root.c_str(), &status) != 0) {
      refuse("site root " + root + ": " + os_error_text(errno) + fix);
      return std::nullopt;
    }
    if (!S_ISDIR(status.st_mode)) {
      refuse("site root " + root + ": not a directory" + fix);
      return std::nullopt;
    }
    // AT_EACCESS tests the effective user, where the default would test the real one. A directory
    // needs R_OK to be listed and X_OK for the files in it to be reached.
    if (::faccessat(AT_FDCWD, root.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
      refuse("site root " + root + ": cannot be read by " + user_name() + " (" + os_error_text(errno) +
             "): make it and its files readable by the user tessel runs as.");
      return std::nullopt;
    }
    return root;
  }

  // Compares resolved paths, so a symbolic link cannot hide that the file lies inside the root. If
  // either path cannot be resolved, there is nothing to compare.
  void settings_outside(const std::string& root) {
    std::optional<std::string> real_root = real_path(root), file = real_path(settings_file());
    if (!real_root || !file) return;
    // The closing slash keeps "/srv/site" from matching "/srv/site-old/tessel.toml". With
    // "/srv/site/conf/tessel.toml", the rest after the prefix is "conf/tessel.toml".
    const std::string prefix = real_root->ends_with('/') ? *real_root : *real_root + "/";
    if (!file->starts_with(prefix)) return;
    refuse("site root " + root + ": holds the settings file " + *file +
           ", which tessel would serve to anyone as /assets/" + file->substr(prefix.size()) +
           ": keep the site in a directory of its own and set site-root to it.");
  }

  // The hash file's text when hash-files is on and it reads; `ok` false when it does not.
  std::string hash_text;
  // The text is read into a member, not a local, so it stays alive while bundle() uses the
  // suffixes. With hash-files off, the suffixes stay as constructed and no file is touched.
  render::HashSuffixes hash_suffixes() {
    render::HashSuffixes suffixes;
    if (!settings.hash_files) return suffixes;
    const std::string path =
        joined(places.working_directory, render::hash_file_path(places.executable_directory, settings.hash_file));
    const std::string fix = ": make it a regular file readable by the user tessel runs as, or set hash-files = false.";
    struct stat status;
    // A separate stat() lets a path that cannot be looked up get the advice to write the file,
    // while one that exists but cannot be read gets the advice in `fix`.
    if (::stat(path.c_str(), &status) != 0) {
      refuse("hash file " + path + ": " + os_error_text(errno) +
             ", and hash-files is on: write it with tessel-hash-bundle, or set hash-files = false.");
      return suffixes;
    }
    if (auto why = unreadable_file(path)) {
      refuse("hash file " + path + ": " + *why + fix);
      return suffixes;
    }
    // The copy carries the resolved path, so the file read is the one the reports name.
    SiteSettings absolute = settings;
    absolute.hash_file = path;
    Status<std::string> read = render::read_hash_suffixes(absolute, "", hash_text, suffixes);
    if (!read) refuse("hash file " + path + ": " + read.error() + fix);
    return suffixes;
  }

  void bundle(const std::string& root, const render::HashSuffixes& hashes) {
    const std::string directory = root + "/pkg/";
    // For output-name "site", the module is "site.wasm" without a hash and "site.ab12.wasm" with
    // the hash "ab12".
    auto name = [&](const std::optional<std::string_view>& hash, const char* extension) {
      return directory + settings.output_name + (hash ? "." + std::string(*hash) : "") + extension;
    };
    const std::string fix = ": put the bundle built with this tessel into " + directory + " (output-name is \"" +
                            settings.output_name + "\").";
    bool module_readable = true;
    const std::string module_path = name(hashes.wasm, ".wasm");
    for (const std::string& path : {name(hashes.js, ".js"), module_path, name(hashes.css, ".css")}) {
      if (auto why = unreadable_file(path)) {
        std::string line = "bundle file ";
        line.append(path).append(": ").append(*why).append(fix);
        refuse(std::move(line));
        // Only the module is needed for the comparison below, so a missing script or stylesheet is
        // reported without skipping it.
        if (path == module_path) module_readable = false;
      }
    }
    if (!module_readable) return;

    std::string module;
    if (Status<SmallFileError> read = read_small_file(module_path, max_module_size, module); !read)
      return refuse("bundle file " + module_path + ": " + read.error().reason + fix);
    std::vector<site::RouteKeys> routes;
    std::string error;
    if (!site::collect_route_keys(routes, error))
      return refuse("the pages of this tessel cannot be described by a key table: " + error);
    // The table is encoded from the routes of the running program, so a module built for other
    // pages does not hold it even when all three files are readable.
    if (!site::module_holds_key_table(module, site::encode_key_table(routes)))
      refuse("bundle file " + module_path +
             ": was built for other pages than this tessel renders (its key table differs, so pages would fail "
             "to hydrate)" +
             fix);
  }
};

}  // namespace

// The result is a view of an entry in `known`, or an empty view when `count` is 0.
std::string_view nearest_key(std::string_view word, const std::string_view* known, std::size_t count) {
  std::string_view best;
  std::size_t best_distance = SIZE_MAX;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t d = edit_distance(word, known[i]);
    if (d < best_distance) {
      best = known[i];
      best_distance = d;
    }
  }
  return best;
}

std::vector<std::string> check_site(const SiteSettings& settings, const CheckPlaces& places) {
  Checker check{settings, places, {}};
  check.keys();
  std::optional<std::string> root = check.site_root();
  if (root) check.settings_outside(*root);
  // Runs even without a usable root, since the hash file is found from other places; only the
  // steps that need the root are skipped.
  render::HashSuffixes hashes = check.hash_suffixes();
  if (root) check.bundle(*root, hashes);
  // A member is not moved implicitly on return, so without std::move the list would be copied.
  return std::move(check.refusals);
}

}  // namespace tessel
