// Taking the listener a service manager passed: which process the variables
// are for, and which sockets are refused.
#include "main/passed_listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace tessel {
namespace {

// Lays the strings out as a null-terminated array of char pointers, the shape of environ. `env` is
// taken by value, so the pointers refer to this function's own writable copies, which live until
// the call returns.
Result<int, std::string> count_for(std::vector<std::string> env, pid_t self) {
  std::vector<char*> entries;
  for (std::string& e : env) entries.push_back(e.data());
  entries.push_back(nullptr);
  return passed_descriptor_count(entries.data(), self);
}

// A pid that is absent, malformed or another process's gives 0, even beside a valid count, while a
// bad count under the matching pid is an error. The "two sockets" case puts LISTEN_FDS first, so
// the result must not depend on the order of the variables.
TEST(PassedDescriptorCount, OnlyForTheNamedProcess) {
  struct Case {
    const char* why;
    std::vector<std::string> env;
    int count;  // -1: an error
  } cases[] = {
      {"plain start", {"PATH=/bin"}, 0},
      {"for this process", {"LISTEN_PID=4242", "LISTEN_FDS=1"}, 1},
      {"two sockets", {"LISTEN_FDS=2", "LISTEN_PID=4242"}, 2},
      {"for the parent, inherited by mistake", {"LISTEN_PID=4241", "LISTEN_FDS=1"}, 0},
      {"no pid", {"LISTEN_FDS=1"}, 0},
      {"no count", {"LISTEN_PID=4242"}, 0},
      {"a pid that is no number", {"LISTEN_PID=42x", "LISTEN_FDS=1"}, 0},
      {"a name that only begins alike", {"LISTEN_PIDS=4242", "LISTEN_FDS=1"}, 0},
      {"zero sockets", {"LISTEN_PID=4242", "LISTEN_FDS=0"}, 0},
      {"a count that is no number", {"LISTEN_PID=4242", "LISTEN_FDS=one"}, -1},
      {"a negative count", {"LISTEN_PID=4242", "LISTEN_FDS=-1"}, -1},
      {"an empty count", {"LISTEN_PID=4242", "LISTEN_FDS="}, -1},
      {"more descriptors than exist", {"LISTEN_PID=4242", "LISTEN_FDS=99999999"}, -1},
  };
  for (const Case& c : cases) {
    Result<int, std::string> got = count_for(c.env, 4242);
    if (c.count < 0) {
      ASSERT_FALSE(got) << c.why;
      EXPECT_TRUE(got.error().starts_with("LISTEN_FDS=")) << c.why << ": " << got.error();
    } else {
      ASSERT_TRUE(got) << c.why << ": " << got.error();
      EXPECT_EQ(got.value(), c.count) << c.why;
    }
  }
}

// Works on the test process's real environment. The overwrite argument of 1 replaces values the
// test run may have inherited, so each variable is certainly set before the call that must remove
// it.
TEST(PassedDescriptorCount, ForgettingRemovesTheVariables) {
  ASSERT_EQ(::setenv("LISTEN_PID", "1", 1), 0);
  ASSERT_EQ(::setenv("LISTEN_FDS", "1", 1), 0);
  ASSERT_EQ(::setenv("LISTEN_FDNAMES", "web", 1), 0);
  forget_passed_descriptors();
  EXPECT_EQ(::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(::getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(::getenv("LISTEN_FDNAMES"), nullptr);
}

// A socket bound to `host` (a loopback address) on a kernel-chosen port; its port.
int bound_socket(const char* host, int type, uint16_t& port) {
  const bool v6 = std::strchr(host, ':') != nullptr;
  const SocketAddress address = *parse_socket_address(v6 ? "[" + std::string(host) + "]:0" : std::string(host) + ":0");
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
  // Large enough for either family. Zeroing it leaves the port field 0, which makes bind pick a
  // free port.
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = address.v6;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr = address.v4;
    length = sizeof *a;
  }
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0) << host;
  // Overwrites `storage` with the bound address, whose port is in network byte order. `length`
  // goes in as the size for the family and comes back as the size written.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // The caller owns the descriptor and must close it.
  return fd;
}

// `host` must be in the form the parser takes, so IPv6 needs its brackets here, unlike in
// bound_socket. The result is dereferenced unchecked.
SocketAddress address_of(const std::string& host, uint16_t port) {
  SocketAddress a = *parse_socket_address(host + ":0");
  a.port = port;
  return a;
}

SocketAddress loopback(bool v6, uint16_t port) { return address_of(v6 ? "[::1]" : "127.0.0.1", port); }

TEST(AdoptPassedListener, RefusesWhatIsNotTheListenerOfTheAddress) {
  uint16_t port = 0;
  struct Case {
    const char* why;
    int fd;
    SocketAddress address;
    std::string says;  // the refusal's text after "descriptor N from the service manager is "
  };
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int udp = bound_socket("127.0.0.1", SOCK_DGRAM, port);
  // The wanted address is the socket's own, so only its type can be the reason for refusal. It is
  // built at once because the next bound_socket call overwrites `port`.
  SocketAddress udp_address = loopback(false, port);
  int idle = bound_socket("127.0.0.1", SOCK_STREAM, port);  // bound, never listening
  SocketAddress idle_address = loopback(false, port);
  int v4 = bound_socket("127.0.0.1", SOCK_STREAM, port);
  ASSERT_EQ(::listen(v4, 8), 0);
  const uint16_t v4_port = port;
  const std::string v4_text = "127.0.0.1:" + std::to_string(v4_port);
  int v6 = bound_socket("::1", SOCK_STREAM, port);
  ASSERT_EQ(::listen(v6, 8), 0);
  const uint16_t v6_port = port;
  int second_loopback = bound_socket("127.0.0.2", SOCK_STREAM, port);
  ASSERT_EQ(::listen(second_loopback, 8), 0);
  const uint16_t second_port = port;
  // The "another port" case adds 1 as an int and casts back: 40000 gives 40001, and 65535 wraps to
  // 0, which still differs. `v4` serves three cases, so a refusal must leave the descriptor open,
  // or the next case would see a failed call instead.
  const Case cases[] = {
      {"one end of a socket pair", pair[0], loopback(false, 3000), "a Unix-domain socket"},
      {"a UDP socket", udp, udp_address, "a datagram socket"},
      {"bound but not listening", idle, idle_address, "a TCP socket that is not listening"},
      {"another port", v4, loopback(false, static_cast<uint16_t>(v4_port + 1)), "a TCP socket listening on " + v4_text},
      {"another family", v4, loopback(true, v4_port), "an IPv4 socket"},
      {"another host of the same port", second_loopback, address_of("127.0.0.1", second_port),
       "a TCP socket listening on 127.0.0.2:" + std::to_string(second_port)},
      // A wildcard matches only the same wildcard, either way round.
      {"one host where every interface is wanted", v4, address_of("0.0.0.0", v4_port),
       "a TCP socket listening on " + v4_text},
      {"one IPv6 host where every interface is wanted", v6, address_of("[::]", v6_port),
       "a TCP socket listening on [::1]:" + std::to_string(v6_port)},
  };
  for (const Case& c : cases) {
    Status<PassedListenerRefusal> got = adopt_passed_listener(c.fd, c.address);
    ASSERT_FALSE(got) << c.why;
    // Zero marks a refusal decided from what the socket is; a failed system call carries its errno
    // instead.
    EXPECT_EQ(got.error().os_error, 0) << c.why;
    EXPECT_EQ(got.error().what, "descriptor " + std::to_string(c.fd) + " from the service manager is " + c.says +
                                    ", not a listening TCP socket on " + c.address.text() +
                                    " (the socket unit's ListenStream= must be site-addr)")
        << c.why;
  }
  for (int fd : {pair[0], pair[1], udp, idle, v4, v6, second_loopback}) ::close(fd);
}

// Two ways for the first socket call to fail: a pipe end is an open descriptor but no socket,
// giving ENOTSOCK, and the same number after closing gives EBADF.
TEST(AdoptPassedListener, ACallThatFailsIsReportedWithItsError) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  Status<PassedListenerRefusal> got = adopt_passed_listener(pipe_ends[0], loopback(false, 3000));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_error, ENOTSOCK);
  EXPECT_EQ(got.error().what,
            "getsockopt for descriptor " + std::to_string(pipe_ends[0]) + " from the service manager");
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  // Nothing may open a descriptor between the close and this call, since the kernel hands out the
  // lowest free number and could reuse this one.
  got = adopt_passed_listener(pipe_ends[0], loopback(false, 3000));  // closed by now
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_error, EBADF);
}

// bound_socket creates its sockets blocking and without close-on-exec, so both flags found
// afterwards were set by the adoption.
TEST(AdoptPassedListener, TakesAListenerOfEitherFamilyNonBlockingAndCloseOnExec) {
  for (int family : {AF_INET, AF_INET6}) {
    uint16_t port = 0;
    int fd = bound_socket(family == AF_INET6 ? "::1" : "127.0.0.1", SOCK_STREAM, port);
    ASSERT_EQ(::listen(fd, 8), 0);
    Status<PassedListenerRefusal> got = adopt_passed_listener(fd, loopback(family == AF_INET6, port));
    ASSERT_TRUE(got) << got.error().what;
    // Non-blocking mode is a status flag of the open file, read with F_GETFL; close-on-exec
    // belongs to the descriptor and needs F_GETFD.
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ::close(fd);
  }
}

}  // namespace
}  // namespace tessel
