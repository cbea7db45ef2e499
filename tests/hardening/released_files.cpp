// Files a worker keeps open after serving them are let go once they are
// deleted or replaced, without another request for them: their disk space is
// freed while the server runs on.
// TESSEL_TEST_BINARY runs this against another build of the server.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <thread>

#include "hardening/hardening_support.hpp"
#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Descriptors of `pid` that name a file under `folder` which was deleted,
// or which was moved aside to a name ending in ".old".
int held_stale_files(pid_t pid, const std::string& folder) {
  int held = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string name(target, static_cast<std::size_t>(n));
    if (name.rfind(folder, 0) != 0) continue;
    held += name.ends_with(" (deleted)") || name.ends_with(".old");
  }
  return held;
}

TEST(ReleasedFiles, DeletedOrReplacedFilesAreClosedWithoutAnotherRequest) {
  RunningServer server;
  ASSERT_TRUE(server.process->wait_listening(server.port));
  const std::string folder = fs::canonical(server.dir.path()).string() + "/site/pkg/";
  const int files = 18;
  for (int i = 0; i < files; ++i)
    server.dir.write("site/pkg/f" + std::to_string(i) + ".bin", std::string(1 << 20, 'f'));
  for (int i = 0; i < files; ++i) {
    auto r = fetch(server.port, "GET /pkg/f" + std::to_string(i) + ".bin HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(r.complete && r.status == 200 && r.body.size() == (1u << 20)) << i;
  }
  // A third deleted, a third replaced by a rename over them (as a deploy
  // does), a third moved aside with a new file put in their place.
  for (int i = 0; i < files; ++i) {
    const std::string path = folder + "f" + std::to_string(i) + ".bin";
    if (i % 3 == 0) {
      fs::remove(path);
    } else if (i % 3 == 1) {
      server.dir.write("site/pkg/next.tmp", "new");
      fs::rename(folder + "next.tmp", path);
    } else {
      fs::rename(path, path + ".old");
      server.dir.write("site/pkg/f" + std::to_string(i) + ".bin", "new");
    }
  }
  const pid_t pid = server.process->pid();
  const int held_at_once = held_stale_files(pid, folder);
  const auto changed = steady::now();
  int held = held_at_once;
  while (held > 0 && steady::now() - changed < 5s) {
    std::this_thread::sleep_for(100ms);
    held = held_stale_files(pid, folder);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - changed).count();
  print_figures("released_files",
                {{"files", files}, {"held_at_once", held_at_once}, {"held_after", held}, {"ms", took}});
  EXPECT_GT(held_at_once, 0) << "the served files were not kept open: this test shows nothing";
  EXPECT_EQ(held, 0) << "deleted or replaced files are still open 5 s later";
  EXPECT_LE(took, 3000) << "let go, but later than the sweep period allows";

  server.process->signal(SIGTERM);
  auto out = server.process->wait_exit(15s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_status, 0);
}

}  // namespace
}  // namespace tessel::testing
