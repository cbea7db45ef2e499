/*
 * Runs a server binary as a child process in a scratch directory and talks to it over TCP.
 * RunningServer picks a port, writes the settings and any site files, forks the child and probes
 * by connecting until it listens. The child's output goes to two files in its directory, which the
 * waiting methods read afresh each time. Whichever wait reaps the child sets exited_ and status_,
 * and the other methods check exited_ before touching the pid again. Client collects received
 * bytes in buffer_ and takes responses off its front, so pipelined answers come out in order.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessel::testing {

namespace fs = std::filesystem;
using namespace std::chrono;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tessel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the mutable string. On failure path_ stays empty, and
  // the destructor then removes nothing.
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the zeroed struct, which asks the kernel to choose one; getsockname
  // reads the choice back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ServerProcess::ServerProcess(const std::string& dir, std::vector<std::string> env, std::vector<std::string> launcher) {
  const char* override_binary = std::getenv("TESSEL_TEST_BINARY");
  // Added after the launcher's own arguments; without a launcher it becomes argv[0], the program
  // execve runs. execve does not search PATH, so argv[0] has to be a path.
  launcher.push_back(override_binary && *override_binary ? override_binary : TESSEL_BINARY);
  out_path_ = dir + "/.stdout";
  err_path_ = dir + "/.stderr";
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // The "=" makes the whole name match. A caller's own "TSAN_OPTIONS=..." wins over the
    // inherited value.
    std::string prefix = std::string(keep) + "=";
    bool given = false;
    for (const std::string& e : env) given = given || e.rfind(prefix, 0) == 0;
    if (const char* v = std::getenv(keep); v && !given) env.push_back(prefix + v);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // _exit skips the atexit handlers and stdio buffers copied from the parent, which exit would
    // run and flush a second time.
    if (::chdir(dir.c_str()) != 0) _exit(127);
    // Opened after the chdir, so `dir` must be absolute for these to be the files the parent
    // reads.
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& a : launcher) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

// SIGKILL cannot be caught, so the blocking wait ends, and it leaves no zombie. A child already
// reaped is skipped because its pid may have been reused.
ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ServerProcess::wait_listening(unsigned short port, milliseconds limit) {
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    Client c(port);
    if (c.connected()) return true;
    // A child that dies during startup ends the wait at once instead of using up the limit. Its
    // status is kept for wait_exit, since a child can be reaped just once.
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool wait_refused(unsigned short port, milliseconds limit) {
  auto end = steady_clock::now() + limit;
  while (Client(port).connected()) {
    if (steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void ServerProcess::signal(int signo) {
  if (!exited_) ::kill(pid_, signo);
}

// A file the child has not created yet reads as an empty string.
static std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ServerProcess::read_stdout() { return slurp(out_path_); }
std::string ServerProcess::read_stderr() { return slurp(err_path_); }

bool ServerProcess::wait_stderr(std::string_view text, milliseconds limit) {
  auto end = steady_clock::now() + limit;
  while (read_stderr().find(text) == std::string::npos) {
    if (steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::optional<ProcessOutput> ServerProcess::wait_exit(milliseconds limit) {
  auto end = steady_clock::now() + limit;
  while (!exited_) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      break;
    }
    if (steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  ProcessOutput o;
  // An exit with code 3 gives 3; death by SIGKILL gives -1.
  o.exit_status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  o.out = read_stdout();
  o.err = read_stderr();
  return o;
}

void write_settings(const TempDir& dir, unsigned short port, const std::string& extra) {
  dir.write("tessel.toml", "[site]\noutput-name = \"tessel\"\nsite-root = \"site\"\nsite-addr = \"127.0.0.1:" +
                               std::to_string(port) + "\"\n" + extra);
}

RunningServer::RunningServer(const std::string& extra_settings, std::vector<std::string> env, bool with_site) {
  port = free_port();
  write_settings(dir, port, extra_settings);
  if (with_site) {
    dir.write("site/pkg/tessel.js", "export default function init() {}\n");
    dir.write("site/website.css", "body { margin: 0; }\n");
  }
  // Declared after dir, process is destroyed before it, so the server is killed before its
  // directory is removed.
  process.emplace(dir.path(), std::move(env));
  process->wait_listening(port);
}

Client::Client(unsigned short port, const char* host) {
  // A colon marks an IPv6 literal. The host must be numeric, as inet_pton resolves no names.
  bool v6 = std::strchr(host, ':') != nullptr;
  // Close-on-exec keeps a server started later from inheriting this socket, which would hold the
  // connection open after the Client closes it.
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// One read into the buffer; false on time-out or end.
bool Client::fill(milliseconds limit) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A time-out leaves eof_ unset, which is how callers tell it from the end of the connection.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // A reset counts as the end, just like an orderly close.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Client::read_all(milliseconds limit) {
  auto end = steady_clock::now() + limit;
  while (!eof_) {
    auto left = duration_cast<milliseconds>(end - steady_clock::now());
    if (left.count() <= 0 || (!fill(left) && !eof_)) break;
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

// Makes one fill at most, so the result is what was buffered plus up to 65536 bytes. It may be
// part of a response, or empty.
std::string Client::read_some(milliseconds limit) {
  fill(limit);
  std::string out;
  out.swap(buffer_);
  return out;
}

bool Client::closed_within(milliseconds limit) {
  auto end = steady_clock::now() + limit;
  while (!eof_) {
    auto left = duration_cast<milliseconds>(end - steady_clock::now());
    if (left.count() <= 0) return false;
    // Bytes that arrive before the close are kept in buffer_ for later reads.
    fill(left);
  }
  return true;
}

bool Client::readable_within(milliseconds limit) {
  if (!buffer_.empty() || eof_) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// A missing field and an empty value both give "".
std::string Client::Response::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// On a time-out or early close while framing is awaited, the result comes back with `complete`
// false, and unconsumed bytes stay in buffer_.
Client::Response Client::read_response(bool head_only, milliseconds limit) {
  auto end = steady_clock::now() + limit;
  // Never below 1 ms: poll takes a negative time-out as no limit, so a deadline just passed could
  // block forever.
  auto left = [&] { return std::max(milliseconds(1), duration_cast<milliseconds>(end - steady_clock::now())); };
  Response r;
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (steady_clock::now() >= end || !fill(left())) return r;
  // Keeps the last field's line end and drops the blank line. For "HTTP/1.1 200 OK\r\nA:
  // b\r\n\r\n" head_end is 21, so head gets 23 bytes and 25 are erased.
  r.head = buffer_.substr(0, head_end + 2);
  buffer_.erase(0, head_end + 4);
  // Offset 9 is just past "HTTP/1.1 "; atoi stops at the space after the code.
  r.status = std::atoi(r.head.c_str() + 9);
  std::istringstream lines(r.head);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t v = line.find_first_not_of(' ', colon + 1);
    r.headers.emplace(name, v == std::string::npos ? "" : line.substr(v));
  }
  // These answers carry no body even when they have a Content-Length; waiting for one would
  // swallow the next response or time out.
  if (head_only || r.status == 304 || r.status == 204 || r.status / 100 == 1) {
    r.complete = true;
    return r;
  }
  std::string length = r.header("content-length");
  if (!length.empty()) {
    std::size_t n = std::stoull(length);
    while (buffer_.size() < n)
      if (steady_clock::now() >= end || !fill(left())) return r;
    // Bytes beyond n belong to the next pipelined response and stay buffered.
    r.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
    r.complete = true;
    return r;
  }
  if (r.header("transfer-encoding") == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos)
        if (steady_clock::now() >= end || !fill(left())) return r;
      // The size is hexadecimal, "1f" being 31; parsing stops at a ";", so chunk extensions are
      // ignored.
      std::size_t size = std::stoull(buffer_.substr(0, eol), nullptr, 16);
      // Waits for size line, data and closing CRLF together: "5\r\nhello\r\n" has eol 1 and needs
      // 1 + 2 + 5 + 2 = 10 bytes.
      while (buffer_.size() < eol + 2 + size + 2)
        if (steady_clock::now() >= end || !fill(left())) return r;
      if (size == 0) {
        // The last chunk "0\r\n\r\n" is 5 bytes, eol 1 plus 4; no trailer fields are expected.
        buffer_.erase(0, eol + 4);
        r.complete = true;
        return r;
      }
      r.chunks.push_back(buffer_.substr(eol + 2, size));
      r.body += r.chunks.back();
      buffer_.erase(0, eol + 2 + size + 2);
    }
  }
  // With neither framing the body runs to the close, so it is complete only if the end was seen.
  r.body = read_all(left());
  r.complete = eof_;
  return r;
}

Client::Response fetch(unsigned short port, const std::string& raw_request, bool head_only) {
  Client c(port);
  c.send(raw_request);
  return c.read_response(head_only);
}

}  // namespace tessel::testing
