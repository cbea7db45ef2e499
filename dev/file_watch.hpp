// Watches directory trees with inotify: every directory below each root,
// including ones created later, minus the names that hold build output.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tessel::dev {

struct FileChange {
  std::size_t tree;      // index of the root, in the order of add_tree calls
  std::string relative;  // path below that root
};

class FileWatch {
 public:
  using ChangeHandler = std::function<void(const FileChange&)>;

  // Throws std::system_error when inotify is unavailable.
  FileWatch(boost::asio::io_context& io, ChangeHandler on_change);

  // Watches `root` and everything below it; false with `error` set when the
  // root cannot be watched.
  bool add_tree(const std::string& root, std::string& error);
  void start() { read(); }

 private:
  struct Watched {
    std::size_t tree;
    std::string relative_dir;  // "" for the root
  };
  void add_directory(std::size_t tree, const std::string& relative_dir);
  void read();
  void dispatch(std::size_t length);

  boost::asio::posix::stream_descriptor inotify_;
  ChangeHandler on_change_;
  std::vector<std::string> roots_;
  std::unordered_map<int, Watched> watched_;
  alignas(8) char buffer_[16384];
};

// Names never watched: build trees, installed packages, version control.
bool ignored_name(const std::string& name);

}  // namespace tessel::dev
