// Start-up as a real process: exit statuses, standard output and error.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <csignal>
#include <thread>
#include <vector>

#include "settings/site_settings.hpp"
#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

// Starts the server in `dir` and gives it 10 s to end by itself. A time-out is recorded with
// EXPECT, since ASSERT needs a function that returns void, and a default ProcessOutput comes back
// so that the caller's own checks still run.
ProcessOutput run_to_exit(const TempDir& dir, std::vector<std::string> env = {}) {
  ServerProcess p(dir.path(), std::move(env));
  auto out = p.wait_exit(10s);
  EXPECT_TRUE(out.has_value()) << "still running";
  return out.value_or(ProcessOutput{});
}

// The report is one line that begins with the kind, then says what went
// wrong and where; `<cwd>` in an expectation stands for the server's working
// directory.
TEST(Startup, SettingsFailuresExit101WithTheKindOnStandardError) {
  struct Case {
    const char* why;
    std::string file;  // empty: no settings file at all; <dir>, <fifo>, <zero>: that in its place
    std::string expect;
  };
  const std::string file_at = "ConfigNotFound: the settings file `tessel.toml` in `<cwd>`: ";
  // Each `expect` is only the start of the line, so a bare "ConfigError" accepts any detail after
  // it. In the "not UTF-8" case the byte number counts from 0: the first line takes 7 bytes and
  // the second 15 up to and including the opening quote, so 22 bytes stand before the bad one.
  const Case cases[] = {
      {"no settings file", "", file_at + "cannot be read: No such file or directory (os error 2)"},
      {"a directory in its place", "<dir>", file_at + "cannot be read: it is a directory, not a regular file"},
      {"a FIFO with no writer", "<fifo>", file_at + "cannot be read: it is a FIFO, not a regular file"},
      {"a link to an endless device", "<zero>",
       file_at + "cannot be read: it is a character device, not a regular file"},
      {"larger than any settings file", "[site]\noutput-name = \"x\"\n" + std::string(max_settings_file_size, '#'),
       file_at + "cannot be read: it is larger than 1048576 bytes"},
      {"not UTF-8", "[site]\noutput-name = \"\xff\"\n", file_at + "not valid UTF-8 (byte 22, line 2)"},
      {"no table header", "output-name = \"x\"\n",
       "ConfigSectionNotFound: neither `[site]` nor `[[sites]]` stands at the start of a line"},
      {"a key of 40,000 parts",
       "[site]\noutput-name = \"x\"\n" +
           [] {
             // The first part is there before the loop, which adds 39,999 more to make 40,000.
             std::string key = "a";
             for (int i = 1; i < 40000; ++i) key += ".a";
             return key;
           }() +
           " = 1\n",
       "ConfigError: TOML parse error at line 3: a key or table header of more than 1000 dotted parts"},
      {"syntax error", "[site]\noutput-name = \n", "ConfigError"},
      {"missing output name", "[site]\nsite-root = \"site\"\n", "ConfigError: missing field `output-name`"},
      {"host name address", "[site]\noutput-name = \"x\"\nsite-addr = \"localhost:3000\"\n",
       "ConfigError: invalid socket address syntax"},
      {"env word", "[site]\noutput-name = \"x\"\nenv = \"production\"\n", "ConfigError"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.path() + "/tessel.toml";
    // Writing a file below `tessel.toml` makes that name itself a directory. An empty `file`
    // matches no branch, so nothing is put there.
    if (c.file == "<dir>")
      dir.write("tessel.toml/inside", "");
    else if (c.file == "<fifo>")
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else if (c.file == "<zero>")
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    else if (!c.file.empty())
      dir.write("tessel.toml", c.file);
    // The expected text needs the resolved path, which differs from dir.path() when the temporary
    // directory is reached through a symbolic link.
    char cwd[PATH_MAX];
    ASSERT_TRUE(::realpath(dir.path().c_str(), cwd));
    std::string expect = c.expect;
    if (auto at = expect.find("<cwd>"); at != std::string::npos) expect.replace(at, 5, cwd);

    ProcessOutput out = run_to_exit(dir);
    EXPECT_EQ(out.exit_status, 101) << c.why;
    EXPECT_EQ(out.out, "") << c.why;
    // The first newline must also be the last character. Empty output would pass here, because
    // both sides are then npos, but it fails the next check, as no `expect` is empty.
    EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << c.why << ": one line, got " << out.err;
    EXPECT_TRUE(out.err.starts_with(expect)) << c.why << ": " << out.err;
  }
}

// Just under the size bound, a large file is read and parsed as usual.
TEST(Startup, LargeFileIsReadWhole) {
  TempDir dir;
  const std::string tail = "\nbad = = 1\n";
  dir.write("tessel.toml",
            "[site]\noutput-name = \"x\"\n" + std::string(max_settings_file_size - 25 - tail.size(), '#') + tail);
  ProcessOutput out = run_to_exit(dir);
  EXPECT_EQ(out.exit_status, 101);
  EXPECT_EQ(out.err.rfind("ConfigError: TOML parse error at line 4", 0), 0u) << out.err;
}

// The file lacks the output name and gives another port, so the server comes up on `port` only if
// both variables are taken: one fills a gap, the other replaces a value.
TEST(Startup, EnvironmentOverridesTheFileAndTheLineShowsTheAddress) {
  TempDir dir;
  unsigned short port = free_port();
  dir.write("tessel.toml", "[site]\nsite-addr = \"127.0.0.1:1\"\nsite-root = \"site\"\n");
  ServerProcess p(dir.path(), {"TESSEL_OUTPUT_NAME=tessel", "TESSEL_SITE_ADDR=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(p.wait_listening(port));
  // The line is printed before the port is bound, so once a connection succeeds it can be read
  // without waiting.
  EXPECT_EQ(p.read_stdout(), "listening on http://127.0.0.1:" + std::to_string(port) + "\n");
  p.signal(SIGINT);
  auto out = p.wait_exit(5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 0);
  EXPECT_EQ(out->err, "");
}

TEST(Startup, Ipv6AddressInBrackets) {
  TempDir dir;
  unsigned short port = free_port();
  write_settings(dir, port);
  // The address is spelled `[0:0::1]` here but expected as `[::1]` below: the line shows the
  // parsed address in its short form, not the text of the setting.
  dir.write("tessel.toml", "[site]\noutput-name = \"tessel\"\nsite-addr = \"[0:0::1]:" + std::to_string(port) + "\"\n");
  ServerProcess p(dir.path());
  // Tries a new connection to the IPv6 loopback every 10 ms, for 5 s at most, because the server
  // needs a moment before it listens.
  auto end = std::chrono::steady_clock::now() + 5s;
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < end) {
    up = Client(port, "::1").connected();
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up);
  EXPECT_EQ(p.read_stdout(), "listening on http://[::1]:" + std::to_string(port) + "\n");
  Client c(port, "::1");
  c.send("GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 404);
  p.signal(SIGTERM);
}

TEST(Startup, PortInUsePrintsTheLineThenFailsWithExit1) {
  RunningServer first;
  // The first server must hold the port before the second one starts; otherwise the second could
  // bind it and run on.
  ASSERT_TRUE(Client(first.port).connected());
  TempDir dir;
  write_settings(dir, first.port);
  ProcessOutput out = run_to_exit(dir);
  EXPECT_EQ(out.exit_status, 1);
  // The address line stands on standard output although the bind fails, which fixes the order:
  // print first, then bind.
  EXPECT_EQ(out.out, "listening on http://127.0.0.1:" + std::to_string(first.port) + "\n");
  EXPECT_EQ(out.err.rfind("Error: ", 0), 0u) << out.err;
  // 98 is the number of EADDRINUSE on Linux.
  EXPECT_NE(out.err.find("98"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("AddrInUse"), std::string::npos) << out.err;
  EXPECT_TRUE(out.err.ends_with(" (bind for 127.0.0.1:" + std::to_string(first.port) + ")\n")) << out.err;
}

// What descriptor `fd` of process `pid` is ("/dev/null", "socket:[...]",
// "anon_inode:[eventfd]"), or "closed".
std::string descriptor_of(pid_t pid, int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // readlink writes no terminating null, so the string is built from the returned length. Any
  // failure, not just a missing descriptor, is reported as "closed".
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n < 0 ? "closed" : std::string(target, static_cast<std::size_t>(n));
}

// Started with standard descriptors closed (daemon wrappers close standard
// error), the server puts /dev/null there before it opens anything, so
// neither the listener nor the main loop's eventfd takes their numbers and
// the lines of failing pages go nowhere instead of into them.
TEST(Startup, ClosedStandardDescriptorsAreFilledWithDevNull) {
  struct Case {
    const char* why;
    const char* closing;  // bash redirections
    std::vector<int> closed;
  } cases[] = {
      {"standard error closed", "2>&-", {2}},
      {"all three closed", "0<&- 1>&- 2>&-", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const unsigned short port = free_port();
    // A directory where the hash file should be: every page fails and says so on standard error.
    ASSERT_EQ(::mkdir((dir.path() + "/hash").c_str(), 0755), 0);
    write_settings(dir, port, "hash-files = true\nhash-file = \"" + dir.path() + "/hash\"\n");
    dir.write("site/website.css", "body { margin: 0; }\n");
    // bash takes the argument after the command string as `$0`, here the server's program. `exec`
    // puts the server in the place of the shell, so p.pid() and the signal below mean the server
    // itself, started with those descriptors closed.
    ServerProcess p(dir.path(), {}, {"/bin/bash", "-c", std::string("exec \"$0\" ") + c.closing});
    // Waiting until the server listens also makes sure that bash is gone and start-up is past the
    // point where the descriptors are filled.
    ASSERT_TRUE(p.wait_listening(port)) << c.why;
    for (int fd : c.closed) EXPECT_EQ(descriptor_of(p.pid(), fd), "/dev/null") << c.why << ", descriptor " << fd;

    // A failing page writes its line; serving goes on.
    {
      // The page fails, so the test waits for the connection to close and does not expect a
      // response.
      Client page(port);
      page.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_TRUE(page.closed_within(3s)) << c.why;
    }
    // A stylesheet does not depend on the page that failed, so status 200 shows that the process
    // survived writing the error line.
    auto css = fetch(port, "GET /assets/website.css HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(css.status, 200) << c.why;
    p.signal(SIGTERM);
    auto out = p.wait_exit(10s);
    ASSERT_TRUE(out) << c.why;
    EXPECT_EQ(out->exit_status, 0) << c.why;
  }
}

TEST(Startup, PortZeroIsShownAsConfigured) {
  TempDir dir;
  dir.write("tessel.toml", "[site]\noutput-name = \"tessel\"\nsite-addr = \"127.0.0.1:0\"\n");
  ServerProcess p(dir.path());
  // With port 0 the kernel picks the port and the line does not tell which, so there is nothing to
  // connect to. The test polls standard output for the line instead.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (p.read_stdout().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.read_stdout(), "listening on http://127.0.0.1:0\n");
  p.signal(SIGQUIT);
  auto out = p.wait_exit(5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 0);
}

}  // namespace
}  // namespace tessel::testing
