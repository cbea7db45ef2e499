// The settings reader over arbitrary file text and environment. The input is
// the file text, then a NUL, then NUL-separated environment entries.
// Properties: it never throws or crashes, a failure report is one line, and
// an accepted listen address prints as text that reads back to itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "settings/site_settings.hpp"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view file = input.substr(0, nul);

  std::vector<std::string> entries;
  if (nul != std::string_view::npos) {
    std::string_view rest = input.substr(nul + 1);
    while (!rest.empty()) {
      std::size_t end = rest.find('\0');
      entries.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  }
  std::vector<char*> environ;
  for (std::string& e : entries) environ.push_back(e.data());
  environ.push_back(nullptr);

  SettingsResult result = parse_settings(file, environ.data());
  if (!result) {
    const SettingsError& error = result.error();
    std::string line = error.report();
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
    if (error.kind == SettingsErrorKind::ConfigError) FUZZ_CHECK(line.rfind("ConfigError", 0) == 0);
    if (error.kind == SettingsErrorKind::ConfigSectionNotFound) FUZZ_CHECK(line.rfind("ConfigSectionNotFound", 0) == 0);
    return 0;
  }
  const SiteSettings& settings = result.value();
  std::string address = settings.site_addr.text();
  std::optional<SocketAddress> again = parse_socket_address(address);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->text() == address);
  FUZZ_CHECK(again->port == settings.site_addr.port && again->is_v6 == settings.site_addr.is_v6);
  return 0;
}
