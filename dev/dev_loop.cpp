#include "dev_loop.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <sstream>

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
constexpr auto port_wait_interval = 500ms;
// How long a finished step's output pipe may stay open, held by a process it left behind.
constexpr auto output_drain_time = 1000ms;

void say(const std::string& line) {
  std::printf("tessel_dev: %s\n", line.c_str());
  std::fflush(stdout);
}

// A JSON string of `text`: control characters escaped, and bytes that are
// not UTF-8 replaced, since a WebSocket text message must be UTF-8.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool whole = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (whole) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += '?';
      ++i;
    }
  }
  return out + "\"";
}

tcp::endpoint endpoint_of(const std::string& host, uint16_t port) { return {asio::ip::make_address(host), port}; }

// Whether the site's address can be bound now, as the server binds it
// (SO_REUSEADDR, so the last server's closed connections do not count).
// Empty when it can, else why not.
std::string bind_problem(const tcp::endpoint& endpoint) {
  int fd = socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  int on = 1;
  std::string problem;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    problem = std::string("setsockopt: ") + std::strerror(errno);
  } else if (bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    problem = errno == EADDRINUSE ? "in use" : std::string("bind: ") + std::strerror(errno);
  }
  close(fd);
  return problem;
}

// Site files up to this size are told apart by their content; larger ones
// count as changed on every event.
constexpr std::uintmax_t compared_file_size = 4 * 1024 * 1024;

// The digest of a site file's content, or nothing when it cannot be read
// (removed) or is too large to compare.
std::optional<std::size_t> file_digest(const std::string& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > compared_file_size) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::hash<std::string>{}(std::move(text).str());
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
      channel_(io, endpoint_of(settings_.site_host, settings_.reload_port), settings_.site_host, settings_.site_port),
      settle_timer_(io),
      server_timer_(io),
      port_timer_(io) {}

bool DevLoop::start(std::string& error) {
  const std::string trees[] = {settings_.root + "/src", settings_.root + "/web", settings_.site_root_path()};
  for (const std::string& tree : trees) {
    if (!watch_.add_tree(tree, error)) return false;
  }
  watch_.start();
  remember_site_files();
  // Names a watcher that ended without tidying up gave: the first naming
  // removes those that no longer hold the bundle's content.
  bundle_hashes_ = read_bundle_hashes(settings_.hash_file_path());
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
    case SITE: {
      std::filesystem::path relative(change.relative);
      bool in_pkg = relative.parent_path() == settings_.site_pkg_dir;
      std::string name = relative.filename().string();
      if (in_pkg && hashed_copy_name(name, settings_.output_name)) return;  // the watcher's own
      // A build rewrites its outputs whether or not they changed.
      if (!site_file_changed(change.relative)) return;
      if (in_pkg && bundle_file_name(name, settings_.output_name)) {
        // New names, then a reload: a stylesheet swap would ask for the old name.
        bundle_renamed_ = true;
      } else if (change.relative.ends_with(".css")) {
        changed_styles_.insert(served_path(change.relative, settings_.site_pkg_dir));
      } else {
        site_reload_ = true;
      }
      break;
    }
  }
  if (first_change_.empty())
    first_change_ = (change.tree == SRC ? "src/" : change.tree == WEB ? "web/" : "") + change.relative;
  settle_timer_.expires_after(settle_time);
  settle_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) settle();
  });
}

void DevLoop::settle() {
  if (stopping_) return;
  if (!first_change_.empty() && (server_dirty_ || bundle_dirty_)) say("changed: " + first_change_);
  first_change_.clear();
  if (page_sources_changed_ && !settings_.server_only) {
    // The bundle's key table is rendered by the server's build: it follows that build.
    bundle_dirty_ = true;
    bundle_waits_for_server_ = true;
  }
  page_sources_changed_ = false;
  next_step();
}

void DevLoop::remember_site_files() {
  std::error_code ec;
  const std::string root = settings_.site_root_path();
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (it->is_directory(ec) && ignored_name(name)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    if (auto digest = file_digest(it->path().string())) {
      site_files_[std::filesystem::relative(it->path(), root, ec).string()] = *digest;
    }
  }
}

