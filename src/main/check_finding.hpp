// One line of tessel-check's report: a refusal (tessel would not start, or
// would serve the site wrongly, until it is fixed) or a warning (something
// tessel ignores or that the check could not look at, printed and let pass).
#pragma once

#include <string>
#include <vector>

namespace tessel {

struct CheckFinding {
  bool refuses = true;
  std::string line;  // names the path or setting, what is wrong and what to do
};

using CheckFindings = std::vector<CheckFinding>;

inline void refuse(CheckFindings& findings, std::string line) { findings.push_back({true, std::move(line)}); }
inline void warn(CheckFindings& findings, std::string line) { findings.push_back({false, std::move(line)}); }

}  // namespace tessel
