/*
 * Checks thread naming by having short-lived threads name themselves and read the result back from
 * the kernel through /proc.
 */
#include "base/thread_name.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace tessel {
namespace {

std::string own_name() {
  std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// What ps and bench/accept-thread read: the prefix with its number, cut at
// the kernel's 15 bytes rather than refused.
TEST(ThreadName, NamesAppearInProcAndLongOnesAreCut) {
  struct Case {
    const char* prefix;
    std::size_t number;
    const char* expected;
  };
  for (Case c : {Case{"tessel-worker", 3, "tessel-worker3"}, Case{"tessel-worker", 12, "tessel-worker12"},
                 Case{"tessel-worker", 123, "tessel-worker12"}}) {
    std::string seen;
    bool named = false;
    // A fresh thread keeps the test runner's own name unchanged, and the join makes both results
    // ready to read.
    std::thread([&] {
      named = name_this_thread(c.prefix, c.number);
      seen = own_name();
    }).join();
    EXPECT_TRUE(named) << c.expected;
    EXPECT_EQ(seen, c.expected);
  }
  std::string seen;
  std::thread([&] {
    EXPECT_TRUE(name_this_thread("tessel-accept-and-more"));
    seen = own_name();
  }).join();
  EXPECT_EQ(seen, "tessel-accept-a");
}

}  // namespace
}  // namespace tessel
