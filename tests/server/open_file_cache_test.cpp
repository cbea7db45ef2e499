#include "server/open_file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace tessel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = OpenFileCache::Clock;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class OpenFileSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessel-open-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Opens and keeps the file at `path`; its descriptor number.
  int keep(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    OpenFile file{SharedFd(std::move(fd)), {}};
    EXPECT_EQ(::fstat(file.fd.get(), &file.info), 0);
    int raw = file.fd.get();
    files.keep(path, std::move(file));
    return raw;
  }
  bool still_found(const std::string& path) {
    struct stat now;
    return ::stat(path.c_str(), &now) == 0 && files.find(path, now) != nullptr;
  }

  fs::path dir;
  OpenFileCache files{8, 60s};
  const Clock::time_point t0 = Clock::now();
};

// What happens to a kept file's name between two sweeps, and whether the
// next sweep lets go of its descriptor.
TEST_F(OpenFileSweep, DeletedOrReplacedFilesAreClosedAtTheNextSweep) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    bool closed;
  } cases[] = {
      {"left alone", [](const std::string&) {}, false},
      {"rewritten in place (the same file; find sees the change)",
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }, false},
      {"deleted", [](const std::string& path) { fs::remove(path); }, true},
      {"replaced by a rename over it", [this](const std::string& path) { fs::rename(write("new.css", "new"), path); },
       true},
      {"moved aside, another put in its place",
       [this](const std::string& path) {
         fs::rename(path, dir / "old.css");
         write("style.css", "other");
       },
       true},
      {"moved aside, nothing in its place", [this](const std::string& path) { fs::rename(path, dir / "old.css"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "old.css");
    const std::string path = write("style.css", "body{}");
    const int fd = keep(path);
    files.sweep(t0);
    ASSERT_TRUE(is_open(fd));
    c.change(path);
    files.sweep(t0 + 1s);
    EXPECT_EQ(is_open(fd), !c.closed);
    EXPECT_EQ(files.open_count(), c.closed ? 0u : 1u);
    files.forget(path);
  }
}

// Files in use stay open however long they are kept; files no request asks
// for are closed once the idle limit has passed since the last sweep that saw them used.
TEST_F(OpenFileSweep, UnusedFilesAreClosedAfterTheIdleLimit) {
  const std::string busy = write("busy.js", "1");
  const std::string idle = write("idle.js", "2");
  const int busy_fd = keep(busy);
  const int idle_fd = keep(idle);
  files.sweep(t0);  // both were used since the last sweep
  for (auto t = 1s; t <= 59s; t += 1s) {
    ASSERT_TRUE(still_found(busy));
    files.sweep(t0 + t);
  }
  EXPECT_TRUE(is_open(idle_fd)) << "closed before its idle limit";
  files.sweep(t0 + 60s);
  EXPECT_FALSE(is_open(idle_fd));
  EXPECT_TRUE(is_open(busy_fd));
  EXPECT_EQ(files.open_count(), 1u);
  files.sweep(t0 + 200s);  // the last use was seen at 59 s
  EXPECT_FALSE(is_open(busy_fd));
  EXPECT_EQ(files.open_count(), 0u);
}

// An answer still streaming a file that is let go keeps its descriptor until it is done.
TEST_F(OpenFileSweep, AnAnswerStreamingADroppedFileKeepsIt) {
  const std::string path = write("big.bin", std::string(1000, 'b'));
  keep(path);
  struct stat now;
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  SharedFd streaming = files.find(path, now)->fd;
  fs::remove(path);
  files.sweep(t0);
  EXPECT_EQ(files.open_count(), 0u);
  ASSERT_TRUE(is_open(streaming.get()));
  char byte;
  EXPECT_EQ(::pread(streaming.get(), &byte, 1, 999), 1);
}

}  // namespace
}  // namespace tessel
