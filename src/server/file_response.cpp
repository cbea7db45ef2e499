#include "server/file_response.hpp"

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

void append_decimal(std::string& out, uint64_t v) {
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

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

// RFC 9110 §14.4: "bytes first-last/size", or "bytes */size" when unsatisfiable.
void append_content_range(std::string& out, const ByteRange* range, uint64_t size) {
  out += "Content-Range: bytes ";
  if (range) {
    append_decimal(out, range->first);
    out += '-';
    append_decimal(out, range->last);
  } else {
    out += '*';
  }
  out += '/';
  append_decimal(out, size);
  out += "\r\n";
}

StaticResponse empty_response(uint16_t status, std::string headers) {
  StaticResponse response;
  response.status = status;
  response.headers = std::move(headers);
  return response;
}

}  // namespace

StaticResponse text_response(uint16_t status, std::string body) {
  StaticResponse response;
  response.status = status;
  constexpr std::string_view name = "Content-Type: ", end = "\r\n";
  response.headers.reserve(name.size() + plain_text_type.size() + end.size());
  response.headers = name;
  response.headers += plain_text_type;
  response.headers += end;
  response.body = std::move(body);
  return response;
}

StaticResponse not_found_response() { return StaticResponse{}; }

FileHeaders file_headers(const struct stat& info, std::string_view file_name) {
  const uint64_t size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  const std::string_view media_type = media_type_for_file(file_name);
  FileHeaders out;
  // A file dated before 1970 gets no validators: its time fits neither the
  // tag's unsigned numbers nor a meaningful Last-Modified.
  if (info.st_mtim.tv_sec >= 0) {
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
  headers.reserve(fixed_header_room + per_name_byte_room * file_name.size());
  append_content_type(headers, media_type);
  append_disposition(headers, media_type, file_name);
  if (out.tag) append_validators(headers, *out.tag, out.modified);
  headers += "Accept-Ranges: bytes\r\n";
  return out;
}

StaticResponse file_response(const Request& request, SharedFd file, const struct stat& info,
                             const FileHeaders& prebuilt) {
  const uint64_t size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  Validators validators;
  if (prebuilt.tag) validators = {prebuilt.tag->text(), prebuilt.modified};
  // Room for what a range adds (Content-Range, Content-Encoding), so the copy
  // is the only allocation.
  constexpr std::size_t range_header_room = 128;
  std::string headers;
  headers.reserve(prebuilt.lines.size() + range_header_room);
  headers = prebuilt.lines;

  uint16_t status = 200;
  uint64_t offset = 0, length = size;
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
        return empty_response(400, std::move(headers));
      case RangeOutcome::Unsatisfiable:
        append_content_range(headers, nullptr, size);
        return empty_response(416, std::move(headers));
      case RangeOutcome::Satisfiable:
        append_content_range(headers, &range, size);
        // The range applies to the file's bytes as stored, never to a coding of them.
        if (request.has("Accept-Encoding")) headers += "Content-Encoding: identity\r\n";
        status = 206;
        offset = range.first;
        length = range.last - range.first + 1;
        break;
    }
  }

  const ConditionalHeaders conditions{header_value(request, "If-Match"), header_value(request, "If-Unmodified-Since"),
                                      header_value(request, "If-None-Match"),
                                      header_value(request, "If-Modified-Since")};
  switch (evaluate_preconditions(conditions, validators)) {
    case PreconditionOutcome::PreconditionFailed:
      return empty_response(412, std::move(headers));
    case PreconditionOutcome::NotModified: {
      StaticResponse response = empty_response(304, std::move(headers));
      response.content_length = false;
      return response;
    }
    case PreconditionOutcome::Proceed:
      break;
  }

  StaticResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.file = std::move(file);
  response.offset = offset;
  response.length = length;
  return response;
}

}  // namespace tessel
