/*
 * Decodes in a single left-to-right pass, so a decoded percent sign never starts another escape:
 * "%2541" gives "%41", not "A".
 */
#include "http/percent_decode.hpp"

namespace tessel {

void append_percent_decoded(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 && hex_digit_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
}

}  // namespace tessel
