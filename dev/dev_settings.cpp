/*
 * Builds the settings in layers: member defaults first, then the command line, then the [site]
 * table of the TOML file under the resolved root. The order matters, because the file can only be
 * found once --root is known and made absolute. Any failure ends the load with a message in
 * `error` and no settings.
 */
#include "dev_settings.hpp"

#include <charconv>
#include <filesystem>
#include <string_view>

#include <toml++/toml.h>

namespace tessel::dev {

namespace {

bool parse_port(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  // The parse must consume the whole text, so "3000x" and "" fail. Reading into a wider type lets
  // 70000 be refused instead of wrapping to 4464.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// "a.b.c.d:port" or "[v6]:port".
bool parse_address(std::string_view text, std::string& host, uint16_t& port) {
  // The last colon splits host from port, since an IPv6 host has its own: "[::1]:3000" gives "::1"
  // and 3000.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (h.empty()) return false;
  host = std::string(h);
  return parse_port(text.substr(colon + 1), port);
}

bool read_settings_file(DevSettings& s, std::string& error) {
  std::string path = s.root + "/tessel.toml";
  toml::table file;
  try {
    // A file that cannot be opened also throws parse_error, so the settings file is required.
    file = toml::parse_file(path);
  } catch (const toml::parse_error& failure) {
    error = path + ": " + std::string(failure.description());
    return false;
  }
  const toml::table* site = file["site"].as_table();
  if (site == nullptr) {
    error = path + ": no [site] table";
    return false;
  }
  // For each key read here, an absent key or a value of another type leaves the default in place.
  if (auto v = (*site)["site-root"].value<std::string>()) s.site_root = *v;
  if (auto v = (*site)["site-pkg-dir"].value<std::string>()) s.site_pkg_dir = *v;
  if (auto v = (*site)["output-name"].value<std::string>()) s.output_name = *v;
  if (auto v = (*site)["site-addr"].value<std::string>(); v && !parse_address(*v, s.site_host, s.site_port)) {
    error = path + ": site-addr \"" + *v + "\" is not an address with a port";
    return false;
  }
  if (auto v = (*site)["reload-port"].value<int64_t>()) {
    if (*v < 1 || *v > 65535) {
      error = path + ": reload-port out of range";
      return false;
    }
    s.reload_port = static_cast<uint16_t>(*v);
  }
  return true;
}

}  // namespace

std::optional<DevSettings> load_dev_settings(int argc, char** argv, std::string& error) {
  DevSettings s;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Consumes the next argument by advancing the loop's `i`; an option at the end without its
    // value falls through to the error below.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string jobs;
    if (arg == "--root" && value(s.root)) continue;
    if (arg == "--build-dir" && value(s.build_dir)) continue;
    if (arg == "--server-only") {
      s.server_only = true;
      continue;
    }
    if (arg == "--jobs" && value(jobs)) {
      auto [end, ec] = std::from_chars(jobs.data(), jobs.data() + jobs.size(), s.jobs);
      if (ec == std::errc{} && end == jobs.data() + jobs.size() && s.jobs > 0) continue;
    }
    error = "unexpected argument: " + std::string(arg);
    return std::nullopt;
  }
  // Absolute paths, so children started in another directory find them.
  std::error_code ec;
  // The default "." normalizes to a path ending in "/", which the loop below strips while keeping
  // a bare "/".
  s.root = std::filesystem::absolute(s.root, ec).lexically_normal().string();
  while (s.root.size() > 1 && s.root.ends_with('/')) s.root.pop_back();
  if (s.build_dir.empty()) s.build_dir = s.root + "/build-dev";
  s.build_dir = std::filesystem::absolute(s.build_dir, ec).lexically_normal().string();
  if (!read_settings_file(s, error)) return std::nullopt;
  return s;
}

}  // namespace tessel::dev
