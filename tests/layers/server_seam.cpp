// The serving runtime on its own: this program links the server layer and the
// layers below it, nothing of the renderer or the site. It serves a stub page
// handler over loopback, checks the answers as a client, then stops the
// runtime with SIGTERM as an operator would. Exit status 0 when all is well.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "http/exchange.hpp"
#include "http/response_writer.hpp"
#include "server/application.hpp"
#include "server/runtime.hpp"

namespace {

using namespace tessel;

constexpr std::string_view stub_body = "stub page";
constexpr int client_timeout_seconds = 5;

bool fail(const std::string& what) {
  std::fprintf(stderr, "server seam: %s\n", what.c_str());
  return false;
}

// A non-blocking listener on an ephemeral loopback port.
int loopback_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The page handler the application is given: it answers every page route
// with a fixed body and reports the route's method in a header.
void stub_page(const Request& request, const PageRouteMatch& route, Exchange& exchange) {
  const HeaderPair fields[] = {{"X-Route-Method", std::string(method_name(route.method))}};
  write_response(request, {.status = 200, .header_fields = fields, .body = BodyKind::bytes, .bytes = stub_body},
                 exchange);
}

// Two pipelined requests: a page route, then a path no route takes.
bool client_checks(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  timeval timeout{client_timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return fail("connect");
  }
  constexpr std::string_view requests = "GET /hello HTTP/1.1\r\nHost: seam\r\n\r\n"
                                        "GET /nothing HTTP/1.1\r\nHost: seam\r\nConnection: close\r\n\r\n";
  if (::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(requests.size())) {
    ::close(fd);
    return fail("send");
  }
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);

  std::size_t second = got.find("HTTP/1.1 404 Not Found\r\n");
  bool ok = true;
  if (!got.starts_with("HTTP/1.1 200 OK\r\nX-Route-Method: GET\r\nContent-Length: 9\r\nDate: "))
    ok = fail("the stub page's head is not first: " + got);
  if (second == std::string::npos || got.substr(second - stub_body.size(), stub_body.size()) != stub_body)
    ok = fail("the stub body is not followed by the 404: " + got);
  else if (got.find("Connection: close\r\n", second) == std::string::npos || !got.ends_with("\r\n\r\n"))
    ok = fail("the 404 does not close the connection: " + got);
  return ok;
}

}  // namespace

int main() {
  // As at start-up: the stop signals reach the runtime only once it handles them.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::uint16_t port = 0;
  int listener = loopback_listener(port);
  if (listener < 0) return fail("no loopback listener"), 1;

  SiteSettings settings;
  settings.site_root = "/nonexistent-seam-root";
  RouteListing listing{RouteEntry{"/hello", "/hello", RenderMode::OutOfOrder, {HttpMethod::GET}}};
  ApplicationFactory factory = [settings, listing] { return make_application(settings, listing, stub_page); };

  boost::asio::io_context main_io{1};
  std::shared_ptr<void> server;
  bool checked = false;
  bool stopped = false;
  std::thread client;
  boost::asio::post(main_io, [&] {
    auto started = start_server(main_io, listener, factory, ServerLimits{}, [&] {
      stopped = true;
      main_io.stop();
    });
    if (!started) {
      fail("the runtime did not start: " + started.error().what);
      main_io.stop();
      return;
    }
    server = std::move(started.value());
    client = std::thread([&] {
      checked = client_checks(port);
      ::kill(::getpid(), SIGTERM);
    });
  });
  main_io.run();
  if (client.joinable()) client.join();
  server.reset();
  if (!stopped) fail("the runtime did not stop on SIGTERM");
  return checked && stopped ? 0 : 1;
}
