/*
 * Checks the path from a file name to how the file is presented: the name gives a media type, and
 * the type decides whether UTF-8 is preferred as its charset and whether the file is shown inline.
 * Each step is a table of literal inputs and expected results, with no state shared between the
 * tests.
 */
#include "http/media_types.hpp"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(MediaTypes, TypeFromFileName) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"tessel.js", "text/javascript"},
      {"tessel.mjs", "application/javascript"},
      {"tessel_bg.wasm", "application/wasm"},
      {"tessel.css", "text/css"},
      {"index.html", "text/html"},
      {"favicon.ico", "image/x-icon"},
      {"logo.png", "image/png"},
      {"logo.svg", "image/svg+xml"},
      {"data.json", "application/json"},
      {"notes.txt", "text/plain"},
      {"table.csv", "text/csv"},
      {"font.woff2", "font/woff2"},
      {"photo.JPG", "image/jpeg"},                // extensions compare case-insensitively
      {"archive.tar.gz", "application/gzip"},     // only the last extension counts
      {"README", "application/octet-stream"},     // no extension
      {"trailing.", "application/octet-stream"},  // empty extension
      {".css", "application/octet-stream"},       // a leading dot starts a name, not an extension
      {"x.nosuchextension", "application/octet-stream"},
      {"x.averyveryveryveryverylongextensionname", "application/octet-stream"},
  };
  // The lookup has to return a string class such as std::string_view, because EXPECT_EQ on two
  // plain char pointers would compare addresses instead of text.
  for (const auto& c : cases) EXPECT_EQ(media_type_for_file(c.name), c.type) << c.name;
}

TEST(MediaTypes, Utf8PreferenceIsExactlyTheSixTypes) {
  // The two script types differ here: tessel.mjs maps to application/javascript, which is in this
  // list, while tessel.js maps to text/javascript, which is expected to be refused below.
  for (const char* type :
       {"application/javascript", "text/html", "text/css", "text/plain", "text/csv", "text/tab-separated-values"})
    EXPECT_TRUE(prefers_utf8_charset(type)) << type;
  // Other text types, the modern script type among them, are sent unchanged.
  for (const char* type : {"text/javascript", "text/markdown", "application/json", "image/svg+xml", "text/xml"})
    EXPECT_FALSE(prefers_utf8_charset(type)) << type;
}

TEST(MediaTypes, InlineOrAttachment) {
  struct Case {
    const char* type;
    bool is_inline;
  } cases[] = {
      {"text/javascript", true},
      {"image/x-icon", true},
      {"audio/ogg", true},
      {"video/mp4", true},
      {"application/javascript", true},
      {"application/json", true},
      {"application/wasm", true},
      {"application/xhtml+xml", true},
      {"application/octet-stream", false},
      {"application/pdf", false},
      {"font/woff2", false},
      {"application/gzip", false},
      {"textual/x", false},  // the top-level type must be exactly "text"
  };
  // The fallback application/octet-stream is on the attachment side, so a name with an unknown
  // extension, such as x.nosuchextension, does not come out as inline.
  for (const auto& c : cases) EXPECT_EQ(is_inline_media_type(c.type), c.is_inline) << c.type;
}

}  // namespace
}  // namespace tessel
