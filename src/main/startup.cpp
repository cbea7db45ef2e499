#include "main/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "main/error_report.hpp"
#include "main/passed_listener.hpp"
#include "main/startup_descriptors.hpp"
#include "settings/site_settings.hpp"
#include "base/exception_error.hpp"
#include "base/result.hpp"
#include "server/runtime.hpp"
#include "server/application.hpp"
#include "website/client/app/page_handler.hpp"
#include "website/client/app/site_routes.hpp"

namespace tessel {

namespace {

void write_line(FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Why no listener could be opened.
struct ListenFailure {
  int os_error = 0;
  const char* step = "";  // the failed call
};

// A non-blocking listening TCP socket for the address.
Result<int, ListenFailure> open_listener(int backlog, const SocketAddress& address) {
  const char* step = "socket";
  int fd = ::socket(address.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(ListenFailure{errno, step});
  int on = 1, flags = 0;
  sockaddr_storage storage{};
  socklen_t length;
  if (address.is_v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = address.v6;
    a->sin6_port = htons(address.port);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr = address.v4;
    a->sin_port = htons(address.port);
    length = sizeof *a;
  }
  if ((step = "setsockopt", ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      (step = "bind", ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) ||
      (step = "listen", ::listen(fd, backlog) != 0) ||
      (step = "fcntl", (flags = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
    ListenFailure failed{errno, step};
    ::close(fd);
    return failure(failed);
  }
  return fd;
}

// The listener for `address`: the one the service manager passed when it
// passed any (`passed` descriptors), else a new one.
Result<int, StartupError> take_listener(const Result<int, std::string>& passed, const SocketAddress& address,
                                        int backlog) {
  if (!passed) return failure(StartupError{0, passed.error()});
  if (passed.value() > 0) {
    Status<PassedListenerRefusal> adopted = adopt_passed_listener(first_passed_descriptor, address);
    if (!adopted) return failure(StartupError{adopted.error().os_error, adopted.error().what});
    return first_passed_descriptor;
  }
  Result<int, ListenFailure> opened = open_listener(backlog, address);
  if (!opened) {
    const ListenFailure& failed = opened.error();
    return failure(StartupError{failed.os_error, std::string(failed.step) + " for " + address.text()});
  }
  return opened.value();
}

}  // namespace

static int start_and_serve(char** environ) {
  // What the service manager passed is read, its variables removed and the
  // sockets past the first closed, while this is the only thread.
  const Result<int, std::string> passed = passed_descriptor_count(environ, ::getpid());
  forget_passed_descriptors();
  if (passed) close_descriptors_after_the_first(passed.value());

  // Stop signals stay pending until the runtime's handlers are installed;
  // every thread started meanwhile inherits the mask, so they reach the main thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  boost::asio::io_context main_io{1};
  int status = 0;
  std::shared_ptr<Server> server;

  // Every early end of start-up: its line on standard error and its status.
  auto end = [&](const std::string& line, int exit_status) {
    write_line(stderr, line);
    status = exit_status;
    main_io.stop();
  };

  boost::asio::post(main_io, [&] {
    SettingsResult loaded = load_settings(std::string(settings_file_name), environ);
    if (!loaded) return end(loaded.error().report(), 101);
    const SiteSettings& settings = loaded.value();
    RouteListing listing = collect_route_listing();

    write_line(stdout, "listening on http://" + settings.site_addr.text());

    // The built-in limits; nothing changes them.
    const ServerLimits limits;
    Result<int, StartupError> listener = take_listener(passed, settings.site_addr, limits.listen_backlog);
    if (!listener) return end(startup_error_line(listener.error()), 1);
    // Each worker builds its own application from its own copies.
    ApplicationFactory factory = [settings, listing] {
      return make_application(settings, listing, make_page_handler(settings));
    };
    Result<std::shared_ptr<Server>, StartFailure> started =
        start_server(main_io, listener.value(), std::move(factory), limits, [&] { main_io.stop(); });
    if (!started) return end(startup_error_line({started.error().os_error, started.error().what}), 1);
    server = std::move(started.value());
  });
  main_io.run();
  server.reset();
  return status;
}

int run_tessel(char** environ) {
  if (Status<int> filled = fill_closed_standard_descriptors(); !filled) {
    write_line(stderr, startup_error_line({filled.error(), "open /dev/null for a closed standard descriptor"}));
    return 1;
  }
  try {
    return start_and_serve(environ);
  } catch (...) {
    // The main loop itself could not be set up or run (no descriptors left, say).
    int error = current_exception_os_error();
    write_line(stderr, startup_error_line({error, error ? "" : "the serving runtime failed"}));
  }
  return 1;
}

}  // namespace tessel
