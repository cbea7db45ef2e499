/*
 * Finds the hash file, by default beside the running executable, and turns its lines into the
 * hashes that go into bundle file names. read_hash_suffixes builds the path, reads the file into
 * the caller's buffer and checks it before parse_hash_file splits it. The resulting hashes are
 * views into that buffer, so it must outlive them unchanged.
 */
#include "render/hash_suffixes.hpp"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "base/small_file.hpp"
#include "base/utf8.hpp"

namespace tessel::render {

void append_suffix(MarkupWriter& out, const std::optional<std::string_view>& hash) {
  if (!hash) return;
  out.put('.');
  out.put(*hash);
}

HashSuffixes parse_hash_file(std::string_view text) {
  HashSuffixes suffixes;
  while (!text.empty()) {
    std::size_t line_end = text.find('\n');
    std::string_view line = text.substr(0, line_end);
    text = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 1);
    if (line_end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = trim_whitespace(line);
    // Only the first colon separates: "js: abc1" gives kind "js" and hash "abc1", and a further
    // colon would stay in the hash.
    std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view kind = trim_whitespace(line.substr(0, colon));
    std::string_view hash = trim_whitespace(line.substr(colon + 1));
    // Other kinds are allowed in the file but have no use here.
    if (kind == "js") {
      suffixes.js = hash;
    } else if (kind == "wasm") {
      suffixes.wasm = hash;
    } else if (kind == "css") {
      suffixes.css = hash;
    }
  }
  return suffixes;
}

std::string_view executable_directory() {
  static const std::string directory = [] {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    // readlink cuts a long path silently and adds no terminating zero, so a completely filled
    // buffer counts as a failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return std::string();
    std::string_view executable(path, static_cast<std::size_t>(length));
    std::size_t slash = executable.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    // "/opt/site/server" gives "/opt/site". For "/server" the slash itself is kept, because an
    // empty result means that no directory was found.
    return std::string(executable.substr(0, slash == 0 ? 1 : slash));
  }();
  return directory;
}

std::string hash_file_path(std::string_view directory, std::string_view hash_file) {
  if (directory.empty() || hash_file.starts_with('/')) return std::string(hash_file);
  std::string path(directory);
  if (!path.ends_with('/')) path.push_back('/');
  path.append(hash_file);
  return path;
}

Status<std::string> read_hash_suffixes(const SiteSettings& settings, std::string_view directory, std::string& file_text,
                                       HashSuffixes& suffixes) {
  // Reset before anything can return, so that no old views into the buffer that is about to be
  // overwritten are left.
  suffixes = {};
  if (!settings.hash_files) return {};
  std::string path = hash_file_path(directory, settings.hash_file);
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return {};  // nothing there: no suffixes

  // Read on a worker thread for every page: whatever stands at the path must
  // neither block the worker (a FIFO) nor fill its memory (/dev/zero).
  Status<SmallFileError> read = read_small_file(path, max_hash_file_size, file_text);
  if (!read) return failure("failed to read hash file: " + read.error().reason);
  if (!is_valid_utf8(file_text)) {
    return failure(std::string("failed to read hash file: stream did not contain valid UTF-8"));
  }
  suffixes = parse_hash_file(file_text);
  return {};
}

}  // namespace tessel::render
