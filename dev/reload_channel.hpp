// The reload channel: a WebSocket endpoint at /live_reload that every open
// page of the site connects to, and that the watcher broadcasts its reload
// messages on.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tessel::dev {

// Bounds on what one watcher holds for its pages.
inline constexpr std::size_t max_reload_sessions = 64;
inline constexpr std::size_t max_queued_messages = 16;

class ReloadSession;

class ReloadChannel {
 public:
  // Throws boost::system::system_error when the address cannot be bound.
  ReloadChannel(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint);
  ~ReloadChannel();

  void start();
  // Sends `json` to every connected page.
  void broadcast(const std::string& json);
  std::size_t sessions() const { return sessions_.size(); }

 private:
  friend class ReloadSession;
  boost::asio::awaitable<void> accept_loop();
  void forget(ReloadSession* session);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::list<std::shared_ptr<ReloadSession>> sessions_;
};

}  // namespace tessel::dev
