// The environment variables with the settings prefix that name no setting:
// the settings loader ignores them (as it ignores unknown keys), so a
// misspelt one leaves its setting at the file's value or the default.
#pragma once

#include "main/check_finding.hpp"
#include "settings/site_settings.hpp"

namespace tessel {

// One warning for each such variable, naming the nearest setting's variable.
// The prefixed variables that tessel and its tools read for other purposes
// (the development watch, the restart script's) are not settings and pass,
// but the development watch set for a PROD site is a warning of its own.
void check_environment(char** environ, DeployEnv env, CheckFindings& findings);

}  // namespace tessel
