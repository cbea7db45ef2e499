// tessel-check: run where tessel runs (the working directory holding
// tessel.toml, the same environment), it loads the settings with tessel's own
// code and checks the site as tessel would serve it. Exit status 0 when tessel
// would start and serve, 1 with one line per refusal, 101 for a settings
// error (tessel's own report), 2 when given arguments.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "base/exception_error.hpp"
#include "base/small_file.hpp"
#include "main/error_report.hpp"
#include "main/site_check.hpp"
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
  if (!loaded) {
    write_line(stderr, loaded.error().report());
    return 101;
  }
  tessel::CheckPlaces places;
  char directory[PATH_MAX];
  if (!::getcwd(directory, sizeof directory)) {
    write_line(stderr, tessel::startup_error_line({errno, "getcwd"}));
    return 1;
  }
  places.working_directory = directory;
  places.settings_path = path;
  places.executable_directory = std::string(tessel::render::executable_directory());
  if (tessel::Status<tessel::SmallFileError> read =
          tessel::read_small_file(path, tessel::max_settings_file_size, places.settings_text);
      !read) {
    write_line(stderr, "tessel-check: " + path + ": " + read.error().reason);
    return 1;
  }
  const tessel::SiteSettings& settings = loaded.value();
  std::vector<std::string> refusals = tessel::check_site(settings, places);
  for (const std::string& refusal : refusals) write_line(stderr, "tessel-check: " + refusal);
  if (!refusals.empty()) return 1;
  write_line(stdout, "tessel-check: " + places.working_directory + "/" + path +
                         ": tessel would serve its site (site-root \"" + settings.site_root + "\") with the bundle \"" +
                         settings.output_name + "\", which matches this tessel");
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
