// The reload channel: a WebSocket endpoint at /live_reload that every open
// page of the site connects to, and that the watcher broadcasts its reload
// messages on. Only the site's own pages are let in (their Origin), a
// handshake must end within a time limit, and when every session slot is
// taken the oldest session makes way for the new one: no connection that
// stays silent can shut a page out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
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
inline constexpr std::chrono::seconds handshake_time_limit{5};

// The page origin `origin` (an Origin field) belongs to the site served on
// `site_host`:`site_port`: scheme http, that port, and the site's host, or
// for a site on a loopback or wildcard address any loopback name or an
// address literal (a name other than localhost could be rebound to
// loopback by another site).
bool site_origin(std::string_view origin, std::string_view site_host, uint16_t site_port);

class ReloadSession;

class ReloadChannel {
 public:
  // Throws boost::system::system_error when the address cannot be bound.
  // Pages of the site at `site_host`:`site_port` are let in.
  ReloadChannel(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, std::string site_host,
                uint16_t site_port);
  ~ReloadChannel();

  void start();
  // Sends `json` to every connected page.
  void broadcast(const std::string& json);
  // Sent to each page that connects from now on; empty: nothing.
  void set_greeting(std::string json) { greeting_ = std::move(json); }
  std::size_t sessions() const { return sessions_.size(); }

 private:
  friend class ReloadSession;
  boost::asio::awaitable<void> accept_loop();
  void forget(ReloadSession* session);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string site_host_;
  uint16_t site_port_;
  std::list<std::shared_ptr<ReloadSession>> sessions_;
  std::string greeting_;
};

}  // namespace tessel::dev
