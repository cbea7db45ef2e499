#include "child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tessel::dev {

namespace {

int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(boost::asio::io_context& io, const Command& command,
                                                  ExitHandler on_exit, std::string& error) {
  if (command.argv.empty()) {
    error = "empty command";
    return nullptr;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), command.extra_env.begin(), command.extra_env.end());
  std::vector<char*> argv;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    error = std::string("posix_spawn_file_actions_init: ") + std::strerror(rc);
    return nullptr;
  }
  int rc = 0;
  if (!command.directory.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, command.directory.c_str());
  // The child starts with no signals blocked, whatever the watcher blocks.
  posix_spawnattr_t attributes;
  bool attributes_ready = false;
  if (rc == 0) {
    rc = posix_spawnattr_init(&attributes);
    attributes_ready = rc == 0;
  }
  sigset_t none;
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (attributes_ready) posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    error = command.argv[0] + ": " + std::strerror(rc);
    return nullptr;
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    error = std::string("pidfd_open: ") + std::strerror(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess(io, pid, pidfd, std::move(on_exit)));
  child->await_exit();
  return child;
}

ChildProcess::ChildProcess(boost::asio::io_context& io, pid_t pid, int pidfd, ExitHandler on_exit)
    : pid_(pid), pidfd_(io, pidfd), on_exit_(std::move(on_exit)) {}

ChildProcess::~ChildProcess() {
  boost::system::error_code ignored;
  pidfd_.cancel(ignored);
  if (running_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::signal(int number) {
  if (running_ && kill(pid_, number) != 0 && errno != ESRCH) {
    std::fprintf(stderr, "tessel_dev: kill %d: %s\n", static_cast<int>(pid_), std::strerror(errno));
  }
}

// The pidfd turns readable when the process ends; the handler runs on the
// event loop and may destroy this object.
void ChildProcess::await_exit() {
  pidfd_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the object is going away
    int wait_status = 0;
    pid_t done = waitpid(pid_, &wait_status, WNOHANG);
    if (done == 0) {
      await_exit();
      return;
    }
    running_ = false;
    int status = done == pid_ ? exit_status(wait_status) : 255;
    ExitHandler handler = std::move(on_exit_);
    if (handler) handler(status);
  });
}

}  // namespace tessel::dev
