/*
 * Walks the environment block entry by entry and appends warnings to the caller's findings;
 * nothing here adds a refusal. Each name is turned into a settings key and passes when it has
 * none, when the key is known, or when the exact name is in the list of other variables. What
 * remains is reported with the nearest known key, turned back into a variable name.
 */
#include "main/environment_check.hpp"

#include <algorithm>
#include <iterator>

#include "main/nearest_word.hpp"
#include "main/setting_source.hpp"
#include "render/document_frame.hpp"
#include "settings/site_settings.hpp"

namespace tessel {

namespace {

// Read by tessel's own programs, under their exact names, and no settings.
constexpr std::string_view other_variables[] = {
    render::watch_variable,   // tessel: the development reload script
    "TESSEL_ANSWER_SECONDS",  // tessel-rolling-restart
    "TESSEL_SETTLE_SECONDS",  // tessel-rolling-restart
    "TESSEL_INSTANCE_CHECK",  // tessel-rolling-restart: the check command
    "TESSEL_HTTPS_SNIPPET",   // tessel-tls-hook: the file it writes
    "TESSEL_KEY_TABLE",       // web/build
};

}  // namespace

void check_environment(char** environ, DeployEnv env, CheckFindings& findings) {
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view assignment(*entry);
    // An entry without "=" counts as a name in full, because find then gives npos.
    std::string_view name = assignment.substr(0, assignment.find('='));
    // There is no continue here: the name goes on to the tests below, where the list of other
    // variables lets it pass, so it gets this one warning and no "did you mean".
    if (name == render::watch_variable && env == DeployEnv::PROD)
      warn(findings, "the environment variable " + std::string(name) +
                         " is set and env is PROD: every page would carry the development reload script, which "
                         "tries a WebSocket on each visit: unset it outside development.");
    std::optional<std::string> key = environment_key(name);
    if (!key || std::find(std::begin(known_settings_keys), std::end(known_settings_keys), *key) !=
                    std::end(known_settings_keys))
      continue;
    if (std::find(std::begin(other_variables), std::end(other_variables), name) != std::end(other_variables)) continue;
    const std::string nearest = variable_for_key(nearest_word(*key, known_settings_keys));
    warn(findings, "the environment variable " + std::string(name) +
                       " names no setting, and tessel ignores it: did you mean " + nearest +
                       "? Rename or remove it where it is set (the unit's Environment= or the shell).");
  }
}

}  // namespace tessel
