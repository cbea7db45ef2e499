// The site settings: read once at start-up from the settings file and the
// environment, immutable afterwards, copied by value into every worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessel {

enum class DeployEnv { DEV, PROD };
enum class ReloadWsProtocol { WS, WSS };

// An IPv4 or IPv6 address with a port, as given by "site-addr".
struct SocketAddress {
  bool is_v6 = false;
  in_addr v4{};
  in6_addr v6{};
  uint16_t port = 0;

  // a.b.c.d:port, or [shortest IPv6 form]:port.
  std::string text() const;
};

struct SiteSettings {
  std::string output_name;
  std::string site_root = ".";
  std::string site_pkg_dir = "pkg";
  DeployEnv env = DeployEnv::DEV;
  SocketAddress site_addr = default_site_addr();
  uint32_t reload_port = 3001;
  std::optional<uint32_t> reload_external_port;
  ReloadWsProtocol reload_ws_protocol = ReloadWsProtocol::WS;
  std::string not_found_path = "/404";
  std::string hash_file = "hash.txt";
  bool hash_files = false;

  static SocketAddress default_site_addr();
};

enum class SettingsErrorKind { ConfigNotFound, ConfigSectionNotFound, ConfigError };

struct SettingsError {
  SettingsErrorKind kind;
  std::string message;  // what went wrong and where; may be empty

  // One line for standard error: the kind, then ": " and the message.
  std::string report() const;
};

using SettingsResult = Result<SiteSettings, SettingsError>;

// Fixed names of the settings file, its headers and the environment prefix.
inline constexpr std::string_view settings_file_name = "tessel.toml";
inline constexpr std::string_view primary_header = "[site]";
inline constexpr std::string_view secondary_header = "[[sites]]";
inline constexpr std::string_view settings_prefix = "TESSEL";
// A settings file is a few hundred bytes; anything past this is not one.
inline constexpr std::size_t max_settings_file_size = 1 << 20;

// Parses "a.b.c.d:port" or "[v6]:port"; nothing is resolved.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The settings key an environment variable gives: PREFIX_SITE_ADDR, in any
// letter case, gives "site-addr"; nothing for a name without the prefix.
std::optional<std::string> environment_key(std::string_view name);

// environ is the process environment (null-terminated array of NAME=value).
SettingsResult parse_settings(std::string_view file_text, char** environ);
SettingsResult load_settings(const std::string& path, char** environ);

// The keys parse_settings reads from the settings table.
inline constexpr std::string_view known_settings_keys[] = {
    "output-name",          "site-root",          "site-pkg-dir",   "env",       "site-addr",  "reload-port",
    "reload-external-port", "reload-ws-protocol", "not-found-path", "hash-file", "hash-files",
};

// The keys of the settings table in file text that parse_settings accepts,
// tables below it left out: what the file sets, before the environment.
Result<std::vector<std::string>, SettingsError> settings_file_keys(std::string_view file_text);

// A key of the settings table that stands where parse_settings does not read
// it: in another table (`table` is its header, "[name]" or "[[name]]") or
// before the settings header (`table` empty).
struct IgnoredKey {
  std::string key;
  std::string table;
};

struct IgnoredKeys {
  std::string_view settings_header;  // the header parse_settings reads the settings under
  std::vector<IgnoredKey> keys;
};

// Every known key of file text that parse_settings accepts which it ignores:
// those before the settings header first, then the others by table name.
Result<IgnoredKeys, SettingsError> settings_file_ignored_keys(std::string_view file_text);

}  // namespace tessel
