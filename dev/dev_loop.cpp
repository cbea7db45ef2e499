#include "dev_loop.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tessel::dev {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// One save often arrives as several events (write, rename, remove).
constexpr auto settle_time = 200ms;
constexpr auto server_stop_time = 5s;
constexpr int probe_attempts = 150;  // every 100 ms: 15 s for a server to answer
constexpr auto probe_interval = 100ms;

void say(const std::string& line) {
  std::printf("tessel_dev: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;  // no control characters in a path worth sending
    out += c;
  }
  return out + "\"";
}

tcp::endpoint endpoint_of(const std::string& host, uint16_t port) {
  return {asio::ip::make_address(host), port};
}

}  // namespace

std::string served_path(const std::string& relative, const std::string& pkg_dir) {
  if (!pkg_dir.empty() && relative.starts_with(pkg_dir + "/")) return relative;
  return "assets/" + relative;
}

DevLoop::DevLoop(asio::io_context& io, DevSettings settings)
    : io_(io),
      settings_(std::move(settings)),
      watch_(io, [this](const FileChange& change) { changed(change); }),
      channel_(io, endpoint_of(settings_.site_host, settings_.reload_port)),
      settle_timer_(io),
      server_timer_(io) {}

bool DevLoop::start(std::string& error) {
  const std::string trees[] = {settings_.root + "/src", settings_.root + "/web", settings_.site_root_path()};
  for (const std::string& tree : trees) {
    if (!watch_.add_tree(tree, error)) return false;
  }
  watch_.start();
  channel_.start();
  say("reload channel on ws://" + settings_.site_host + ":" + std::to_string(settings_.reload_port) +
      "/live_reload; watching src/, web/ and " + settings_.site_root_path());
  next_step();
  return true;
}

void DevLoop::changed(const FileChange& change) {
  switch (change.tree) {
    case SRC:
      server_dirty_ = true;
      // The bundle's classes and key table are taken from the pages' sources.
      if (change.relative.starts_with("website/")) page_sources_changed_ = true;
      break;
    case WEB:
      bundle_dirty_ = true;
      break;
    case SITE:
      if (change.relative.ends_with(".css")) {
        changed_styles_.insert(served_path(change.relative, settings_.site_pkg_dir));
      } else {
        site_reload_ = true;
      }
      break;
  }
  if (first_change_.empty()) first_change_ = (change.tree == SRC ? "src/" : change.tree == WEB ? "web/" : "") +
                                             change.relative;
  settle_timer_.expires_after(settle_time);
  settle_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) settle();
  });
}

void DevLoop::settle() {
  if (stopping_) return;
  if (!first_change_.empty() && (server_dirty_ || bundle_dirty_)) say("changed: " + first_change_);
  first_change_.clear();
  if (page_sources_changed_ && !settings_.server_only) bundle_dirty_ = true;
  page_sources_changed_ = false;
  // While a build runs, files under the site root are its output in progress;
  // they are announced when it is done.
  if (step_ == nullptr) announce_site_changes();
  next_step();
}

void DevLoop::announce_site_changes() {
  if (site_reload_) {
    channel_.broadcast(R"({"all": true})");
    say("site files changed: pages reload");
  } else {
    for (const std::string& path : changed_styles_) {
      channel_.broadcast("{\"css\": " + json_string(path) + "}");
      say("stylesheet changed: /" + path);
    }
  }
  site_reload_ = false;
  changed_styles_.clear();
}

void DevLoop::next_step() {
  if (stopping_ || step_ != nullptr) return;
  if (server_dirty_) {
    server_dirty_ = false;
    build_server();
  } else if (bundle_dirty_) {
    bundle_dirty_ = false;
    build_bundle();
  } else {
    announce_site_changes();
  }
}

void DevLoop::run_step(std::string what, Command command, std::function<void(bool)> then) {
  say(what);
  std::string error;
  step_ = ChildProcess::start(io_, command, [this, what, then](int status) {
    asio::post(io_, [this, what, then, status] {
      step_.reset();
      if (status != 0) say(what + ": failed with status " + std::to_string(status));
      if (!stopping_) then(status == 0);
      if (stopping_ && server_ == nullptr && stopped_) std::exchange(stopped_, nullptr)();
      next_step();
    });
  }, error);
  if (step_ == nullptr) {
    say(what + ": " + error);
    asio::post(io_, [this, then] {
      then(false);
      next_step();
    });
  }
}

