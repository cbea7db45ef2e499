// The binary under a service manager, played by the test: it holds the
// listening socket, passes it as descriptor 3 with LISTEN_PID naming the
// new process, and starts a new process only after the old one exited.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1, inherited by the processes the test
// starts (not close-on-exec), as a service manager's socket is.
struct HeldListener {
  int fd = -1;
  unsigned short port = 0;
  HeldListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    port = ntohs(a.sin_port);
  }
  ~HeldListener() { ::close(fd); }
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;
};

// Sets LISTEN_PID to the pid the binary will have (the shell's own: exec
// keeps it) and puts `fd` at descriptor 3.
std::vector<std::string> manager(int fd, const char* listen_pid = "$$") {
  return {"/bin/bash", "-c",
          std::string("export LISTEN_PID=") + listen_pid + " LISTEN_FDS=1; exec \"$0\" 3<&" + std::to_string(fd)};
}

std::string get_missing_page(Client& c) {
  c.send("GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n");
  return std::to_string(c.read_response().status);
}

TEST(PassedListener, ARestartQueuesConnectionsInsteadOfRefusingThem) {
  HeldListener held;
  TempDir dir;
  write_settings(dir, held.port);
  ServerProcess first(dir.path(), {}, manager(held.fd));
  {
    Client before(held.port);
    ASSERT_TRUE(before.connected());
    EXPECT_EQ(get_missing_page(before), "404");
  }  // closed, so that the stop does not wait for it
  EXPECT_EQ(first.read_stdout(), "listening on http://127.0.0.1:" + std::to_string(held.port) + "\n");

  first.signal(SIGTERM);
  auto out = first.wait_exit(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 0);
  EXPECT_EQ(out->err, "");

  // No process runs: the connection waits in the held socket's backlog, and
  // the next process answers it.
  std::optional<ServerProcess> second;
  {
    Client between(held.port);
    ASSERT_TRUE(between.connected());
    ASSERT_TRUE(between.send("GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n"));
    second.emplace(dir.path(), std::vector<std::string>{}, manager(held.fd));
    EXPECT_EQ(between.read_response().status, 404);
  }
  second->signal(SIGTERM);
  out = second->wait_exit(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 0);
}

TEST(PassedListener, ASocketOfAnotherPortIsRefusedWithExit1) {
  HeldListener held;
  TempDir dir;
  const unsigned short wanted = free_port();
  write_settings(dir, wanted);
  ServerProcess p(dir.path(), {}, manager(held.fd));
  auto out = p.wait_exit(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 1);
  EXPECT_EQ(out->err, "Error: descriptor 3 from the service manager is a TCP socket listening on port " +
                          std::to_string(held.port) + ", not a listening TCP socket on 127.0.0.1:" +
                          std::to_string(wanted) + " (the socket unit's ListenStream= must be site-addr)\n");
}

TEST(PassedListener, VariablesForAnotherProcessAreIgnored) {
  HeldListener held;
  TempDir dir;
  const unsigned short own = free_port();
  write_settings(dir, own);
  // LISTEN_PID names the test's process, not the server's.
  ServerProcess p(dir.path(), {}, manager(held.fd, std::to_string(::getpid()).c_str()));
  ASSERT_TRUE(p.wait_listening(own));
  {
    Client c(own);
    EXPECT_EQ(get_missing_page(c), "404");
  }
  p.signal(SIGTERM);
  auto out = p.wait_exit(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 0);
}

TEST(PassedListener, ACountThatIsNoNumberIsRefusedWithExit1) {
  TempDir dir;
  write_settings(dir, free_port());
  ServerProcess p(dir.path(), {}, {"/bin/bash", "-c", "export LISTEN_PID=$$ LISTEN_FDS=x; exec \"$0\""});
  auto out = p.wait_exit(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 1);
  EXPECT_EQ(out->err, "Error: LISTEN_FDS=x from the service manager is not a count of descriptors\n");
}

}  // namespace
}  // namespace tessel::testing
