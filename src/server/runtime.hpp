// The serving runtime: builds the workers, starts the accept thread, handles
// the stop signals and replaces workers that die.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "server/application.hpp"
#include "server/server_limits.hpp"

namespace tessel {

class Server;

// Why the server could not start.
struct StartFailure {
  std::string what;  // the step that failed
  int os_error = 0;  // the OS error number behind it, 0 when there is none
};

// Starts serving `listener` (non-blocking, listening; the server owns it) on
// `main_io`'s thread with `limits`; every worker builds its application with
// `factory` on its own thread. `done` is called on that thread once the server has
// stopped; the caller then stops `main_io`. When the server could not start
// the failure says why, and nothing is left running.
Result<std::shared_ptr<Server>, StartFailure> start_server(boost::asio::io_context& main_io, int listener,
                                                           ApplicationFactory factory, const ServerLimits& limits,
                                                           std::function<void()> done);

}  // namespace tessel
