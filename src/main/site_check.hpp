// What tessel-check looks at once the settings have loaded: the keys of the
// settings file, the site root, the hash file and the bundle, each as tessel
// would meet it when serving. Every refusal is one line that names the path
// and says what to do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/site_settings.hpp"

namespace tessel {

struct CheckPlaces {
  std::string working_directory;     // absolute; relative settings paths start here
  std::string settings_path;         // the settings file as read (relative to the working directory)
  std::string settings_text;         // its text
  std::string executable_directory;  // where the hash file is looked for (empty: the working directory)
};

// The nearest of `known` to `word` by edit distance; the first on a tie.
std::string_view nearest_key(std::string_view word, const std::string_view* known, std::size_t count);

// Every refusal, in the order above; none when tessel would start and serve.
std::vector<std::string> check_site(const SiteSettings& settings, const CheckPlaces& places);

}  // namespace tessel
