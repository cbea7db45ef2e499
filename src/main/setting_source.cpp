/*
 * Traces a setting back to the environment variable that gave it, using the loader's own
 * environment_key so both agree on which names count, and falls back on the settings file.
 */
#include "main/setting_source.hpp"

#include "base/utf8.hpp"
#include "settings/site_settings.hpp"

namespace tessel {

std::optional<std::string> setting_variable(std::string_view key, char** environ) {
  std::optional<std::string> found;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view assignment(*entry);
    std::size_t eq = assignment.find('=');
    // The loader skips what it cannot take in; so does this.
    if (eq == std::string_view::npos || !is_valid_utf8(assignment)) continue;
    std::string_view name = assignment.substr(0, eq);
    // A later match overwrites an earlier one, so the scan must run to the end.
    if (environment_key(name) == key) found = std::string(name);
  }
  return found;
}

std::string setting_source(std::string_view key, char** environ, const std::string& settings_file) {
  return setting_variable(key, environ).value_or(settings_file);
}

std::string variable_for_key(std::string_view key) {
  std::string name(settings_prefix);
  name += '_';
  // Only ASCII letters change case, whatever the locale.
  for (char c : key) name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name;
}

}  // namespace tessel
