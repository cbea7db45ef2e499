/*
 * Checks the text of the settings file for keys that have no effect and for a header that is
 * present but not recognised. check_settings_file parses the text twice, first for the keys that
 * count and then for known keys in places that do not, and the second pass consults the first to
 * choose its advice. unfound_header_line searches the raw text instead, since it serves the case
 * where no header was found.
 */
#include "main/settings_file_check.hpp"

#include <algorithm>
#include <iterator>

#include "main/nearest_word.hpp"
#include "settings/site_settings.hpp"

namespace tessel {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

}  // namespace

void check_settings_file(std::string_view text, const std::string& file, CheckFindings& findings) {
  Result<std::vector<std::string>, SettingsError> keys = settings_file_keys(text);
  // A text that does not parse gives this one refusal and ends the check, as there are no keys to
  // judge.
  if (!keys) return refuse(findings, file + ": " + keys.error().report());
  auto known = [](std::string_view key) {
    return std::find(std::begin(known_settings_keys), std::end(known_settings_keys), key) !=
           std::end(known_settings_keys);
  };
  for (const std::string& key : keys.value()) {
    if (known(key)) continue;
    std::string line = file;
    line.append(": `").append(key).append("` is no setting of tessel, which ignores it: did you mean `");
    line.append(nearest_word(key, known_settings_keys)).append("`? Rename or remove it.");
    refuse(findings, std::move(line));
  }

  Result<IgnoredKeys, SettingsError> ignored = settings_file_ignored_keys(text);
  if (!ignored) return;  // reported above
  const std::string header(ignored.value().settings_header);
  for (const IgnoredKey& key : ignored.value().keys) {
    // A key that also stands in the settings table must be removed, not moved, since moving it
    // would define it twice there.
    const bool set_as_well = std::find(keys.value().begin(), keys.value().end(), key.key) != keys.value().end();
    std::string line = file + ": `" + key.key + "` ";
    line += key.table.empty() ? "stands before " + header + ", where tessel ignores it"
                              : "stands under " + key.table + ", a table tessel ignores";
    line += set_as_well ? ": remove it (the one under " + header + " counts)." : ": move it under " + header + ".";
    warn(findings, std::move(line));
  }
}

std::optional<std::string> unfound_header_line(std::string_view text, const std::string& file) {
  // The primary header is tried first, so when both are misplaced only that one is reported.
  for (std::string_view header : {primary_header, secondary_header}) {
    std::string line = file + ": ";
    if (text.starts_with(byte_order_mark) && text.substr(byte_order_mark.size()).starts_with(header)) {
      line.append("begins with a UTF-8 byte-order mark, so ").append(header);
      line.append(" on its first line does not stand at the start of the line: save the file without the mark ");
      line.append("(sed -i '1s/^\\xEF\\xBB\\xBF//' ").append(file).append(").");
      return line;
    }
    for (std::size_t at = text.find(header); at != std::string_view::npos; at = text.find(header, at + 1)) {
      const std::size_t line_start = text.rfind('\n', at) == std::string_view::npos ? 0 : text.rfind('\n', at) + 1;
      std::string_view before = text.substr(line_start, at - line_start);
      // An empty prefix means the header already stands at the start of its line, and a prefix
      // with other characters means it is part of other text, such as a comment. Only spaces and
      // tabs make it an indented header.
      if (before.empty() || before.find_first_not_of(" \t") != std::string_view::npos) continue;
      const auto number = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
      line.append(header).append(" is indented on line ").append(std::to_string(number));
      line.append(", and tessel finds it only at the start of a line: take out the spaces before it.");
      return line;
    }
  }
  return std::nullopt;
}

}  // namespace tessel
