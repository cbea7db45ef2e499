// tessel_dev: the development loop behind `make dev`.
#include <signal.h>

#include <cstdio>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "dev_loop.hpp"
#include "dev_settings.hpp"

// Loads the settings, then runs the development loop on one io_context until SIGINT or SIGTERM.
// Unusable settings exit with 2, a failed start or an exception with 1.
int main(int argc, char** argv) {
  std::string error;
  auto settings = tessel::dev::load_dev_settings(argc, argv, error);
  if (!settings) {
    std::fprintf(stderr, "tessel_dev: %s\n%s", error.c_str(), tessel::dev::dev_usage);
    return 2;
  }
  try {
    boost::asio::io_context io{1};
    tessel::dev::DevLoop loop(io, *settings);
    boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);
    stop_signals.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      // The context is stopped from the callback, not at once: the loop still needs it to see the
      // build and the server end.
      loop.stop([&io] { io.stop(); });
    });
    if (!loop.start(error)) {
      std::fprintf(stderr, "tessel_dev: %s\n", error.c_str());
      return 1;
    }
    io.run();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "tessel_dev: %s\n", failure.what());
    return 1;
  }
  return 0;
}
