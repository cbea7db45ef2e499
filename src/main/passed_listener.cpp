/*
 * Takes over a listening socket that a service manager opened before the program started. The
 * count comes from LISTEN_PID and LISTEN_FDS, so it must be read before forget_passed_descriptors
 * removes them. Descriptors past the first can be closed, and the first is adopted only if it is a
 * TCP listener on exactly the configured address. Adoption tests first and changes flags last, and
 * a refused descriptor is left open for the caller.
 */
#include "main/passed_listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace tessel {

namespace {

std::optional<std::string_view> entry(char** environ, std::string_view name) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view assignment(*e);
    // The size test comes first so that the index is in range, and the "=" test keeps a longer
    // name with the same beginning from matching. The result views the environment's own text, so
    // it must not be used after that entry is gone.
    if (assignment.size() > name.size() && assignment.starts_with(name) && assignment[name.size()] == '=')
      return assignment.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Plain decimal digits within `most`; nothing else.
std::optional<long> decimal(std::string_view text, long most) {
  // Signs and spaces are refused, leading zeros are not. Ten digits at most fit a 64-bit long, so
  // a value such as 9999999999 is still parsed and then fails the limit.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > most) return std::nullopt;
  return value;
}

int socket_option(int fd, int option, int& value) {
  socklen_t length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &length);
}

std::string family_name(int family) {
  switch (family) {
    case AF_INET:
      return "an IPv4 socket";
    case AF_INET6:
      return "an IPv6 socket";
    case AF_UNIX:
      return "a Unix-domain socket";
    default:
      return "a socket of address family " + std::to_string(family);
  }
}

// The address of a bound IPv4 or IPv6 socket.
SocketAddress socket_address_of(const sockaddr_storage& bound) {
  // The port is turned to host byte order, while the address bytes stay in network order. Anything
  // that is not IPv6 is read as IPv4, so the caller must have checked the family.
  SocketAddress address;
  if (bound.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&bound);
    address.is_v6 = true;
    address.v6 = a->sin6_addr;
    address.port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&bound);
    address.v4 = a->sin_addr;
    address.port = ntohs(a->sin_port);
  }
  return address;
}

// Same family, host and port; a wildcard host is equal only to itself.
bool same_address(const SocketAddress& a, const SocketAddress& b) {
  if (a.is_v6 != b.is_v6 || a.port != b.port) return false;
  return a.is_v6 ? std::memcmp(&a.v6, &b.v6, sizeof a.v6) == 0 : a.v4.s_addr == b.v4.s_addr;
}

}  // namespace

Result<int, std::string> passed_descriptor_count(char** environ, pid_t self) {
  std::optional<std::string_view> pid = entry(environ, "LISTEN_PID");
  std::optional<std::string_view> fds = entry(environ, "LISTEN_FDS");
  // A missing variable, or a LISTEN_PID that is malformed or names another process, means that
  // nothing was passed to this one. A malformed optional is unequal to any pid, so it ends here
  // too. Once the pid matches, a bad LISTEN_FDS is an error instead.
  if (!pid || !fds || decimal(*pid, 2147483647) != static_cast<long>(self)) return 0;
  // Descriptors are ints: the count cannot reach past the largest one.
  std::optional<long> count = decimal(*fds, 65536);
  if (!count)
    return failure("LISTEN_FDS=" + std::string(*fds) + " from the service manager is not a count of descriptors");
  return static_cast<int>(*count);
}

void close_descriptors_after_the_first(int count) {
  // With 0 or 1 there is nothing to close, and last would fall below first. With 3, the two
  // descriptors after the first are closed.
  if (count < 2) return;
  const unsigned first = first_passed_descriptor + 1, last = first_passed_descriptor + static_cast<unsigned>(count) - 1;
  if (::close_range(first, last, 0) == 0) return;
  // Only a kernel without close_range (before 5.9) fails it for these bounds.
  for (unsigned fd = first; fd <= last; ++fd) ::close(static_cast<int>(fd));
}

// Child processes started later no longer inherit these names. unsetenv edits the process's
// environment, so no other thread may be reading it meanwhile.
void forget_passed_descriptors() {
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
}

Status<PassedListenerRefusal> adopt_passed_listener(int fd, const SocketAddress& address) {
  const std::string descriptor = "descriptor " + std::to_string(fd) + " from the service manager";
  auto refuse = [&](const std::string& is) {
    return failure(PassedListenerRefusal{0, descriptor + " is " + is + ", not a listening TCP socket on " +
                                                address.text() +
                                                " (the socket unit's ListenStream= must be site-addr)"});
  };
  auto call_failed = [&](const char* call) {
    // Braced initializers are evaluated left to right, so errno is copied before building the text
    // can change it.
    return failure(PassedListenerRefusal{errno, call + (" for " + descriptor)});
  };

  int type = 0, protocol = 0, listening = 0;
  if (socket_option(fd, SO_TYPE, type) != 0) return call_failed("getsockopt");
  if (type != SOCK_STREAM) return refuse(type == SOCK_DGRAM ? "a datagram socket" : "not a stream socket");
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return call_failed("getsockname");
  const int family = address.is_v6 ? AF_INET6 : AF_INET;
  // This must precede socket_address_of, which tells only IPv6 from the rest.
  if (bound.ss_family != family) return refuse(family_name(bound.ss_family));
  // An IP stream socket need not be TCP; SCTP has them as well.
  if (socket_option(fd, SO_PROTOCOL, protocol) != 0) return call_failed("getsockopt");
  if (protocol != IPPROTO_TCP) return refuse("a stream socket of protocol " + std::to_string(protocol));
  if (socket_option(fd, SO_ACCEPTCONN, listening) != 0) return call_failed("getsockopt");
  if (!listening) return refuse("a TCP socket that is not listening");
  // The address itself, not only its port: a socket of another address
  // serves the site where its settings do not say (a wildcard on every
  // interface, past the front), or not where they do.
  const SocketAddress listening_on = socket_address_of(bound);
  if (!same_address(listening_on, address)) return refuse("a TCP socket listening on " + listening_on.text());

  // Flags are read and written back with one bit added, so that the others survive. O_NONBLOCK
  // belongs to the open socket and is seen through every duplicate of the descriptor, while
  // FD_CLOEXEC belongs to this descriptor alone.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return call_failed("fcntl");
  int descriptor_flags = ::fcntl(fd, F_GETFD);
  if (descriptor_flags < 0 || ::fcntl(fd, F_SETFD, descriptor_flags | FD_CLOEXEC) != 0) return call_failed("fcntl");
  return {};
}

}  // namespace tessel