bool DevLoop::site_file_changed(const std::string& relative) {
  auto digest = file_digest(settings_.site_root_path() + "/" + relative);
  if (!digest) {
    site_files_.erase(relative);  // removed, or too large to compare: pages that use it must know
    return true;
  }
  auto [at, added] = site_files_.try_emplace(relative, *digest);
  if (added) return true;
  if (at->second == *digest) return false;
  at->second = *digest;
  return true;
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

// Builds first, the server's then the bundle's, then the bundle files' new
// names; then the new server is started, and once it answers the pages
// reload, once, which takes in every site file the builds changed. With no
// new server, site changes are announced as they are.
void DevLoop::next_step() {
  if (stopping_ || step_ != nullptr) return;
  if (server_dirty_) {
    server_dirty_ = false;
    build_server();
  } else if (bundle_dirty_ && !bundle_waits_for_server_) {
    bundle_dirty_ = false;
    build_bundle();
  } else if (bundle_renamed_) {
    bundle_renamed_ = false;
    name_bundle();
  } else if (server_built_) {
    server_built_ = false;
    restart_server();
  } else if (!server_starting()) {
    announce_site_changes();
  }
}

bool DevLoop::server_starting() const { return restart_pending_ || waiting_for_port_ || probing_; }

void DevLoop::run_step(std::string what, Command command, std::function<void(bool)> then) {
  say(what);
  std::string error;
  int output_fd = -1;
  command.output = &output_fd;
  step_ = ChildProcess::start(
      io_, command,
      [this, what, then](int status) {
        asio::post(io_, [this, what, then, status] {
          auto output = std::move(step_output_);
          auto done = [this, what, then, status, output] {
            step_.reset();
            if (status != 0) {
              say(what + ": failed with status " + std::to_string(status));
              show_error(what, output ? output->text() : std::string());
            } else if (error_shown_) {
              error_shown_ = false;
              channel_.set_greeting("");
              channel_.broadcast(R"({"view": {"error": null}})");
            }
            if (!stopping_) then(status == 0);
            if (stopping_ && server_ == nullptr && stopped_) std::exchange(stopped_, nullptr)();
            next_step();
          };
          if (output) {
            output->finish(output_drain_time, done);
          } else {
            done();
          }
        });
      },
      error);
  if (step_ != nullptr) {
    step_output_ = std::make_shared<BuildOutput>(io_, output_fd);
    step_output_->start();
  }
  if (step_ == nullptr) {
    say(what + ": " + error);
    asio::post(io_, [this, then] {
      then(false);
      next_step();
    });
  }
}

// The first errors of a failed step go to the open pages, whose hot-reload
// patch script shows them over the page until the next good build's
// {"view": {"error": null}}; pages opened meanwhile get them on connecting.
void DevLoop::show_error(const std::string& what, const std::string& output) {
  std::string errors = first_errors(output);
  if (errors.empty()) {
    std::string_view tail = output;
    if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
    errors = std::string(tail);
  }
  std::string json = "{\"view\": {\"error\": " + json_string(what + ": failed\n\n" + errors) + "}}";
  error_shown_ = true;
  channel_.set_greeting(json);
  channel_.broadcast(json);
}

void DevLoop::build_server() {
  const std::string& build = settings_.build_dir;
  if (!std::filesystem::exists(build + "/build.ninja")) {
    run_step("configuring the development build in " + build,
             Command{{"cmake", "-S", settings_.root, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                      "-DTESSEL_BUILD_TESTS=OFF"},
                     "",
                     {},
                     SIGTERM},
             [this](bool ok) {
               if (ok)
                 server_dirty_ = true;
               else
                 say("the configuration failed; fix it and save a file under src/ to retry");
             });
    return;
  }
  // Ninja itself, not through cmake --build: on SIGTERM it ends the
  // compilers it started, so a build does not outlive the watcher.
  run_step(
      "rebuilding the server",
      Command{
          {"ninja", "-C", build, "-j", std::to_string(settings_.jobs), "tessel", "tessel_key_table"}, "", {}, SIGTERM},
      [this](bool ok) {
        if (ok) {
          server_built_ = true;
          bundle_waits_for_server_ = false;
        } else {
          // Nothing the failed build wrote is announced, and no page reloads.
          site_reload_ = false;
          changed_styles_.clear();
          say(server_ ? "build failed: the last good server keeps running"
                      : "build failed: no server runs until a build succeeds");
        }
      });
}

void DevLoop::build_bundle() {
  run_step("rebuilding the client bundle (web/build)",
           Command{{settings_.root + "/web/build"},
                   settings_.root,
                   {"TESSEL_KEY_TABLE=" + settings_.build_dir + "/tessel_key_table"},
                   SIGTERM},
           [this](bool ok) {
             if (ok)
               bundle_renamed_ = true;  // whether or not its writes have been seen yet
             else
               say("bundle build failed: site/pkg keeps its last files");
           });
}

// Copies the bundle files to names that carry their content's hash and
// writes the hash file the server reads for each page; a page reloads when
// any name changed. The copies of the names given before go.
void DevLoop::name_bundle() {
  run_step("naming the bundle files by their content (scripts/hash-bundle)",
           Command{{settings_.root + "/scripts/hash-bundle", settings_.pkg_path(), settings_.hash_file_path(),
                    settings_.output_name},
                   settings_.root,
                   {},
                   SIGTERM},
           [this](bool ok) {
             if (!ok) {
               forget_bundle_names();
               say("naming failed: new pages name the bundle files without a hash until the next build");
               return;
             }
             BundleHashes named = read_bundle_hashes(settings_.hash_file_path());
             if (named != bundle_hashes_) site_reload_ = true;
             remove_hashed_copies(settings_.pkg_path(), settings_.output_name, bundle_hashes_, named);
             bundle_hashes_ = std::move(named);
             // What was named is the files' content now: the build's writes
             // that are still to be seen count as no change.
             for (std::string_view kind : bundle_kinds) {
               site_file_changed(settings_.site_pkg_dir + "/" + settings_.output_name + "." + std::string(kind));
             }
           });
}

// The hash file and the copies it names go; the server then names the
// bundle files as they are.
void DevLoop::forget_bundle_names() {
  std::error_code ec;
  if (!std::filesystem::remove(settings_.hash_file_path(), ec) && ec) {
    say("cannot remove " + settings_.hash_file_path() + ": " + ec.message());
  }
  remove_hashed_copies(settings_.pkg_path(), settings_.output_name, bundle_hashes_);
  bundle_hashes_.clear();
}

// The new build starts once the old server has ended, however it ends:
// stopped by the SIGINT, killed after the grace time, or crashed. SIGINT is
// the server's immediate stop: a graceful one (SIGTERM) would serve an open
// page's idle keep-alive connection until its time-out, seconds of every save.
void DevLoop::restart_server() {
  if (server_ == nullptr || !server_->running()) {
    server_.reset();
    start_server();
    return;
  }
  say("restarting the server");
  restart_pending_ = true;
  server_->signal(SIGINT);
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
  // Another process on the site's port would answer in our server's place.
  if (std::string problem = bind_problem(endpoint_of(settings_.site_host, settings_.site_port)); !problem.empty()) {
    if (!waiting_for_port_) {
      say("port " + std::to_string(settings_.site_port) + " of " + settings_.site_host +
          (problem == "in use" ? " is held by another process" : " cannot be bound: " + problem) +
          "; the server starts once it is free");
    }
    waiting_for_port_ = true;
    port_timer_.expires_after(port_wait_interval);
    port_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec && waiting_for_port_) start_server();
    });
    return;
  }
  if (waiting_for_port_) say("port " + std::to_string(settings_.site_port) + " is free");
  waiting_for_port_ = false;
  std::string error;
  Command command{{settings_.build_dir + "/tessel"},
                  settings_.root,
                  {"TESSEL_WATCH=1", "TESSEL_HASH_FILES=true", "TESSEL_HASH_FILE=" + settings_.hash_file_path()},
                  SIGKILL};
  server_ = ChildProcess::start(
      io_, command,
      [this](int status) {
        asio::post(io_, [this, status] {
          server_timer_.cancel();
          server_.reset();
          probing_ = false;
          if (stopping_) {
            if (step_ == nullptr && stopped_) std::exchange(stopped_, nullptr)();
            return;
          }
          if (restart_pending_) {
            restart_pending_ = false;
            start_server();
          } else {
            say("the server exited with status " + std::to_string(status) + "; waiting for a change to src/");
            next_step();
          }
        });
      },
      error);
  if (server_ == nullptr) {
    say("cannot start the server: " + error);
    next_step();
    return;
  }
  probing_ = true;
  probe_server(probe_attempts);
}

