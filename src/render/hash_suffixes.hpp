// Hash suffixes of the bundle files: read from the
// hash file beside the running executable, anew for every page request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "settings/site_settings.hpp"
#include "render/markup_writer.hpp"

namespace tessel::render {

// Each suffix is "." followed by the hash when the kind has a line, else empty.
struct HashSuffixes {
  std::optional<std::string_view> js;  // the hash, a view into the file text
  std::optional<std::string_view> wasm;
  std::optional<std::string_view> css;
};

void append_suffix(MarkupWriter& out, const std::optional<std::string_view>& hash);

// Lines "kind: hash"; a later line for a kind replaces an earlier one. The
// views point into `text`.
HashSuffixes parse_hash_file(std::string_view text);

// The directory holding the running executable (from /proc/self/exe), or
// empty when it cannot be determined. Found once per process.
std::string_view executable_directory();

// The directory joined with the hash-file setting; an absolute setting
// replaces the directory, an empty directory leaves the setting alone.
std::string hash_file_path(std::string_view directory, std::string_view hash_file);

// A hash file is three short lines; anything past this is not one.
inline constexpr std::size_t max_hash_file_size = 64 * 1024;

// With hash-files false, or nothing at the path: no suffixes. A file that
// exists but cannot be read as UTF-8 text (not a regular file, larger than
// max_hash_file_size, not UTF-8): the error "failed to read hash file: " and
// the reason. `file_text` receives the file (a per-thread buffer the suffixes
// point into).
Status<std::string> read_hash_suffixes(const SiteSettings& settings, std::string_view directory, std::string& file_text,
                                       HashSuffixes& suffixes);

}  // namespace tessel::render
