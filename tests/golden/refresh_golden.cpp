// Writes the example site's golden page documents (support/golden_documents.hpp)
// into a directory, tests/golden by default: one NAME.html per route of the
// site, and removes the .html files of routes that are gone. Run through
// scripts/refresh-golden, then review the diff.
//
// Usage: tessel_golden [DIRECTORY]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/environment.hpp"
#include "support/golden_documents.hpp"

namespace {

using tessel::testing::GoldenPage;

int fail(const std::string& message) {
  std::fprintf(stderr, "tessel_golden: %s\n", message.c_str());
  return 1;
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) return fail("usage: tessel_golden [DIRECTORY]");
  std::filesystem::path directory = argc == 2 ? argv[1] : tessel::testing::golden_directory();
  // The documents are those of a server started with neither variable the
  // document frame reads.
  if (::unsetenv("CDN_PKG_PATH") != 0 || ::unsetenv("TESSEL_WATCH") != 0)
    return fail(std::string("unsetenv: ") + std::strerror(errno));
  tessel::environment_changed();

  auto pages = tessel::testing::golden_pages();
  if (!pages) return fail(pages.error());
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail(directory.string() + ": " + error.message());

  std::set<std::string> written;
  for (const GoldenPage& page : pages.value()) {
    auto document = tessel::testing::render_golden_document(page.target);
    if (!document) return fail(page.target + ": " + document.error());
    std::filesystem::path path = directory / (page.name + ".html");
    if (!write_file(path, document.value())) return fail(path.string() + ": " + std::strerror(errno));
    written.insert(path.filename().string());
    std::printf("%s  %s\n", path.filename().string().c_str(), page.target.c_str());
  }
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".html" || written.count(name) != 0) continue;
    if (!std::filesystem::remove(entry.path(), error)) return fail(entry.path().string() + ": " + error.message());
    std::printf("%s  removed: no route has it\n", name.c_str());
  }
  if (error) return fail(directory.string() + ": " + error.message());
  return 0;
}
