// Where a setting's value comes from, so that a report names the place to
// edit: the environment variable that gives it, else the settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// The name of the environment variable that gives setting `key`, as the
// settings loader takes it (the last of the variables that name the key),
// or nothing when the value is the settings file's or the default.
std::optional<std::string> setting_variable(std::string_view key, char** environ);

// The variable's name when one gives `key`, else `settings_file`.
std::string setting_source(std::string_view key, char** environ, const std::string& settings_file);

// The environment variable that names `key`: "site-root" gives TESSEL_SITE_ROOT.
std::string variable_for_key(std::string_view key);

}  // namespace tessel