void DevLoop::build_server() {
  const std::string& build = settings_.build_dir;
  if (!std::filesystem::exists(build + "/build.ninja")) {
    run_step("configuring the development build in " + build,
             Command{{"cmake", "-S", settings_.root, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                      "-DTESSEL_BUILD_TESTS=OFF"}, "", {}},
             [this](bool ok) {
               if (ok) server_dirty_ = true;
               else say("the configuration failed; fix it and save a file under src/ to retry");
             });
    return;
  }
  run_step("rebuilding the server",
           Command{{"cmake", "--build", build, "-j", std::to_string(settings_.jobs), "--target", "tessel",
                    "tessel_key_table"}, "", {}},
           [this](bool ok) {
             if (ok) {
               restart_server();
             } else {
               say(server_ ? "build failed: the last good server keeps running"
                           : "build failed: no server runs until a build succeeds");
             }
           });
}

void DevLoop::build_bundle() {
  run_step("rebuilding the client bundle (web/build)",
           Command{{settings_.root + "/web/build"}, settings_.root,
                   {"TESSEL_KEY_TABLE=" + settings_.build_dir + "/tessel_key_table"}},
           [this](bool ok) {
             if (!ok) say("bundle build failed: site/pkg keeps its last files");
           });
}

void DevLoop::restart_server() {
  if (server_ == nullptr || !server_->running()) {
    server_.reset();
    start_server();
    return;
  }
  say("restarting the server");
  server_->signal(SIGTERM);
  server_timer_.expires_after(server_stop_time);
  server_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec && server_ && server_->running()) {
      say("the server did not stop within 5 s; killing it");
      server_->signal(SIGKILL);
    }
  });
}

void DevLoop::start_server() {
  if (stopping_) return;
  std::string error;
  Command command{{settings_.build_dir + "/tessel"}, settings_.root, {"TESSEL_WATCH=1"}};
  server_ = ChildProcess::start(io_, command, [this](int status) {
    asio::post(io_, [this, status] {
      server_timer_.cancel();
      server_.reset();
      if (stopping_) {
        if (step_ == nullptr && stopped_) std::exchange(stopped_, nullptr)();
        return;
      }
      // 143: ended by the SIGTERM of a restart, which starts the new build's server.
      if (status == 128 + SIGTERM || status == 0) {
        start_server();
      } else {
        say("the server exited with status " + std::to_string(status) + "; waiting for a change to src/");
      }
    });
  }, error);
  if (server_ == nullptr) {
    say("cannot start the server: " + error);
    return;
  }
  probe_server(probe_attempts);
}

// Asks the new server for its home page until it answers, then reloads the
// open pages, which would otherwise show the old server's markup.
void DevLoop::probe_server(int attempts_left) {
  if (stopping_ || server_ == nullptr) return;
  if (attempts_left == 0) {
    say("the server did not answer within 15 s");
    return;
  }
  struct Probe {
    tcp::socket socket;
    std::string request;
    std::array<char, 16> reply{};
    asio::steady_timer deadline;
  };
  auto probe = std::make_shared<Probe>(Probe{tcp::socket(io_),
      "HEAD / HTTP/1.1\r\nHost: " + settings_.site_host + "\r\nConnection: close\r\n\r\n", {},
      asio::steady_timer(io_)});
  pid_t server_pid = server_->pid();
  auto retry = [this, attempts_left, server_pid](bool answered) {
    if (server_ == nullptr || server_->pid() != server_pid) return;  // a newer server is being probed
    if (answered) {
      say("the server answers on http://" + settings_.site_host + ":" + std::to_string(settings_.site_port) +
          "/; pages reload");
      channel_.broadcast(R"({"all": true})");
      return;
    }
    auto wait = std::make_shared<asio::steady_timer>(io_, probe_interval);
    wait->async_wait([this, wait, attempts_left](boost::system::error_code ec) {
      if (!ec) probe_server(attempts_left - 1);
    });
  };
  probe->deadline.expires_after(1s);
  probe->deadline.async_wait([probe](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec) probe->socket.close(ignored);
  });
  probe->socket.async_connect(endpoint_of(settings_.site_host, settings_.site_port),
      [probe, retry](boost::system::error_code ec) {
        if (ec) {
          probe->deadline.cancel();
          return retry(false);
        }
        asio::async_write(probe->socket, asio::buffer(probe->request), [probe, retry](boost::system::error_code ec, std::size_t) {
          if (ec) {
            probe->deadline.cancel();
            return retry(false);
          }
          asio::async_read(probe->socket, asio::buffer(probe->reply), asio::transfer_at_least(8),
              [probe, retry](boost::system::error_code, std::size_t n) {
                probe->deadline.cancel();
                retry(std::string_view(probe->reply.data(), n).starts_with("HTTP/1."));
              });
        });
      });
}

void DevLoop::stop(std::function<void()> done) {
  stopping_ = true;
  settle_timer_.cancel();
  stopped_ = std::move(done);
  if (step_) step_->signal(SIGTERM);
  if (server_) server_->signal(SIGTERM);
  if (step_ == nullptr && server_ == nullptr) std::exchange(stopped_, nullptr)();
}

}  // namespace tessel::dev
