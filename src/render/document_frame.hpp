// The document frame: the head text written
// around the head tags, the package path, the development reload script, and
// the tail text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "settings/site_settings.hpp"
#include "render/hash_suffixes.hpp"
#include "render/head_metadata.hpp"

namespace tessel::render {

// Both at least two bytes long, as environment_texts needs.
inline constexpr std::string_view cdn_pkg_path_variable = "CDN_PKG_PATH";
inline constexpr std::string_view watch_variable = "TESSEL_WATCH";

// What the head text takes from outside the settings: the hash file, read
// for each request, and two environment variables, read once per change of
// the environment.
struct FrameInputs {
  std::optional<std::string_view> cdn_pkg_path;  // present and valid UTF-8
  bool watch = false;                            // the watch variable present and valid UTF-8
  HashSuffixes hashes;
};

// The head tags text: title and head tags, with the css suffix applied to the bundle
// stylesheet's name; the hydration-key counter is left unchanged.
void append_head_tags_text(MarkupWriter& out, const HeadMetadata& metadata, std::string_view output_name,
                           const std::optional<std::string_view>& css_hash);

// The URL prefix of the bundle files: CDN_PKG_PATH verbatim, else "/" + site-pkg-dir.
void append_package_path(MarkupWriter& out, const SiteSettings& settings,
                         const std::optional<std::string_view>& cdn_pkg_path);

// The development reload script, beginning with a line feed and ending with 16 spaces.
void append_reload_script(MarkupWriter& out, const SiteSettings& settings);

// The head text, from given inputs.
void append_head_text(MarkupWriter& out, const SiteSettings& settings, const HeadMetadata& metadata,
                      const FrameInputs& inputs);

// The head text in its two parts: up to the end of the head tags, which
// change with the page, and the rest, which depends on the settings and the
// inputs alone (a render state keeps it, HeadTailCache).
void append_head_text_through_tags(MarkupWriter& out, const SiteSettings& settings, const HeadMetadata& metadata,
                                   const FrameInputs& inputs);
void append_head_text_after_tags(MarkupWriter& out, const SiteSettings& settings, const FrameInputs& inputs);

// Reads the environment and the hash file (beside `executable_dir`), then
// appends the head text to `head_text`; the tail text is page_tail_text. On an
// unreadable hash file fails with its message and leaves `head_text` untouched.
Status<std::string> build_document_frame(const SiteSettings& settings, const HeadMetadata& metadata,
                                         std::string& head_text,
                                         std::string_view executable_dir = executable_directory());

// The same head text as two views into the current render state's frame
// buffers, valid until its next render: through the head tags, then the rest.
Status<std::string> build_document_frame(const SiteSettings& settings, const HeadMetadata& metadata,
                                         std::string_view& through_tags, std::string_view& after_tags,
                                         std::string_view executable_dir = executable_directory());

}  // namespace tessel::render
