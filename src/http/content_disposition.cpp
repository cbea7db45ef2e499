#include "http/content_disposition.hpp"

namespace tessel {
namespace {

constexpr char hex_upper[] = "0123456789ABCDEF";

void append_percent(std::string& out, unsigned char c) {
  out += '%';
  out += hex_upper[c >> 4];
  out += hex_upper[c & 0xF];
}

// RFC 8187 §3.2.1 attr-char: everything else is percent-encoded.
bool is_attr_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

void append_content_disposition(std::string& out, bool is_inline, std::string_view file_name) {
  out += is_inline ? "inline" : "attachment";
  out += "; filename=\"";
  for (unsigned char c : file_name) {
    if (c >= '\n' && c <= '\r') {
      // Line breaks would end the header line: written as their escapes.
      append_percent(out, c);
    } else {
      // A quoted-string escapes its delimiters with a backslash (RFC 9110 §5.6.4).
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (!is_plain_ascii(file_name)) {
    out += "; filename*=UTF-8''";
    for (unsigned char c : file_name) {
      if (is_attr_char(c))
        out += static_cast<char>(c);
      else
        append_percent(out, c);
    }
  }
}

}  // namespace tessel
