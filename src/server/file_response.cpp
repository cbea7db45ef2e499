/*
 * Builds answers as plain values: a status, header lines shared between the answers for one file,
 * and a few lines added for a single answer. file_headers() makes the shared part from the file's
 * status and name, and file_response() combines it with the request. There the range is settled
 * first, so a 400 or 416 returns before the preconditions are looked at. A 412 or 304 then returns
 * without the file, and what remains is a 200 or 206 with the bytes to stream.
 */
#include "server/file_response.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "http/byte_range.hpp"
#include "http/content_disposition.hpp"
#include "http/entity_tag.hpp"
#include "http/http_date.hpp"
#include "http/media_types.hpp"
#include "http/preconditions.hpp"

namespace tessel {
namespace {

constexpr std::size_t decimal_room = 20;  // the digits of any 64-bit number

// Needs decimal_room writable bytes at `to`, writes no terminator and returns the position after
// the last digit, so that calls chain.
char* put_decimal(char* to, uint64_t v) { return std::to_chars(to, to + decimal_room, v).ptr; }

// Nothing for a missing header, as distinct from one with an empty value; the view borrows from
// the request.
std::optional<std::string_view> header_value(const Request& request, std::string_view name) {
  const HeaderField* field = request.find(name);
  if (!field) return std::nullopt;
  return field->value;
}

// Media type, with the charset for the text types that need it.
void append_content_type(std::string& out, std::string_view media_type) {
  out += "Content-Type: ";
  out += media_type;
  if (prefers_utf8_charset(media_type)) out += "; charset=utf-8";
  out += "\r\n";
}

void append_disposition(std::string& out, std::string_view media_type, std::string_view file_name) {
  out += "Content-Disposition: ";
  append_content_disposition(out, is_inline_media_type(media_type), file_name);
  out += "\r\n";
}

void append_validators(std::string& out, const EntityTag& tag, std::time_t modified) {
  out += "ETag: ";
  out += tag.text();
  out += "\r\nLast-Modified: ";
  char date[http_date_length];
  format_http_date(modified, date);
  out.append(date, http_date_length);
  out += "\r\n";
}

constexpr std::string_view content_range_name = "Content-Range: bytes ";
constexpr std::string_view identity_coding_line = "Content-Encoding: identity\r\n";
constexpr std::string_view plain_text_line = "Content-Type: text/plain; charset=utf-8\r\n";
// A range adds at most its Content-Range line and the Content-Encoding one.
static_assert(content_range_name.size() + 3 * decimal_room + 4 + identity_coding_line.size() <= AddedLines::capacity);
// The 14 skips "Content-Type: ", so the build fails when this line and plain_text_type in the
// header drift apart.
static_assert(plain_text_line.size() <= AddedLines::capacity &&
              plain_text_line.substr(14, plain_text_type.size()) == plain_text_type);

// RFC 9110 §14.4: "bytes first-last/size", or "bytes */size" when unsatisfiable.
void add_content_range(AddedLines& out, const ByteRange* range, uint64_t size) {
  // Widest case: 21 bytes of name, three numbers of 20 digits, and 4 for the dash, slash, CR and
  // LF, 85 in all. The size starts at byte 63 at the latest, so put_decimal() has its 20 bytes
  // there too.
  char line[content_range_name.size() + 3 * decimal_room + 4];
  char* to = std::copy(content_range_name.begin(), content_range_name.end(), line);
  if (range) {
    to = put_decimal(to, range->first);
    *to++ = '-';
    to = put_decimal(to, range->last);
  } else {
    *to++ = '*';
  }
  *to++ = '/';
  to = put_decimal(to, size);
  *to++ = '\r';
  *to++ = '\n';
  out.append({line, static_cast<std::size_t>(to - line)});
}

// Leaves the body and the file at their defaults, so the answer keeps no hold on the opened file.
StaticResponse empty_response(uint16_t status, std::shared_ptr<const FileHeaders> headers, const AddedLines& added) {
  StaticResponse response;
  response.status = status;
  response.file_headers = std::move(headers);
  response.added = added;
  return response;
}

}  // namespace

StaticResponse text_response(uint16_t status, std::string body) {
  StaticResponse response;
  response.status = status;
  response.added.append(plain_text_line);
  response.body = std::move(body);
  return response;
}

// Rests on the member defaults of StaticResponse: changing those changes this answer.
StaticResponse not_found_response() { return StaticResponse{}; }

FileHeaders file_headers(const struct stat& info, std::string_view file_name) {
  // A negative size counts as 0, since the cast would turn it into a huge one.
  const uint64_t size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  const std::string_view media_type = media_type_for_file(file_name);
  FileHeaders out;
  // A file dated before 1970 gets no validators: its time fits neither the
  // tag's unsigned numbers nor a meaningful Last-Modified.
  if (info.st_mtim.tv_sec >= 0) {
    // With the inode and the nanoseconds in it, the tag can change where Last-Modified, in whole
    // seconds, stays the same.
    out.tag.emplace(static_cast<uint64_t>(info.st_ino), size, static_cast<uint64_t>(info.st_mtim.tv_sec),
                    static_cast<uint64_t>(info.st_mtim.tv_nsec));
    out.modified = info.st_mtim.tv_sec;
  }
  // Every header below fits: the fixed parts in fixed_header_room, and the two
  // file-name forms at their widest (a byte percent-encoded as three, or
  // escaped) in per_name_byte_room bytes for each byte of the name.
  constexpr std::size_t fixed_header_room = 384;
  constexpr std::size_t per_name_byte_room = 4;
  std::string& headers = out.lines;
  // Reserves once for the whole block: a 10-byte name gets 384 + 4 * 10 = 424 bytes.
  headers.reserve(fixed_header_room + per_name_byte_room * file_name.size());
  append_content_type(headers, media_type);
  append_disposition(headers, media_type, file_name);
  if (out.tag) append_validators(headers, *out.tag, out.modified);
  headers += "Accept-Ranges: bytes\r\n";
  return out;
}

StaticResponse file_response(const Request& request, SharedFd file, const struct stat& info,
                             std::shared_ptr<const FileHeaders> prebuilt) {
  const uint64_t size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  Validators validators;
  // `prebuilt` must not be null. Without a tag the validators stay empty, the modification time
  // included.
  if (prebuilt->tag) validators = {prebuilt->tag->text(), prebuilt->modified};
  AddedLines added;

  uint16_t status = 200;
  uint64_t offset = 0, length = size;
  // Reset below when If-Range does not match, which makes the answer the whole file with 200; an
  // If-Range without a Range has no effect.
  auto range_header = header_value(request, "Range");
  // A range of another version of the file would be spliced onto the client's copy.
  if (const auto if_range = header_value(request, "If-Range");
      range_header && if_range && !if_range_matches(*if_range, validators))
    range_header.reset();
  if (range_header) {
    const ByteRange range = parse_byte_range(*range_header, size);
    switch (range.outcome) {
      case RangeOutcome::Ignore:
        break;
      case RangeOutcome::NotVisible:
        return empty_response(400, std::move(prebuilt), added);
      case RangeOutcome::Unsatisfiable:
        add_content_range(added, nullptr, size);
        return empty_response(416, std::move(prebuilt), added);
      case RangeOutcome::Satisfiable:
        add_content_range(added, &range, size);
        // The range applies to the file's bytes as stored, never to a coding of them.
        if (request.has("Accept-Encoding")) added.append(identity_coding_line);
        status = 206;
        offset = range.first;
        // Both ends are inclusive: bytes 0-99 give 99 - 0 + 1 = 100.
        length = range.last - range.first + 1;
        break;
    }
  }

  const ConditionalHeaders conditions{header_value(request, "If-Match"), header_value(request, "If-Unmodified-Since"),
                                      header_value(request, "If-None-Match"),
                                      header_value(request, "If-Modified-Since")};
  switch (evaluate_preconditions(conditions, validators)) {
    case PreconditionOutcome::PreconditionFailed:
      return empty_response(412, std::move(prebuilt), added);
    case PreconditionOutcome::NotModified: {
      StaticResponse response = empty_response(304, std::move(prebuilt), added);
      // A 304 has no body, and a Content-Length of 0 on it would describe the file itself as
      // empty.
      response.content_length = false;
      return response;
    }
    case PreconditionOutcome::Proceed:
      break;
  }

  StaticResponse response;
  response.status = status;
  response.file_headers = std::move(prebuilt);
  response.added = added;
  response.file = std::move(file);
  response.offset = offset;
  response.length = length;
  return response;
}

}  // namespace tessel
