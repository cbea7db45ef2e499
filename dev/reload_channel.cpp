/*
 * Accepts WebSocket connections from the site's pages and pushes messages to them. accept_loop
 * wraps each socket it keeps in a ReloadSession, lists it in sessions_ and spawns its run
 * coroutine, which checks path and origin, completes the handshake and then reads until the page
 * goes away. broadcast hands a message to the sessions, and each queues it for its own write_queue
 * coroutine. A closing session removes itself through forget, while a dying channel detaches its
 * sessions so that none calls back into it. No lock guards this state, so it relies on everything
 * running on one thread.
 */
#include "reload_channel.hpp"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tessel::dev {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

constexpr std::string_view reload_path = "/live_reload";

namespace {

// Keeps the descriptor out of programs this process executes; a child that inherited the listening
// socket could hold the port after the watcher exits.
void set_close_on_exec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl FD_CLOEXEC");
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parses numeric addresses only: a host name gives nothing, and no lookup is made.
std::optional<asio::ip::address> address_literal(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

bool site_origin(std::string_view origin, std::string_view site_host, uint16_t site_port) {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  std::string_view authority = origin.substr(scheme.size());
  std::string_view host = authority;
  std::string_view port_text;
  // An IPv6 literal has colons of its own, so its brackets are handled first: [::1]:3000 gives
  // host ::1 and port text 3000.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port_text = rest.substr(1);
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  unsigned port = 80;
  // Without a port the http default of 80 stands. A colon with nothing after it still goes to
  // from_chars, which fails on empty text, and the end check refuses trailing characters as in
  // 3000x.
  if (!port_text.empty() || authority.ends_with(':')) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size()) return false;
  }
  if (host.empty() || port != site_port) return false;
  if (host.find_first_of("/?#@ ") != std::string_view::npos) return false;
  std::string name = lower(host);
  if (name == lower(site_host)) return true;
  auto site_address = address_literal(site_host);
  if (!site_address || !(site_address->is_loopback() || site_address->is_unspecified())) return false;
  if (name == "localhost") return true;
  auto page_address = address_literal(name);
  if (!page_address) return false;
  return site_address->is_unspecified() || page_address->is_loopback();
}

// One page's connection. Its coroutines and timer handler hold shared pointers to it, so it can
// outlive its place in the channel's list. open_ is true only from the finished handshake until
// close, and closed_ never goes back to false.
class ReloadSession : public std::enable_shared_from_this<ReloadSession> {
 public:
  ReloadSession(ReloadChannel& channel, tcp::socket socket)
      : channel_(&channel), ws_(std::move(socket)), handshake_timer_(ws_.get_executor()) {}

