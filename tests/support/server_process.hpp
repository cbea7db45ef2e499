// Runs the real server binary in a scratch directory and talks to it over
// loopback with raw sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::testing {

// A scratch directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file (parent directories created) relative to the directory.
  void write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

// Waits up to `limit` until a connection to the port on 127.0.0.1 is
// refused: nothing listens there any more.
bool wait_refused(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(5));

struct ProcessOutput {
  int exit_status = -1;  // -1 when still running or killed by a signal
  std::string out;
  std::string err;
};

class ServerProcess {
 public:
  // Starts the binary in `dir` with exactly `env` as its environment (plus
  // PATH). Does not wait for it to listen. With a `launcher` (a command and
  // its arguments, such as a program that drops privileges), the binary's
  // path is passed as the launcher's last argument. TESSEL_TEST_BINARY, when
  // set, names the binary to run instead of the one built with the tests.
  ServerProcess(const std::string& dir, std::vector<std::string> env = {}, std::vector<std::string> launcher = {});
  ~ServerProcess();  // kills the process if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until a TCP connection to the port succeeds.
  bool wait_listening(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void signal(int signo);
  // Waits for the exit; nullopt after `limit`.
  std::optional<ProcessOutput> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string read_stdout();  // what has been written so far
  std::string read_stderr();
  // Waits up to `limit` for `text` in standard error: error lines are written
  // by the server's log thread a moment after the event that caused them.
  bool wait_stderr(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  bool exited_ = false;
  int status_ = 0;  // as waitpid reported it, once exited_
};

// Writes tessel.toml with output-name "tessel", site-root "site" and the
// port; `extra` lines are added under the table header.
void write_settings(const TempDir& dir, unsigned short port, const std::string& extra = "");

// Starts a server on a free port in a fresh directory and waits for it.
struct RunningServer {
  TempDir dir;
  unsigned short port = 0;
  std::optional<ServerProcess> process;
  explicit RunningServer(const std::string& extra_settings = "", std::vector<std::string> env = {},
                         bool with_site = true);
};

// A raw client connection with a receive time-out.
class Client {
 public:
  explicit Client(unsigned short port, const char* host = "127.0.0.1");
  ~Client();
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  void shutdown_write();
  // Everything until the peer closes or `limit` passes.
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(8));
  // Reads until `bytes` holds at least one complete response (or time-out).
  std::string read_some(std::chrono::milliseconds limit);
  // True when the peer closed (read returned 0 or reset) within `limit`.
  bool closed_within(std::chrono::milliseconds limit);
  // True when bytes (or the close) wait to be read within `limit`; reads nothing.
  bool readable_within(std::chrono::milliseconds limit);
  int fd() const { return fd_; }

  struct Response {
    int status = 0;
    std::string head;                                 // status line and fields
    std::multimap<std::string, std::string> headers;  // lower-case names
    std::string body;                                 // decoded (chunked removed)
    std::vector<std::string> chunks;                  // chunk data when chunked
    bool complete = false;
    std::string header(const std::string& lower_name) const;
  };
  // Reads one response, framed by Content-Length, chunks or close. `head_only`
  // for answers to HEAD.
  Response read_response(bool head_only = false, std::chrono::milliseconds limit = std::chrono::seconds(8));

 private:
  bool fill(std::chrono::milliseconds limit);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a new connection; the answer.
Client::Response fetch(unsigned short port, const std::string& raw_request, bool head_only = false);

}  // namespace tessel::testing
