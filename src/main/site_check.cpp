/*
 * Runs every check on a loaded configuration and gathers the findings in one list. A Checker
 * carries the settings, the places and the findings through the steps, and each step adds its
 * lines and returns what later ones need: the site root, the hash suffixes, whether the output
 * name is usable. Steps that need a missing result are skipped, so one fault does not bring a
 * string of others after it. The bundle is checked before the site tree because the tree walk
 * leaves out files the bundle check has already named.
 */
#include "main/site_check.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/os_error_text.hpp"
#include "base/small_file.hpp"
#include "base/unique_fd.hpp"
#include "main/environment_check.hpp"
#include "main/output_name_check.hpp"
#include "main/port_check.hpp"
#include "main/setting_source.hpp"
#include "main/settings_file_check.hpp"
#include "main/site_tree_check.hpp"
#include "render/document_frame.hpp"
#include "render/hash_suffixes.hpp"
#include "website/client/app/key_table.hpp"

namespace tessel {

namespace {

// A bundle's WebAssembly module is a few kilobytes; this only bounds the read.
constexpr std::size_t max_module_size = 64 << 20;

// `path` taken from `directory`, without "." and ".." parts, as reports show it.
std::string joined(const std::string& directory, const std::string& path) {
  // An absolute path ignores the directory. The clean-up works on the text alone and follows no
  // links: "../pkg/" from "/srv/site" becomes "/srv/pkg". The size test below keeps "/" itself
  // whole.
  std::filesystem::path whole = path.starts_with('/') || directory.empty() ? std::filesystem::path(path)
                                                                           : std::filesystem::path(directory) / path;
  std::string text = whole.lexically_normal().string();
  if (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// Unlike joined(), this follows symbolic links, so each part of the path must exist; on failure it
// gives nothing.
std::optional<std::string> real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

// Uses the effective user, the one file access is judged by, and shows the bare number when that
// user has no passwd entry.
std::string user_name() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? "user " + std::string(entry->pw_name) : "user " + std::to_string(::geteuid());
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A word for a shell command line, quoted when it needs to be.
std::string shell_word(const std::string& word) {
  // An empty word must be quoted too, or it would vanish from the command line and shift the
  // arguments after it.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
                           std::string::npos)
    return word;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting reopened: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct FileFault {
  int os_error = 0;  // 0: not a regular file
  std::string text;
};

// Why the file at `path` cannot be served as a file, or nothing: it must open
// for reading without waiting and be a regular file.
std::optional<FileFault> unreadable_file(const std::string& path) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The type is then taken from the open descriptor, so it
  // describes the very file that was opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return FileFault{errno, os_error_text(errno)};
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return FileFault{errno, os_error_text(errno)};
  if (!S_ISREG(status.st_mode)) return FileFault{0, "not a regular file"};
  return std::nullopt;
}

// Whether two regular files hold the same bytes; false when either cannot be read.
bool same_content(const std::string& a, const std::string& b) {
  UniqueFd first(::open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  UniqueFd second(::open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat one, other;
  if (!first || !second || ::fstat(first.get(), &one) != 0 || ::fstat(second.get(), &other) != 0) return false;
  // Different sizes settle the answer without reading a byte.
  if (one.st_size != other.st_size) return false;
  char left[16384], right[16384];
  for (;;) {
    ssize_t count = ::read(first.get(), left, sizeof left);
    if (count < 0 && errno == EINTR) continue;
    // The first file has ended or failed. The contents are equal only if the second has no byte
    // left either, which also covers a file that grew after its size was taken.
    if (count <= 0) return count == 0 && ::read(second.get(), right, 1) == 0;
    std::size_t have = 0;
    // A read may return less than asked for, so the second buffer is filled up to the first one's
    // count before the two are compared.
    while (have < static_cast<std::size_t>(count)) {
      ssize_t got = ::read(second.get(), right + have, static_cast<std::size_t>(count) - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    if (std::memcmp(left, right, have) != 0) return false;
  }
}

// Takes the first entry with that name, and the "=" must follow directly: looking for "PATH"
// passes over "PATHS=x". "PATH=" gives an empty value, which is not the same as nothing.
std::optional<std::string_view> environment_value(char** environ, std::string_view name) {
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view assignment(*entry);
    if (assignment.size() > name.size() && assignment.starts_with(name) && assignment[name.size()] == '=')
      return assignment.substr(name.size() + 1);
  }
  return std::nullopt;
}

// The text with control characters as \xNN, so that a line stays one line.
std::string escaped(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    // As a signed char, the bytes of non-ASCII UTF-8 text would be negative and pass for control
    // characters. The cast keeps them as they are, while a newline (0x0a) becomes \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Holds references to the arguments of check_site, so it must not outlive that call. The steps
// share `findings`, `named_files` and the hash file's path and text.
struct Checker {
  const SiteSettings& settings;
  const CheckPlaces& places;
  CheckFindings findings;
  std::vector<std::string> named_files;  // bundle files a line names already

  std::string settings_file() const { return joined(places.working_directory, places.settings_path); }

  // The place to edit `key`: the environment variable that gives it, else the settings file.
  std::string place_of(std::string_view key) const {
    std::optional<std::string> variable = setting_variable(key, places.environment);
    return variable ? "the environment variable " + *variable : settings_file();
  }

  // The site root as an absolute path, when it is a readable directory.
  std::optional<std::string> site_root() {
    if (settings.site_root.empty()) {
      refuse(findings, settings_file() + ": site-root is empty: set it to the site's directory.");
      return std::nullopt;
    }
    const std::string root = joined(places.working_directory, settings.site_root);
    const std::string fix = ": set site-root in " + settings_file() + " to the site's directory.";
    struct stat status;
    // stat follows links, so a site root that is a link to a directory is accepted.
    if (::stat(root.c_str(), &status) != 0) {
      refuse(findings, "site root " + root + ": " + os_error_text(errno) + fix);
      return std::nullopt;
    }
    if (!S_ISDIR(status.st_mode)) {
      refuse(findings, "site root " + root + ": not a directory" + fix);
      return std::nullopt;
    }
    // AT_EACCESS asks for the effective user instead of the real one. A directory needs both
    // rights: reading to list its names, and execution to reach the files in it.
    if (::faccessat(AT_FDCWD, root.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
      refuse(findings, "site root " + root + ": cannot be read by " + user_name() + " (" + os_error_text(errno) +
                           "): make it and its files readable by the user tessel runs as.");
      return std::nullopt;
    }
    return root;
  }

  void settings_outside(const std::string& root) {
    std::optional<std::string> real_root = real_path(root), file = real_path(settings_file());
    if (!real_root || !file) return;
    // Both paths are resolved first, so a link cannot hide that one lies in the other. The slash
    // at the end keeps root /srv/site from claiming /srv/site2/tessel.toml; root "/" already ends
    // in one.
    const std::string prefix = real_root->ends_with('/') ? *real_root : *real_root + "/";
    if (!file->starts_with(prefix)) return;
    refuse(findings, "site root " + root + ": holds the settings file " + *file +
                         ", which tessel would serve to anyone as /assets/" + file->substr(prefix.size()) +
                         ": keep the site in a directory of its own and set site-root to it.");
  }

  // The hash file's path and text when hash-files is on and it reads.
  std::string hash_path, hash_text;
  // The suffixes are string views, so the text they are read from is kept in a member that lives
  // as long as the Checker. With hash-files off or the file unusable they stay empty, and the
  // later steps look for the plain names.
  render::HashSuffixes hash_suffixes() {
    render::HashSuffixes suffixes;
    if (!settings.hash_files) return suffixes;
    hash_path =
        joined(places.working_directory, render::hash_file_path(places.executable_directory, settings.hash_file));
    const std::string fix = ": make it a regular file readable by the user tessel runs as, or set hash-files = false.";
    struct stat status;
    // A missing file is told apart from an unreadable one because the advice differs: write it
    // with the tool, or mend its type or permissions.
    if (::stat(hash_path.c_str(), &status) != 0) {
      refuse(findings, "hash file " + hash_path + ": " + os_error_text(errno) +
                           ", and hash-files is on: write it with tessel-hash-bundle, or set hash-files = false.");
      return suffixes;
    }
    if (auto why = unreadable_file(hash_path)) {
      refuse(findings, "hash file " + hash_path + ": " + why->text + fix);
      return suffixes;
    }
    // The reader gets a copy of the settings with the path already made absolute, so it opens the
    // same file that was checked above and that the reports name.
    SiteSettings absolute = settings;
    absolute.hash_file = hash_path;
    Status<std::string> read = render::read_hash_suffixes(absolute, "", hash_text, suffixes);
    if (!read) refuse(findings, "hash file " + hash_path + ": " + read.error() + fix);
    return suffixes;
  }

  // False when the pages could not load a bundle under the output name.
  bool output_name_usable(const render::HashSuffixes& hashes) {
    std::optional<std::string> fault = output_name_fault(settings.output_name);
    if (!fault) return true;
    const std::string file = settings.output_name + (hashes.js ? "." + std::string(*hashes.js) : "") + ".js";
    // The address is put together as the pages would do it: the value of the package path variable
    // if it is set, even to nothing, else the site's package directory after a slash.
    std::string url(
        environment_value(places.environment, render::cdn_pkg_path_variable).value_or("/" + settings.site_pkg_dir));
    url += "/" + file;
    const std::string fate = url_fate(url, file);
    refuse(findings, place_of("output-name") + ": output-name \"" + escaped(settings.output_name) + "\" " + *fault +
                         ": the pages would load the bundle from " + escaped(url) + escaped(fate) +
                         (fate.empty() ? "" : ", so nothing would hydrate") +
                         ": set output-name to the bundle's file name alone, without directory or extension "
                         "(web/build names it \"tessel\").");
    return false;
  }

  // The hashes with each one the hash file names stale replaced by the plain
  // name (the file tessel-hash-bundle would copy), after one refusal naming
  // them all: a hashed copy that is missing beside the plain file, or that
  // holds other bytes than a plain file at least as new (tessel-hash-bundle
  // copies keep the plain file's time; a bundle copied in later is newer).
  render::HashSuffixes fresh_hashes(const std::string& root, render::HashSuffixes hashes) {
    const std::string directory = root + "/pkg";
    std::vector<std::string> stale;
    auto look = [&](std::optional<std::string_view>& hash, const char* extension) {
      if (!hash) return;
      const std::string plain = directory + "/" + settings.output_name + extension;
      const std::string hashed = directory + "/" + settings.output_name + "." + std::string(*hash) + extension;
      struct stat plain_status, hashed_status;
      // Without a readable plain file there is nothing to compare with or fall back on. The hash
      // stays, and bundle() then judges the hashed name.
      if (unreadable_file(plain) || ::stat(plain.c_str(), &plain_status) != 0) return;
      if (::stat(hashed.c_str(), &hashed_status) != 0) {
        if (errno != ENOENT) return;  // the bundle check names it
        stale.push_back(base_name(hashed) + ", which is missing");
      } else if (!unreadable_file(hashed) && !same_content(hashed, plain) &&
                 std::pair(plain_status.st_mtim.tv_sec, plain_status.st_mtim.tv_nsec) >=
                     std::pair(hashed_status.st_mtim.tv_sec, hashed_status.st_mtim.tv_nsec)) {
        // Equal times count as stale, since the bytes differ and a true copy would not. Seconds
        // are compared before nanoseconds: with the plain file at 100 s 5 ns, a hashed one at 100
        // s 5 ns is stale, and one at 100 s 6 ns is kept.
        stale.push_back(base_name(hashed) + ", an older copy than " + base_name(plain));
      } else {
        return;
      }
      // Dropping the hash makes bundle() look at the plain file, so the stale copy is not reported
      // a second time.
      hash.reset();
    };
    look(hashes.js, ".js");
    look(hashes.wasm, ".wasm");
    look(hashes.css, ".css");
    if (stale.empty()) return hashes;
    std::string names;
    for (const std::string& name : stale) names += (names.empty() ? "" : "; ") + name;
    refuse(findings, "hash file " + hash_path + ": names " + names +
                         ", so the pages would load another bundle than the one in " + directory +
                         ": run tessel-hash-bundle " + shell_word(directory) + " " + shell_word(hash_path) +
                         (settings.output_name == "tessel" ? "" : " " + shell_word(settings.output_name)) +
                         " to hash that bundle.");
    return hashes;
  }

  void bundle(const std::string& root, const render::HashSuffixes& hashes) {
    const std::string directory = root + "/pkg/";
    // With output-name "tessel" and hash "abc" the script is tessel.abc.js; without a hash it is
    // tessel.js.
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
        line.append(path).append(": ").append(why->text);
        // A permission fault is mended on the file itself; any other fault means the bundle has to
        // be put in place again.
        if (why->os_error == EACCES || why->os_error == EPERM)
          line.append(" for ")
              .append(user_name())
              .append(": make it readable by that user (chmod a+r ")
              .append(path)
              .append(").");
        else
          line.append(fix);
        refuse(findings, std::move(line));
        // The tree walk compares whole path strings, so the path must be spelled as the walk
        // builds it: root, slash, "pkg", slash, name.
        named_files.push_back(path);
        if (path == module_path) module_readable = false;
      }
    }
    // The module's fault is already reported, and its key table cannot be compared without its
    // bytes. A missing script or style sheet does not stop the comparison.
    if (!module_readable) return;

    std::string module;
    if (Status<SmallFileError> read = read_small_file(module_path, max_module_size, module); !read)
      return refuse(findings, "bundle file " + module_path + ": " + read.error().reason + fix);
    std::vector<site::RouteKeys> routes;
    std::string error;
    if (!site::collect_route_keys(routes, error))
      return refuse(findings, "the pages of this tessel cannot be described by a key table: " + error);
    // The table is encoded anew from this program's own routes and looked for in the module's
    // bytes, so a bundle built for other routes shows up before a browser loads it.
    if (!site::module_holds_key_table(module, site::encode_key_table(routes)))
      refuse(findings, "bundle file " + module_path +
                           ": was built for other pages than this tessel renders (its key table differs, so pages "
                           "would fail to hydrate)" +
                           fix);
  }
};

}  // namespace

CheckFindings check_site(const SiteSettings& settings, const CheckPlaces& places) {
  // The two empty braces stand for `findings` and `named_files`; the hash path and text start out
  // empty by themselves.
  Checker check{settings, places, {}, {}};
  check_settings_file(places.settings_text, check.settings_file(), check.findings);
  check_environment(places.environment, settings.env, check.findings);
  std::optional<std::string> root = check.site_root();
  if (root) check.settings_outside(*root);
  render::HashSuffixes hashes = check.hash_suffixes();
  const bool name_usable = check.output_name_usable(hashes);
  // fresh_hashes comes first, so the bundle check sees plain names where a hashed copy is stale.
  if (root && name_usable) check.bundle(*root, check.fresh_hashes(*root, hashes));
  if (root) check_site_tree(*root, user_name(), site_tree_limits, check.named_files, check.findings);
  check_port(settings.site_addr, check.place_of("site-addr"), user_name(), places.environment, check.findings);
  // The list is a member of a local object, which a plain return would copy, hence the explicit
  // move.
  return std::move(check.findings);
}

}  // namespace tessel
