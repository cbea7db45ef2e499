// The development loop: changes under src/ rebuild and restart the server,
// changes under web/ rebuild the bundle, changes under the site root tell the
// open pages to swap a stylesheet or reload. Each new content of the bundle
// files is served under new names (bundle_names.hpp). One build runs at a
// time; the server that last built keeps running while a build fails, and a
// save reloads the open pages once at most (never after a failed build).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "build_output.hpp"
#include "bundle_names.hpp"
#include "child_process.hpp"
#include "dev_settings.hpp"
#include "file_watch.hpp"
#include "reload_channel.hpp"

namespace tessel::dev {

class DevLoop {
 public:
  DevLoop(boost::asio::io_context& io, DevSettings settings);

  // False with `error` set when a tree cannot be watched.
  bool start(std::string& error);
  // Stops the server and any build; `done` runs once both are gone.
  void stop(std::function<void()> done);

 private:
  enum Tree { SRC, WEB, SITE };
  void changed(const FileChange& change);
  void settle();  // runs once the changes of one save have all arrived
  void next_step();
  void run_step(std::string what, Command command, std::function<void(bool)> then);
  void build_server();
  void build_bundle();
  void name_bundle();
  void forget_bundle_names();
  void restart_server();
  void start_server();
  void probe_server(int attempts_left);
  void announce_site_changes();
  bool server_starting() const;
  void show_error(const std::string& what, const std::string& output);
  void remember_site_files();
  bool site_file_changed(const std::string& relative);  // and remembers its new content

  boost::asio::io_context& io_;
  DevSettings settings_;
  FileWatch watch_;
  ReloadChannel channel_;
  boost::asio::steady_timer settle_timer_;
  boost::asio::steady_timer server_timer_;
  boost::asio::steady_timer port_timer_;
  std::unique_ptr<ChildProcess> step_;  // the build running now, if any
  std::shared_ptr<BuildOutput> step_output_;
  bool error_shown_ = false;              // the open pages show a failed build's errors
  std::unique_ptr<ChildProcess> server_;  // the last good server
  bool server_dirty_ = true;              // the first pass builds everything it needs
  bool bundle_dirty_ = false;
  bool bundle_waits_for_server_ = false;  // its key table comes from a server build not yet good
  bool bundle_renamed_ = true;            // the bundle files changed since they were last named
  BundleHashes bundle_hashes_;            // the names the server gives them now
  bool server_built_ = false;             // a new server binary waits to be started
  bool restart_pending_ = false;          // it starts once the old server has ended
  bool waiting_for_port_ = false;         // another process holds the site's port
  bool probing_ = false;                  // the new server has not answered yet
  bool page_sources_changed_ = false;
  bool site_reload_ = false;
  std::set<std::string> changed_styles_;  // URL paths without the leading "/"
  std::string first_change_;
  std::map<std::string, std::size_t> site_files_;  // digests of the site root's files
  bool stopping_ = false;
  std::function<void()> stopped_;
};

// The URL path, without its leading "/", that serves `relative` (a path below
// the site root): pkg files under their own mount, the rest under /assets.
std::string served_path(const std::string& relative, const std::string& pkg_dir);

}  // namespace tessel::dev