  // The host is taken by value so that the coroutine owns its copy even if the channel is
  // destroyed while it is suspended.
  asio::awaitable<void> run(std::string site_host, uint16_t site_port) {
    auto self = shared_from_this();
    // A handshake that has not ended in time ends the session.
    handshake_timer_.expires_after(handshake_time_limit);
    handshake_timer_.async_wait([self](boost::system::error_code ec) {
      // Closing the socket fails whatever run is waiting for, which ends it through its catch.
      // open_ is tested because the timer may already have expired when run cancels it.
      if (!ec && !self->open_) self->close();
    });
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::request_parser<http::string_body> parser;
      parser.header_limit(8192);
      // A request with a body, or with headers above the limit, fails the read and ends the
      // session without a reply.
      parser.body_limit(0);
      co_await http::async_read(ws_.next_layer(), buffer, parser, use_awaitable);
      request = parser.release();
      if (!websocket::is_upgrade(request) || request.target() != reload_path) {
        http::response<http::string_body> refusal{http::status::not_found, request.version()};
        refusal.set(http::field::content_type, "text/plain");
        refusal.body() = "only the reload channel lives here: " + std::string(reload_path) + "\n";
        refusal.prepare_payload();
        refusal.keep_alive(false);
        co_await http::async_write(ws_.next_layer(), refusal, use_awaitable);
        close();
        co_return;
      }
      // Another site open in the same browser may not listen in.
      if (!site_origin(request[http::field::origin], site_host, site_port)) {
        http::response<http::string_body> refusal{http::status::forbidden, request.version()};
        refusal.set(http::field::content_type, "text/plain");
        refusal.body() =
            "the reload channel serves the pages of http://" + site_host + ":" + std::to_string(site_port) + " only\n";
        refusal.prepare_payload();
        refusal.keep_alive(false);
        co_await http::async_write(ws_.next_layer(), refusal, use_awaitable);
        close();
        co_return;
      }
      ws_.read_message_max(4096);
      // The request has already been read from the socket, so it is passed in instead of being
      // read again.
      co_await ws_.async_accept(request, use_awaitable);
      // The timer or accept_loop may have closed the session during the accept; going on would
      // mark a closed session as open.
      if (closed_) co_return;
      open_ = true;
      handshake_timer_.cancel();
      // This must follow open_ being set, because send drops messages before that.
      if (channel_ != nullptr && !channel_->greeting_.empty()) send(channel_->greeting_);
      // Pages send nothing; reading notices when one goes away.
      beast::flat_buffer incoming;
      // The loop ends only by exception, when the page goes away or close shuts the socket.
      for (;;) {
        incoming.clear();
        co_await ws_.async_read(incoming, use_awaitable);
      }
    } catch (const boost::system::system_error&) {
      // A page that closes or reloads ends its session; nothing to report.
    }
    close();
  }

  void send(const std::string& json) {
    if (!open_) return;
    // The count includes the message being written, which stays at the front until its write
    // completes.
    if (queue_.size() >= max_queued_messages) return;  // a page that reads nothing gets no more
    queue_.push_back(json);
    // A size of 1 means the queue was empty and no writer is running; otherwise the running writer
    // will reach the new message. A second writer would break the stream's rule of one write at a
    // time.
    if (queue_.size() == 1) asio::co_spawn(ws_.get_executor(), write_queue(shared_from_this()), asio::detached);
  }

  void close() {
    open_ = false;
    closed_ = true;
    handshake_timer_.cancel();
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
    // Clearing channel_ before the call means forget runs once however often close is called.
    // forget drops the list's reference, so callers must hold their own.
    if (channel_ != nullptr) std::exchange(channel_, nullptr)->forget(this);
  }

  void detach() { channel_ = nullptr; }

 private:
  static asio::awaitable<void> write_queue(std::shared_ptr<ReloadSession> self) {
    try {
      self->ws_.text(true);
      while (!self->queue_.empty() && self->open_) {
        co_await self->ws_.async_write(asio::buffer(self->queue_.front()), use_awaitable);
        // Popped only after the write, which reads straight from this string; a deque's push_back
        // leaves references to existing elements valid.
        self->queue_.pop_front();
      }
    } catch (const boost::system::system_error&) {
      self->queue_.clear();
      self->close();
    }
  }

  // Not owned; null once the session has closed or the channel is gone.
  ReloadChannel* channel_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer handshake_timer_;
  std::deque<std::string> queue_;
  bool open_ = false;
  bool closed_ = false;
};

ReloadChannel::ReloadChannel(asio::io_context& io, const tcp::endpoint& endpoint, std::string site_host,
                             uint16_t site_port)
    : io_(io), acceptor_(io), site_host_(std::move(site_host)), site_port_(site_port) {
  acceptor_.open(endpoint.protocol());
  set_close_on_exec(acceptor_.native_handle());
  // Must come before bind to take effect; it lets a restarted watcher bind while old connections
  // on the port linger in TIME_WAIT.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
}

ReloadChannel::~ReloadChannel() {
  // Sessions can outlive the channel through their coroutines, and close would otherwise call
  // forget on a destroyed object.
  for (auto& session : sessions_) session->detach();
}

void ReloadChannel::start() { asio::co_spawn(io_, accept_loop(), asio::detached); }

asio::awaitable<void> ReloadChannel::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
    // Destroying the acceptor ends up here, so the coroutine returns before using the channel
    // again.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      std::fprintf(stderr, "tessel_dev: reload channel accept: %s\n", ec.message().c_str());
      continue;
    }
    try {
      set_close_on_exec(socket.native_handle());
    } catch (const std::system_error& failure) {
      std::fprintf(stderr, "tessel_dev: reload channel: %s\n", failure.what());
      continue;  // the socket closes here
    }
    // The oldest session makes way: a page that is open now outranks one
    // that may be long gone, or a connection that never finished.
    while (sessions_.size() >= max_reload_sessions) {
      std::shared_ptr<ReloadSession> oldest = sessions_.front();
      oldest->close();  // forgets it
      // Removes a session whose close did not call forget, so each pass shortens the list and the
      // loop ends.
      if (!sessions_.empty() && sessions_.front() == oldest) sessions_.pop_front();
    }
    auto session = std::make_shared<ReloadSession>(*this, std::move(socket));
    sessions_.push_back(session);
    asio::co_spawn(io_, session->run(site_host_, site_port_), asio::detached);
  }
}

void ReloadChannel::broadcast(const std::string& json) {
  // send() may end a session, which removes it from the list.
  auto snapshot = sessions_;
  for (auto& session : snapshot) session->send(json);
}

void ReloadChannel::forget(ReloadSession* session) {
  sessions_.remove_if([session](const auto& held) { return held.get() == session; });
}

}  // namespace tessel::dev
