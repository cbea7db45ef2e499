// The path below a static mount: percent-decoding and the segment walk, then
// the mount's real answer on a scratch site. Properties: an accepted path
// holds only plain segments under the mount directory, and every file the
// mount opens is a file inside its directory, whatever the request path.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_fixture.hpp"
#include "http/limits.hpp"
#include "server/static_files.hpp"
#include "server/static_path.hpp"

using namespace tessel;

namespace {

void check_walk(std::string_view raw) {
  const std::string base = "/srv/mount";
  std::string path = base;
  std::optional<PathRefusal> refusal = walk_mount_path(raw, path);
  if (refusal) {
    FUZZ_CHECK(!path_refusal_message(*refusal).empty());
    return;
  }
  FUZZ_CHECK(path.compare(0, base.size(), base) == 0);
  std::string_view rest = std::string_view(path).substr(base.size());
  FUZZ_CHECK(rest.empty() || rest.front() == '/');
  FUZZ_CHECK(rest.find('\0') == std::string_view::npos);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    std::string_view segment = rest.substr(0, rest.find('/'));
    FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
    rest.remove_prefix(segment.size());
  }
}

void check_mount(std::string_view mount_path, const std::string& directory, std::string_view raw) {
  static const StaticMount pkg = make_static_mount("/pkg", fuzz::site_root() + "/pkg");
  static const StaticMount assets = make_static_mount("/assets", fuzz::site_root());
  const StaticMount& mount = mount_path == "/pkg" ? pkg : assets;
  std::string target(mount_path);
  if (!raw.empty() && raw.front() != '/') target += '/';
  target += raw;
  Request request;
  request.method = "GET";
  request.target = target;
  request.path = target;
  static OpenFileCache files{limits::cached_open_files, limits::open_file_idle_limit};
  StaticResponse response = answer_mount(mount, request, files);
  if (!response.file) return;
  struct stat st;
  FUZZ_CHECK(::fstat(response.file.get(), &st) == 0);
  FUZZ_CHECK(fuzz::holds_file(directory, st.st_dev, st.st_ino));
  FUZZ_CHECK(response.offset + response.length <= static_cast<uint64_t>(st.st_size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  check_walk(raw);
  check_mount("/pkg", fuzz::site_root() + "/pkg", raw);
  check_mount("/assets", fuzz::site_root(), raw);
  return 0;
}
