/*
 * Writes a hydration key as four decimal numbers joined by dashes, the node number last.
 */
#include "render/hydration_key.hpp"

namespace tessel::render {

char* write_any_hydration_key(char* to, const HydrationKey& key) {
  // Nodes from 100 up come here even when the other numbers are 0: node 123 gives "0-0-0-123".
  if (key.outlet == 0 && key.fragment == 0 && key.error_boundary == 0) {
    to = MarkupWriter::copy(to, "0-0-0-");
  } else {
    to = MarkupWriter::copy_number(to, key.outlet);
    *to++ = '-';
    to = MarkupWriter::copy_number(to, key.fragment);
    *to++ = '-';
    to = MarkupWriter::copy_number(to, key.error_boundary);
    *to++ = '-';
  }
  return MarkupWriter::copy_number(to, key.node);
}

void append_hydration_key(MarkupWriter& out, const HydrationKey& key) {
  // Reserves the longest case, 83 bytes; commit then counts only those written.
  out.commit(write_hydration_key(out.reserve(max_hydration_key_size), key));
}

std::string to_string(const HydrationKey& key) {
  std::string text;
  write_to_string(text, [&](MarkupWriter& writer) { append_hydration_key(writer, key); });
  return text;
}

}  // namespace tessel::render
