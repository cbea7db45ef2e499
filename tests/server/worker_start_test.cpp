// A server whose workers cannot build their services does not start, and
// says why: the step and the OS error number behind it, from the worker's
// thread up to start_server's answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "server/application.hpp"
#include "server/runtime.hpp"
#include "server/worker.hpp"

namespace tessel {
namespace {

// One way for a build to fail: `why` labels the assertions, and `os_error` is the number `start`
// must report, 0 when the exception carries no OS error.
struct FailedBuild {
  const char* why;
  ApplicationFactory factory;
  int os_error;
};

// The factories throw only when called, so making this list is harmless. `bad_alloc` holds no
// error number of its own, yet the expected answer is ENOMEM.
std::vector<FailedBuild> failed_builds() {
  return {
      {"a system error",
       []() -> std::unique_ptr<Application> { throw std::system_error(EMFILE, std::generic_category()); }, EMFILE},
      {"no memory", []() -> std::unique_ptr<Application> { throw std::bad_alloc(); }, ENOMEM},
      {"no OS error behind it", []() -> std::unique_ptr<Application> { throw std::runtime_error("no"); }, 0},
  };
}

TEST(WorkerStart, AFailedBuildIsTheOsErrorBehindIt) {
  for (const FailedBuild& c : failed_builds()) {
    Worker worker(0, c.factory, 1, WorkerEvents{}, ServerLimits{});
    Status<int> started = worker.start();
    ASSERT_FALSE(started.ok()) << c.why;
    EXPECT_EQ(started.error(), c.os_error) << c.why;
    // The failed start alone must leave the worker stopped, since nothing here calls `stop` or
    // `join` before it is destroyed.
    EXPECT_TRUE(worker.stopped()) << c.why;
  }
}

TEST(WorkerStart, TheServerReportsTheStepAndTheError) {
  for (const FailedBuild& c : failed_builds()) {
    // Each case needs a fresh listener, because `start_server` takes ownership of the descriptor
    // even when it fails.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one and the test needs no fixed port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    boost::asio::io_context main_io{1};
    // `main_io` is never run here, so the failure has to come back in the return value, not
    // through a posted handler.
    auto started = start_server(main_io, listener, c.factory, ServerLimits{}, [] {});
    ASSERT_FALSE(started.ok()) << c.why;
    EXPECT_EQ(started.error().what, "a worker could not build its services") << c.why;
    EXPECT_EQ(started.error().os_error, c.os_error) << c.why;
    // F_GETFD gives -1 for a descriptor that is no longer open, which is also why the test does
    // not close it.
    EXPECT_EQ(::fcntl(listener, F_GETFD), -1) << c.why << ": the server closed the listener it was given";
  }
}

}  // namespace
}  // namespace tessel
