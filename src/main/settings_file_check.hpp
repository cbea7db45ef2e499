// The settings file as tessel-check reads it beside the settings loader:
// keys tessel would ignore, and why the settings header was not found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/check_finding.hpp"

namespace tessel {

// `text` is the settings file that loaded, `file` its path for the lines. A
// key of the settings table that tessel does not know is refused (naming the
// nearest known key); a known key in a table tessel ignores, or before the
// settings header, is a warning: other tables may belong to other programs.
void check_settings_file(std::string_view text, const std::string& file, CheckFindings& findings);

// When the file holds a settings header that the loader missed because a
// byte-order mark or an indent stands before it on its line: the line that
// says so and how to mend it. Nothing otherwise.
std::optional<std::string> unfound_header_line(std::string_view text, const std::string& file);

}  // namespace tessel
