#include "reload_channel.hpp"

#include <cstdio>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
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

class ReloadSession : public std::enable_shared_from_this<ReloadSession> {
 public:
  ReloadSession(ReloadChannel& channel, tcp::socket socket) : channel_(&channel), ws_(std::move(socket)) {}

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::request_parser<http::string_body> parser;
      parser.header_limit(8192);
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
      ws_.read_message_max(4096);
      co_await ws_.async_accept(request, use_awaitable);
      open_ = true;
      // Pages send nothing; reading notices when one goes away.
      beast::flat_buffer incoming;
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
    if (queue_.size() >= max_queued_messages) return;  // a page that reads nothing gets no more
    queue_.push_back(json);
    if (queue_.size() == 1) asio::co_spawn(ws_.get_executor(), write_queue(shared_from_this()), asio::detached);
  }

  void close() {
    open_ = false;
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
    if (channel_ != nullptr) std::exchange(channel_, nullptr)->forget(this);
  }

  void detach() { channel_ = nullptr; }

 private:
  static asio::awaitable<void> write_queue(std::shared_ptr<ReloadSession> self) {
    try {
      self->ws_.text(true);
      while (!self->queue_.empty() && self->open_) {
        co_await self->ws_.async_write(asio::buffer(self->queue_.front()), use_awaitable);
        self->queue_.pop_front();
      }
    } catch (const boost::system::system_error&) {
      self->queue_.clear();
      self->close();
    }
  }

  ReloadChannel* channel_;
  websocket::stream<tcp::socket> ws_;
  std::deque<std::string> queue_;
  bool open_ = false;
};

ReloadChannel::ReloadChannel(asio::io_context& io, const tcp::endpoint& endpoint)
    : io_(io), acceptor_(io) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
}

ReloadChannel::~ReloadChannel() {
  for (auto& session : sessions_) session->detach();
}

void ReloadChannel::start() { asio::co_spawn(io_, accept_loop(), asio::detached); }

asio::awaitable<void> ReloadChannel::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      std::fprintf(stderr, "tessel_dev: reload channel accept: %s\n", ec.message().c_str());
      continue;
    }
    if (sessions_.size() >= max_reload_sessions) continue;  // the socket closes here
    auto session = std::make_shared<ReloadSession>(*this, std::move(socket));
    sessions_.push_back(session);
    asio::co_spawn(io_, session->run(), asio::detached);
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
