// The answer of the static-file and favicon services, before it is written:
// status, header lines, and either a small text body or an open file whose
// byte range the connection streams in chunks. An answer for a file shares
// the file's header lines with the open-file cache and holds what it adds
// to them in place, so that it allocates nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/shared_fd.hpp"
#include "http/entity_tag.hpp"

namespace tessel {

// What every answer for one version of a file carries: its header lines of
// type, disposition, validators and ranges, and the validators themselves.
// Built once for a file kept open, and used while it is unchanged.
struct FileHeaders {
  std::string lines;
  std::optional<EntityTag> tag;  // none for a file dated before 1970
  std::time_t modified = 0;
};

// The few header lines an answer adds to its file's (a range's Content-Range
// and Content-Encoding, a text answer's Content-Type), kept in place. Room
// for the longest of them: file_response.cpp checks that each fits.
class AddedLines {
 public:
  static constexpr std::size_t capacity = 128;

  // False, with nothing added, when `text` does not fit.
  bool append(std::string_view text) {
    if (text.size() > capacity - size_) return false;
    std::memcpy(text_ + size_, text.data(), text.size());
    size_ += text.size();
    return true;
  }
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[capacity];
  std::size_t size_ = 0;
};

struct StaticResponse {
  uint16_t status = 404;
  // The header lines, each "Name: value\r\n": the file's own, then `added`.
  // Date and Content-Length are added when the answer is written.
  std::shared_ptr<const FileHeaders> file_headers;
  AddedLines added;
  std::string body;  // the body when `file` is not set
  SharedFd file;     // when set, the body is [offset, offset + length) of it
  uint64_t offset = 0;
  uint64_t length = 0;
  // The body's first and last byte were found in the page cache lately (see
  // OpenFile::in_page_cache); false when not known.
  bool in_page_cache = false;
  bool content_length = true;  // false for 304: no Content-Length is written

  uint64_t body_length() const { return file ? length : body.size(); }
  std::string_view file_lines() const { return file_headers ? std::string_view(file_headers->lines) : ""; }
  // Every header line, in one text.
  std::string headers() const { return std::string(file_lines()) + std::string(added.view()); }
};

}  // namespace tessel
