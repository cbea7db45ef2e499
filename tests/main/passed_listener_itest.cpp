// The binary under a service manager, played by the test: it holds the
// listening socket, passes it as descriptor 3 with LISTEN_PID naming the
// new process, and starts a new process only after the old one exited.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

// A listening socket on `host` (127.0.0.1 unless told), inherited by the
// processes the test starts (not close-on-exec), as a service manager's
// socket is. On the kernel's choice of port, or on `port`.
struct HeldListener {
  int fd = -1;
  unsigned short port = 0;
  explicit HeldListener(const char* host = "127.0.0.1", unsigned short wanted_port = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wanted_port);
    EXPECT_EQ(::inet_pton(AF_INET, host, &a.sin_addr), 1) << host;
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0) << host;
    EXPECT_EQ(::listen(fd, 64), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    port = ntohs(a.sin_port);
  }
  ~HeldListener() { ::close(fd); }
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;
};

// While it lives, this thread, the sockets it makes and the processes it
// starts are in a network namespace of their own with only a loopback
// interface, so a socket on every interface reaches nothing outside the test.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) return;
    if (::unshare(CLONE_NEWNET) != 0) {
      why_not_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      ::close(own);
      return;
    }
    saved_ = own;
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    up_ = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &request) == 0 &&
          (request.ifr_flags |= IFF_UP, ::ioctl(probe, SIOCSIFFLAGS, &request) == 0);
    if (!up_) why_not_ = std::string("bringing up lo: ") + std::strerror(errno);
    if (probe >= 0) ::close(probe);
  }
  ~PrivateNetwork() {
    if (saved_ < 0) return;
    EXPECT_EQ(::setns(saved_, CLONE_NEWNET), 0);
    ::close(saved_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool ready() const { return saved_ >= 0 && up_; }
  const std::string& why_not() const { return why_not_; }

 private:
  int saved_ = -1;
  bool up_ = false;
  std::string why_not_ = "no /proc/thread-self/ns/net";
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

// A socket of another address than site-addr is refused before anything is
// served on it, naming both; a wildcard matches only the same wildcard. In a
// network namespace of the test's own, as one case listens on every interface.
TEST(PassedListener, ASocketOfAnotherAddressIsRefusedWithExit1) {
  PrivateNetwork network;
  if (!network.ready()) GTEST_SKIP() << "no private network namespace: " << network.why_not();
  const unsigned short port = free_port();
  struct Case {
    const char* why;
    const char* listening_on;  // the passed socket's host, on `port`
    std::string site_addr;
  } cases[] = {
      {"every interface where one is wanted", "0.0.0.0", "127.0.0.1:" + std::to_string(port)},
      {"another host of the same port", "127.0.0.2", "127.0.0.1:" + std::to_string(port)},
      {"one host where every interface is wanted", "127.0.0.1", "0.0.0.0:" + std::to_string(port)},
      {"another port", "127.0.0.1", "127.0.0.1:" + std::to_string(port + 1)},
  };
  for (const Case& c : cases) {
    HeldListener held(c.listening_on, port);
    ASSERT_EQ(held.port, port) << c.why;
    TempDir dir;
    dir.write("tessel.toml", "[site]\noutput-name = \"tessel\"\nsite-addr = \"" + c.site_addr + "\"\n");
    ServerProcess p(dir.path(), {}, manager(held.fd));
    auto out = p.wait_exit(10s);
    ASSERT_TRUE(out) << c.why;
    EXPECT_EQ(out->exit_status, 1) << c.why;
    EXPECT_EQ(out->err, "Error: descriptor 3 from the service manager is a TCP socket listening on " +
                            std::string(c.listening_on) + ":" + std::to_string(port) +
                            ", not a listening TCP socket on " + c.site_addr +
                            " (the socket unit's ListenStream= must be site-addr)\n")
        << c.why;
  }

  // The same wildcard is the same address.
  HeldListener everywhere("0.0.0.0", port);
  TempDir dir;
  dir.write("tessel.toml", "[site]\noutput-name = \"tessel\"\nsite-addr = \"0.0.0.0:" + std::to_string(port) + "\"\n");
  ServerProcess p(dir.path(), {}, manager(everywhere.fd));
  {
    Client c(port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(get_missing_page(c), "404");
  }
  p.signal(SIGTERM);
  auto out = p.wait_exit(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 0);
  EXPECT_EQ(out->err, "");
}

// Of LISTEN_FDS=2, the second socket is closed in the server, which goes on
// serving the first.
TEST(PassedListener, DescriptorsPassedAfterTheFirstAreClosed) {
  HeldListener held, second;
  TempDir dir;
  write_settings(dir, held.port);
  // Only descriptors 3 and 4 hold them, as a service manager passes them:
  // the test's own numbers are closed after the move (second.fd > held.fd).
  std::string script =
      "export LISTEN_PID=$$ LISTEN_FDS=2; exec 3<&" + std::to_string(held.fd) + " 4<&" + std::to_string(second.fd);
  for (int fd : {held.fd, second.fd})
    if (fd > 4) script += " " + std::to_string(fd) + "<&-";
  ServerProcess p(dir.path(), {}, {"/bin/bash", "-c", script + "; exec \"$0\""});
  {
    Client c(held.port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(get_missing_page(c), "404");
  }
  struct stat info;
  ASSERT_EQ(::fstat(second.fd, &info), 0);
  const std::string second_socket = "socket:[" + std::to_string(info.st_ino) + "]";
  const std::string fds = "/proc/" + std::to_string(p.pid()) + "/fd";
  int held_copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ignored;
    held_copies += std::filesystem::read_symlink(entry.path(), ignored).string() == second_socket;
  }
  EXPECT_EQ(held_copies, 0) << "the second passed socket is still open in the server";
  p.signal(SIGTERM);
  auto out = p.wait_exit(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 0);
  EXPECT_EQ(out->err, "");
}

// With a passed listener the first descriptor the server opens is its main
// loop's eventfd: with standard error closed, that number is /dev/null's.
TEST(PassedListener, AClosedStandardErrorIsNotTakenByTheEventfd) {
  HeldListener held;
  TempDir dir;
  write_settings(dir, held.port);
  std::vector<std::string> launcher = manager(held.fd);
  launcher.back() += " 2>&-";
  ServerProcess p(dir.path(), {}, launcher);
  {
    Client c(held.port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(get_missing_page(c), "404");
  }
  std::error_code failed;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(p.pid()) + "/fd/2", failed), "/dev/null")
      << failed.message();
  p.signal(SIGTERM);
  auto out = p.wait_exit(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 0);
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
