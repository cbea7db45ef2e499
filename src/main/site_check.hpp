// What tessel-check looks at once the settings have loaded: the settings
// file's keys, the environment, the site root and every file below it, the
// output name, the hash file, the bundle and the port, each as tessel would
// meet it when serving. Every finding is one line that names the path or
// setting and says what to do.
#pragma once

#include <string>

#include "main/check_finding.hpp"
#include "settings/site_settings.hpp"

namespace tessel {

struct CheckPlaces {
  std::string working_directory;     // absolute; relative settings paths start here
  std::string settings_path;         // the settings file as read (relative to the working directory)
  std::string settings_text;         // its text
  std::string executable_directory;  // where the hash file is looked for (empty: the working directory)
  char** environment = nullptr;      // the environment the settings were loaded from
};

// Every finding, in the order above; no refusal when tessel would start and serve.
CheckFindings check_site(const SiteSettings& settings, const CheckPlaces& places);

}  // namespace tessel
