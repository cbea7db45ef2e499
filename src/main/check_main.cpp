// tessel-check: run where tessel runs (the working directory holding
// tessel.toml, the same user and environment), it loads the settings with
// tessel's own code and checks the site as tessel would serve it. Exit status
// 0 when tessel would start and serve (warnings, if any, on standard error,
// and one line naming this build on standard output), 1 with one line per
// refusal, 101 for a settings error (tessel's own report, and a line on how
// to mend it when the check can tell), 2 when given arguments.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/exception_error.hpp"
#include "base/small_file.hpp"
#include "main/build_version.hpp"
#include "main/error_report.hpp"
#include "main/settings_file_check.hpp"
#include "main/site_check.hpp"
#include "render/document_frame.hpp"
#include "render/hash_suffixes.hpp"
#include "settings/site_settings.hpp"

extern char** environ;

namespace {

void write_line(FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int check() {
  const std::string path(tessel::settings_file_name);
  tessel::SettingsResult loaded = tessel::load_settings(path, environ);
  char directory[PATH_MAX];
  const bool named = ::getcwd(directory, sizeof directory) != nullptr;
  const int getcwd_error = errno;
  if (!loaded) {
    write_line(stderr, loaded.error().report());
    std::string text;
    if (loaded.error().kind == tessel::SettingsErrorKind::ConfigSectionNotFound &&
        tessel::read_small_file(path, tessel::max_settings_file_size, text))
      if (auto hint = tessel::unfound_header_line(text, named ? std::string(directory) + "/" + path : path))
        write_line(stderr, "tessel-check: " + *hint);
    return 101;
  }
  if (!named) {
    write_line(stderr, tessel::startup_error_line({getcwd_error, "getcwd"}));
    return 1;
  }
  tessel::CheckPlaces places;
  places.working_directory = directory;
  places.settings_path = path;
  places.executable_directory = std::string(tessel::render::executable_directory());
  // The checks read the environment as it was given. The pages rendered for
  // the key table are rendered without the development reload script, whose
  // text would read as keys and which carries none of the pages'.
  std::vector<std::string> given;
  for (char** entry = environ; entry && *entry; ++entry) given.emplace_back(*entry);
  std::vector<char*> given_entries;
  given_entries.reserve(given.size() + 1);
  for (std::string& entry : given) given_entries.push_back(entry.data());
  given_entries.push_back(nullptr);
  places.environment = given_entries.data();
  if (::unsetenv(std::string(tessel::render::watch_variable).c_str()) != 0) {
    write_line(stderr, tessel::startup_error_line({errno, "unsetenv"}));
    return 1;
  }
  tessel::environment_changed();
  if (tessel::Status<tessel::SmallFileError> read =
          tessel::read_small_file(path, tessel::max_settings_file_size, places.settings_text);
      !read) {
    write_line(stderr, "tessel-check: " + path + ": " + read.error().reason);
    return 1;
  }
  const std::string file = places.working_directory + "/" + path;
  const tessel::SiteSettings& settings = loaded.value();
  const tessel::CheckFindings findings = tessel::check_site(settings, places);
  std::size_t refusals = 0, warnings = 0;
  for (const tessel::CheckFinding& finding : findings) {
    write_line(stderr, (finding.refuses ? "tessel-check: " : "tessel-check: warning: ") + finding.line);
    (finding.refuses ? refusals : warnings) += 1;
  }
  if (refusals) return 1;
  std::string line = "tessel-check: " + file + ": tessel " + std::string(tessel::build_package_version) + " (commit " +
                     std::string(tessel::build_commit) + ") would serve its site (site-root \"" + settings.site_root +
                     "\") with the bundle \"" + settings.output_name + "\", which matches it";
  if (warnings) line += "; " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings") + " above";
  write_line(stdout, line);
  return 0;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    write_line(stderr, "tessel-check takes no arguments: run it in the directory of tessel.toml, "
                       "with the environment tessel gets");
    return 2;
  }
  try {
    return check();
  } catch (...) {
    int error = tessel::current_exception_os_error();
    write_line(stderr, tessel::startup_error_line({error, error ? "" : "the check failed"}));
  }
  return 1;
}
