// File-name extension to media type, from a built-in copy of the common
// registry table; and the per-type rules of file answers: which types are
// sent with a UTF-8 charset and which are shown inline.
#pragma once

#include <string_view>

namespace tessel {

inline constexpr std::string_view default_media_type = "application/octet-stream";

// The extension of a file name: the text after its last ".", empty when there
// is none or the only "." starts the name (".profile" has no extension).
std::string_view file_extension(std::string_view file_name);

// The media type for an extension, compared case-insensitively;
// default_media_type when the extension is unknown or empty.
std::string_view media_type_for_extension(std::string_view extension);

inline std::string_view media_type_for_file(std::string_view file_name) {
  return media_type_for_extension(file_extension(file_name));
}

// True for the types sent with "; charset=utf-8" appended.
bool prefers_utf8_charset(std::string_view media_type);

// True when a browser should show the type in place rather than download it.
bool is_inline_media_type(std::string_view media_type);

}  // namespace tessel
