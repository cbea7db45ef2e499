// The serving runtime: builds the workers, starts the accept thread, handles
// the stop signals and replaces workers that die.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "main/site_settings.hpp"
#include "server/route_entry.hpp"

namespace tessel {

class Server;

struct ServerResult {
  bool ok = true;
  std::string error;  // for standard error when not ok
};

// Starts serving `listener` (non-blocking, listening) on `main_io`'s thread.
// `done` is called on that thread once the server has stopped; the caller
// then stops `main_io`.
std::shared_ptr<Server> start_server(boost::asio::io_context& main_io, int listener, const SiteSettings& settings,
                                     const RouteListing& listing, std::function<void(ServerResult)> done);

}  // namespace tessel