// Asks the new server for its home page until it answers, then reloads the
// open pages, which would otherwise show the old server's markup.
void DevLoop::probe_server(int attempts_left) {
  if (stopping_ || server_ == nullptr) return;
  if (attempts_left == 0) {
    say("the server did not answer within 15 s");
    probing_ = false;
    next_step();
    return;
  }
  struct Probe {
    tcp::socket socket;
    std::string request;
    std::array<char, 16> reply{};
    asio::steady_timer deadline;
  };
  auto probe =
      std::make_shared<Probe>(Probe{tcp::socket(io_),
                                    "HEAD / HTTP/1.1\r\nHost: " + settings_.site_host + "\r\nConnection: close\r\n\r\n",
                                    {},
                                    asio::steady_timer(io_)});
  pid_t server_pid = server_->pid();
  auto retry = [this, attempts_left, server_pid](bool answered) {
    if (server_ == nullptr || server_->pid() != server_pid) return;  // a newer server is being probed
    if (answered) {
      say("the server answers on http://" + settings_.site_host + ":" + std::to_string(settings_.site_port) +
          "/; pages reload");
      probing_ = false;
      // The reload takes in the site files changed meanwhile.
      site_reload_ = false;
      changed_styles_.clear();
      channel_.broadcast(R"({"all": true})");
      next_step();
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
  probe->socket.async_connect(
      endpoint_of(settings_.site_host, settings_.site_port), [probe, retry](boost::system::error_code ec) {
        if (ec) {
          probe->deadline.cancel();
          return retry(false);
        }
        asio::async_write(probe->socket, asio::buffer(probe->request),
                          [probe, retry](boost::system::error_code ec, std::size_t) {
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
  port_timer_.cancel();
  waiting_for_port_ = false;
  stopped_ = std::move(done);
  if (step_) step_->signal(SIGTERM);
  forget_bundle_names();
  if (server_) {
    server_->signal(SIGINT);
    server_timer_.expires_after(server_stop_time);
    server_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec && server_ && server_->running()) server_->signal(SIGKILL);
    });
  }
  if (step_ == nullptr && server_ == nullptr) std::exchange(stopped_, nullptr)();
}

}  // namespace tessel::dev
