// What the watcher needs to know: its command line and the parts of the
// site's settings file that say where the site lives and where pages connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessel::dev {

struct DevSettings {
  std::string root = ".";  // the project tree: src/, web/, tessel.toml
  std::string build_dir;   // default: <root>/build-dev
  unsigned jobs = 4;
  bool server_only = false;  // page changes in src/ do not rebuild the bundle
  // From tessel.toml's [site] table, with the server's defaults.
  std::string site_root = ".";  // relative to root unless absolute
  std::string site_pkg_dir = "pkg";
  std::string output_name = "tessel";  // the bundle files' name
  std::string site_host = "127.0.0.1";
  uint16_t site_port = 3000;
  uint16_t reload_port = 3001;

  std::string site_root_path() const { return site_root.starts_with('/') ? site_root : root + "/" + site_root; }
  std::string pkg_path() const { return site_root_path() + "/" + site_pkg_dir; }
  // The hash file the development server is run with, beside it.
  std::string hash_file_path() const { return build_dir + "/hash.txt"; }
};

// Parses the command line and reads <root>/tessel.toml; on a usage or settings
// error returns nothing with `error` set.
std::optional<DevSettings> load_dev_settings(int argc, char** argv, std::string& error);

inline constexpr const char* dev_usage =
    "usage: tessel_dev [--root DIR] [--build-dir DIR] [--jobs N] [--server-only]\n"
    "Rebuilds and restarts the server when src/ changes, rebuilds site/pkg when web/ changes,\n"
    "and tells open pages to reload over ws://HOST:RELOAD-PORT/live_reload.\n";

}  // namespace tessel::dev
