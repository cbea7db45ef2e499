/*
 * Starts a command in a forked child and reports its end through the event loop. `start` prepares
 * the argument and environment arrays, forks, then reads a close-on-exec pipe on which the child
 * names a step that failed. Only when that pipe closes without data does it open a pidfd and build
 * the object that waits on it. `running_` tells `signal` and the destructor whether the pid may
 * still be used.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tessel::dev {

namespace {

// Follows the shell's convention: a process ended by SIGKILL (9) gives 137.
int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

// Reports the failing step and errno on `report`, and ends the child.
[[noreturn]] void fail_child(int report, int step) {
  int code[2] = {step, errno};
  // Two ints are far below PIPE_BUF, so the parent never sees half a report.
  ssize_t ignored = write(report, code, sizeof code);
  (void)ignored;
  // Unlike exit, this does not flush the stdio buffers copied from the watcher, whose text would
  // otherwise come out twice.
  _exit(127);
}

// In the forked child: only calls that are safe there.
[[noreturn]] void run_child(const Command& command, char** argv, char** envp, int report, int output_write,
                            pid_t watcher) {
  auto fail = [report](int step) { fail_child(report, step); };
  // The kernel ties this signal to the thread that forked, so `start` belongs on a thread that
  // lasts as long as the watcher.
  if (prctl(PR_SET_PDEATHSIG, command.death_signal) != 0) fail(1);
  // The watcher may have ended before the death signal was armed.
  if (getppid() != watcher) _exit(127);
  // The child's pid becomes its group id, which is what kill(-pid) relies on later. Done before
  // the exec, it holds once `start` sees the report pipe close.
  if (setpgid(0, 0) != 0) fail(2);
  // Nothing but the standard streams passes on, not even what the watcher
  // itself was given: the report pipe closes on exec as well.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(7);
  // The signal mask survives exec: signals blocked in the watcher would stay blocked in the
  // command.
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(3);
  if (output_write >= 0) {
    // The duplicates do not carry close-on-exec, so they outlive the exec while the pipe's own
    // descriptors close.
    if (dup2(output_write, STDOUT_FILENO) < 0 || dup2(output_write, STDERR_FILENO) < 0) fail(4);
  }
  if (!command.directory.empty() && chdir(command.directory.c_str()) != 0) fail(5);
  // Returns only on failure. A relative program path with a slash is resolved from the directory
  // just entered.
  execvpe(argv[0], argv, envp);
  fail_child(report, 6);
}

// Indexed by the step numbers given to `fail`; close_range runs third but has number 7. A new step
// needs a name here and a higher bound in `start`.
constexpr const char* step_names[] = {"", "prctl", "setpgid", "sigprocmask", "dup2", "chdir", "exec", "close_range"};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(boost::asio::io_context& io, const Command& command,
                                                  ExitHandler on_exit, std::string& error) {
  if (command.argv.empty()) {
    error = "empty command";
    return nullptr;
  }
  // An added variable replaces the watcher's own of the same name.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& added : command.extra_env) replaced = replaced || name_of(added) == name_of(*e);
    if (!replaced) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), command.extra_env.begin(), command.extra_env.end());
  // These pointers lead into `command.argv` and `env_text`, which must stay unchanged until the
  // fork. Building the arrays now keeps allocation out of the child.
  std::vector<char*> argv;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe2: ") + std::strerror(errno);
    return nullptr;
  }
  int output[2] = {-1, -1};
  if (command.output != nullptr && pipe2(output, O_CLOEXEC) != 0) {
    error = std::string("pipe2: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return nullptr;
  }
  auto close_output = [&output] {
    for (int& fd : output) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  };
  pid_t watcher = getpid();
  pid_t pid = fork();
  if (pid == 0) run_child(command, argv.data(), envp.data(), report[1], output[1], watcher);
  int fork_errno = errno;
  // While the parent held this end open, the read below would never reach end of file after a
  // successful exec.
  close(report[1]);
  if (output[1] >= 0) {
    close(output[1]);
    output[1] = -1;
  }
  if (pid < 0) {
    close(report[0]);
    close_output();
    error = std::string("fork: ") + std::strerror(fork_errno);
    return nullptr;
  }
  // The report pipe closes on a successful exec, or carries the failing step.
  int code[2] = {0, 0};
  ssize_t got;
  do {
    got = read(report[0], code, sizeof code);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got != 0) {
    // The child is ending by itself here, so this wait is short and leaves no zombie.
    waitpid(pid, nullptr, 0);
    close_output();
    if (got == static_cast<ssize_t>(sizeof code) && code[0] > 0 && code[0] <= 7) {
      // A report of {5, ENOENT} for "tool" reads "tool: chdir: No such file or directory".
      error = command.argv[0] + ": " + step_names[code[0]] + ": " + std::strerror(code[1]);
    } else {
      error = command.argv[0] + ": the child did not start";
    }
    return nullptr;
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by definition
  if (pidfd < 0) {
    error = std::string("pidfd_open: ") + std::strerror(errno);
    // By now the command itself is running; without the kill, waitpid would block until it ended.
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close_output();
    return nullptr;
  }
  if (command.output != nullptr) {
    // Only the read end becomes non-blocking; the command's writes still block when the pipe is
    // full.
    if (fcntl(output[0], F_SETFL, O_NONBLOCK) != 0) {
      error = std::string("fcntl: ") + std::strerror(errno);
      close(pidfd);
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close_output();
      return nullptr;
    }
    *command.output = output[0];
  }
  // The object takes over the pidfd, but not the output's read end, which is left to the caller.
  std::unique_ptr<ChildProcess> child(new ChildProcess(io, pid, pidfd, std::move(on_exit)));
  child->await_exit();
  return child;
}

ChildProcess::ChildProcess(boost::asio::io_context& io, pid_t pid, int pidfd, ExitHandler on_exit)
    : pid_(pid), pidfd_(io, pidfd), on_exit_(std::move(on_exit)) {}

ChildProcess::~ChildProcess() {
  boost::system::error_code ignored;
  // A wait still pending completes with an error, on which its handler returns without using the
  // object.
  pidfd_.cancel(ignored);
  if (running_) {
    // The exit handler is not called for a process ended here.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::signal(int number) {
  // ESRCH means that no process is left in the group, and is not reported.
  if (running_ && kill(-pid_, number) != 0 && errno != ESRCH) {
    std::fprintf(stderr, "tessel_dev: kill -%d: %s\n", static_cast<int>(pid_), std::strerror(errno));
  }
}

// The pidfd turns readable when the process ends; the handler runs on the
// event loop and may destroy this object.
void ChildProcess::await_exit() {
  pidfd_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the object is going away
    int wait_status = 0;
    // WNOHANG keeps the event loop from blocking; 0 means there is nothing to reap yet, so the
    // wait is armed again.
    pid_t done = waitpid(pid_, &wait_status, WNOHANG);
    if (done == 0) {
      await_exit();
      return;
    }
    // The pid may be reused once reaped, so this is cleared before the handler can call back in.
    running_ = false;
    int status = done == pid_ ? exit_status(wait_status) : 255;
    // Moved to the stack so that the function outlives the object if the call destroys it; no
    // member may be used after the call.
    ExitHandler handler = std::move(on_exit_);
    if (handler) handler(status);
  });
}

}  // namespace tessel::dev
