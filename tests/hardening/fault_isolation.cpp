// Faults of one client, one file or the environment stay with what they hit:
// no bytes of one answer reach another client, no limit on threads or
// descriptors ends or hangs the process, no client holds memory or a
// connection without bound, and a stop signal always stops.
// TESSEL_TEST_BINARY runs these against another build of the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "hardening/hardening_support.hpp"
#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const std::string page_request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

bool is_page(const Client::Response& r) {
  return r.complete && r.status == 200 && r.header("content-type") == "text/html" &&
         r.body.find("</html>") != std::string::npos;
}

void write_file(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// A server on one processor, so every connection shares its one worker.
class OneWorkerServer {
 public:
  // `prepare` runs on the directory before the server starts.
  explicit OneWorkerServer(std::vector<std::string> launcher = {}, unsigned long open_files = 0,
                           const std::function<void(const TempDir&)>& prepare = {}) {
    port_ = free_port();
    write_settings(dir_, port_);
    dir_.write("site/website.css", "body { margin: 0; }\n");
    dir_.write("site/pkg/tessel.js", "export default function init() {}\n");
    if (prepare) prepare(dir_);
    ChildLimits limits(open_files, true);
    process_.emplace(dir_.path(), std::vector<std::string>{}, std::move(launcher));
  }

  bool listening() { return process_->wait_listening(port_); }
  // A stop signal ends the process with status 0 and nothing on standard error.
  void expect_clean_stop() {
    process_->signal(SIGTERM);
    auto out = process_->wait_exit(15s);
    ASSERT_TRUE(out.has_value()) << "still running 15 s after SIGTERM";
    EXPECT_EQ(out->exit_status, 0) << "stderr: " << out->err;
  }
  Client::Response get(const std::string& request, std::chrono::milliseconds limit = 5s) {
    Client c(port_);
    c.send(request);
    return c.read_response(false, limit);
  }

  TempDir dir_;
  unsigned short port_ = 0;
  std::optional<ServerProcess> process_;
};

// A stylesheet rewritten in place while it is served (as a deploy or `cp`
// does): an answer whose file shrank under it ends its own connection, and
// the next client on the worker gets its own answer and nothing else.
TEST(FaultIsolation, FileShrinkingUnderAnAnswerNeverReachesAnotherClient) {
  OneWorkerServer server;
  const std::string css_path = server.dir_.path() + "/site/pkg/style.css";
  const std::string css(20000, 'a');
  write_file(css_path, css);
  ASSERT_TRUE(server.listening());

  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    auto end = steady::now() + 8s;
    while (!done && steady::now() < end) {
      int fd = ::open(css_path.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) continue;
      for (std::size_t at = 0; at < css.size(); at += 4096)
        if (::write(fd, css.data() + at, std::min<std::size_t>(4096, css.size() - at)) < 0) break;
      ::close(fd);
    }
  });
  int pages = 0, foreign = 0, cut_short = 0;
  auto end = steady::now() + 6s;
  for (int i = 0; i < 1500 && steady::now() < end; ++i) {
    Client file_client(server.port_);
    Client page_client(server.port_);
    file_client.send("GET /pkg/style.css HTTP/1.1\r\nHost: t\r\n\r\n");
    page_client.send(page_request);
    auto page = page_client.read_response(false, 3s);
    ++pages;
    if (!is_page(page)) ++foreign;
    auto file = file_client.read_response(false, 1s);
    if (file.status == 200 && file.body.size() != css.size()) ++cut_short;
  }
  done = true;
  rewriter.join();
  print_figures("shrinking_file",
                {{"page_answers", pages}, {"foreign_or_broken", foreign}, {"files_cut_short", cut_short}});
  EXPECT_EQ(foreign, 0) << "a page answer carried another answer's bytes";
  EXPECT_GT(pages, 100);
  server.expect_clean_stop();
}

// Runs the server as a user of its own with at most `threads` tasks, so a
// pool thread for a file read cannot be started. That user may not reach the
// build folder (a checkout under a private folder), so it runs a copy of the
// binary in the server's directory, which it can read.
class ThreadLimitedServer : public OneWorkerServer {
 public:
  static std::vector<std::string> launcher(unsigned threads) {
    std::string uid = std::to_string(40000 + ::getpid() % 20000);
    // The binary's own path, appended last, is the shell's $0 and unused.
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
    command.insert(command.end(), {"/usr/bin/prlimit", "--nproc=" + std::to_string(threads)});
    command.insert(command.end(), {"/bin/sh", "-c", "exec ./tessel"});
    return command;
  }
  explicit ThreadLimitedServer(unsigned threads) : OneWorkerServer(launcher(threads), 0, readable_by_all) {}

  static void readable_by_all(const TempDir& dir) {
    const char* override_binary = std::getenv("TESSEL_TEST_BINARY");
    std::error_code copy_error;
    std::filesystem::copy_file(override_binary && *override_binary ? override_binary : TESSEL_BINARY,
                               dir.path() + "/tessel", copy_error);
    EXPECT_FALSE(copy_error) << "copying the binary: " << copy_error.message();
    ::chmod((dir.path() + "/tessel").c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    for (const char* d : {"/site", "/site/pkg"}) ::chmod((dir.path() + d).c_str(), 0755);
    for (const char* f : {"/tessel.toml", "/site/website.css", "/site/pkg/tessel.js"})
      ::chmod((dir.path() + f).c_str(), 0644);
  }
};

void drop_from_page_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

TEST(FaultIsolation, ThreadThatCannotStartEndsOnlyItsRequest) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and prlimit to run the server as a limited user";
  // The main thread, the accept thread and one worker: no room for a pool thread.
  ThreadLimitedServer server(3);
  const std::string big = server.dir_.path() + "/site/pkg/big.bin";
  write_file(big, std::string(4 << 20, 'b'));
  ASSERT_TRUE(server.listening());
  ASSERT_TRUE(is_page(server.get(page_request)));

  int cut = 0;
  for (int i = 0; i < 3; ++i) {
    drop_from_page_cache(big);
    auto r = server.get("GET /pkg/big.bin HTTP/1.1\r\nHost: t\r\n\r\n", 3s);
    cut += !(r.complete && r.body.size() == (4u << 20));
    // Everyone else is still served by the same worker.
    EXPECT_TRUE(is_page(server.get(page_request))) << "round " << i;
  }
  print_figures("thread_limit", {{"file_answers_cut", cut}});
  server.expect_clean_stop();
}

// Clients that pipeline a stream of requests and never read: the worker
// keeps about one answer for each, not all of them.
TEST(FaultIsolation, PipelinedRequestsWithoutReadingHoldBoundedMemory) {
  OneWorkerServer server;
  ASSERT_TRUE(server.listening());
  ASSERT_TRUE(is_page(server.get(page_request)));
  const long rss_before = resident_kib(server.process_->pid());
  std::string burst;
  while (burst.size() < 65536) burst += page_request;
  const std::size_t requests = burst.size() / page_request.size();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Client>(server.port_));
    clients.back()->send(burst);
  }
  std::this_thread::sleep_for(1500ms);
  const long rss_stalled = resident_kib(server.process_->pid());
  // Others are served meanwhile.
  EXPECT_TRUE(is_page(server.get(page_request)));

  // Once a client reads, every one of its answers arrives, in order.
  std::size_t answered = 0;
  for (; answered < requests; ++answered)
    if (!is_page(clients[0]->read_response(false, 5s))) break;
  print_figures("pipelining_without_reading", {{"clients", 20},
                                               {"requests_per_client", static_cast<long>(requests)},
                                               {"rss_kib_before", rss_before},
                                               {"rss_kib_stalled", rss_stalled},
                                               {"answers_read_by_one", static_cast<long>(answered)}});
  EXPECT_EQ(answered, requests);
  if (!sanitized_build()) {
    EXPECT_LT(rss_stalled - rss_before, 32 * 1024) << "answers are piling up in memory";
  }
  clients.clear();
  server.expect_clean_stop();
}

// However few descriptors the process may have, it serves, or waits for
// descriptors and stops on SIGTERM, or reports an OS error and exits with
// status 1: it never hangs past its stop signal and never dies of a signal.
TEST(FaultIsolation, FewDescriptorsEitherServeOrFailCleanly) {
  if (sanitized_build())
    GTEST_SKIP() << "the sanitizers' type checks probe memory through a pipe, which fails with no descriptor "
                    "left; the release build runs this";
  int served = 0, starved = 0, refused = 0;
  for (unsigned long open_files : {8ul, 9ul, 10ul, 11ul, 12ul, 13ul, 14ul, 15ul, 16ul, 18ul, 20ul, 24ul, 32ul}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(open_files));
    OneWorkerServer server({}, open_files);
    server.process_->wait_listening(server.port_, 3s);
    // A refusal may come after the listener is open (a worker's descriptors
    // are made after it), so how the process ended tells the cases apart,
    // not when it did.
    Client c(server.port_);
    if (c.connected() && c.send(page_request) && is_page(c.read_response(false, 2s))) {
      ++served;
      server.expect_clean_stop();
      continue;
    }
    server.process_->signal(SIGTERM);
    auto out = server.process_->wait_exit(15s);
    ASSERT_TRUE(out.has_value()) << "still running 15 s after SIGTERM";
    if (out->exit_status == 1) {
      ++refused;
      EXPECT_EQ(out->err.rfind("Error: ", 0), 0u) << out->err;
      EXPECT_NE(out->err.find("code: "), std::string::npos) << "the OS error is named: " << out->err;
    } else {
      ++starved;  // every descriptor taken: connections wait in the backlog
      EXPECT_EQ(out->exit_status, 0) << "stderr: " << out->err;
    }
  }
  print_figures("few_descriptors",
                {{"limits_served", served}, {"limits_starved", starved}, {"limits_refused", refused}});
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
}

// A stream of stop signals through the whole stop sequence: the first one
// counts, every later one is ignored to the end, and the exit status is 0.
TEST(FaultIsolation, LateStopSignalsNeverKillTheProcess) {
  int died = 0;
  const int runs = 30;
  for (int run = 0; run < runs; ++run) {
    RunningServer server;
    ASSERT_TRUE(server.process->wait_listening(server.port));
    std::optional<ProcessOutput> out;
    auto end = steady::now() + 5s;
    while (!out && steady::now() < end) {
      server.process->signal(SIGINT);
      std::this_thread::sleep_for(500us);
      out = server.process->wait_exit(0ms);
    }
    ASSERT_TRUE(out.has_value()) << "run " << run << " did not stop";
    died += out->exit_status != 0;
  }
  print_figures("late_stop_signals", {{"runs", runs}, {"deaths", died}});
  EXPECT_EQ(died, 0);
}

// Every request head, not only the first, has 5 s to arrive (408), a body
// that stops coming ends the connection after 5 s, and none of it waits for
// ever. The cases run side by side.
TEST(FaultIsolation, EveryHeadAndBodyIsBoundedInTime) {
  RunningServer server;
  ASSERT_TRUE(server.process->wait_listening(server.port));
  struct Case {
    const char* what;
    std::function<std::string(Client&)> act;  // what the client sends after the first answer; the rest it reads
    bool expect_408;
  };
  const std::vector<Case> cases = {
      {"a partial second head",
       [](Client& c) {
         c.send("GET / HTTP/1.1\r\nHo");
         return std::string();
       },
       true},
      {"a second head trickled a byte at a time",
       [](Client& c) {
         std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(40, 'x');
         for (char ch : head) {
           if (!c.send(std::string(1, ch))) break;
           std::this_thread::sleep_for(250ms);
         }
         return std::string();
       },
       true},
      {"a declared body that never comes",
       [](Client& c) {
         c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
         return std::string();
       },
       false},
  };
  std::vector<std::future<std::string>> results;
  for (const Case& test : cases)
    results.push_back(std::async(std::launch::async, [&server, &test] {
      Client c(server.port);
      c.send(page_request);
      if (!is_page(c.read_response(false, 3s))) return std::string(test.what) + ": first answer missing";
      auto start = steady::now();
      std::future<std::string> sending = std::async(std::launch::async, [&] { return test.act(c); });
      std::string rest = c.read_all(12s);
      auto took = steady::now() - start;
      sending.wait();
      std::string error;
      if (test.expect_408 && rest.rfind("HTTP/1.1 408 ", 0) != 0)
        error = std::string(test.what) + ": no 408, got '" + rest.substr(0, 40) + "'";
      if (took > 8s) error += std::string(test.what) + ": the connection was held past its time-out";
      if (took < 4s) error += std::string(test.what) + ": closed before its time-out";
      return error;
    }));
  for (auto& r : results) EXPECT_EQ(r.get(), "");
  server.process->signal(SIGTERM);
  auto out = server.process->wait_exit(15s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_status, 0);
}

// Connections waiting on a partial head hold what their bytes need, not a
// whole read buffer each.
TEST(FaultIsolation, PartialHeadsHoldOnlyTheirBytes) {
  const std::size_t count = std::max<std::size_t>(connection_target(400) / 40 * 40, 40);
  if (raise_open_files(count + 64) < count + 64) GTEST_SKIP() << "not enough descriptors for " << count;
  OneWorkerServer server;
  ASSERT_TRUE(server.listening());
  ASSERT_TRUE(is_page(server.get(page_request)));
  const long rss_before = resident_kib(server.process_->pid());
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>(server.port_));
    clients.back()->send("GET / HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(200ms);
  for (auto& c : clients) c->send("Host: t\r\n");  // a second read into the same partial head
  std::this_thread::sleep_for(500ms);
  const long rss_waiting = resident_kib(server.process_->pid());
  // The heads complete and are answered.
  int answered = 0;
  for (std::size_t i = 0; i < count; i += 40) {
    clients[i]->send("\r\n");
    answered += is_page(clients[i]->read_response(false, 3s));
  }
  print_figures(
      "partial_heads",
      {{"connections", static_cast<long>(count)}, {"rss_kib_before", rss_before}, {"rss_kib_waiting", rss_waiting}});
  EXPECT_EQ(answered, static_cast<int>(count / 40));
  if (!sanitized_build()) {
    // At most a few KiB each, where a whole read buffer would be 64 KiB.
    EXPECT_LT(rss_waiting - rss_before, static_cast<long>(count) * 4 + 2048)
        << "each partial head holds a whole read buffer";
  }
  clients.clear();
  server.expect_clean_stop();
}

// The budget for skipping unread bodies counts every byte, extensions
// included; a body declared too large to skip gets an answer that says the
// connection ends.
TEST(FaultIsolation, UnreadBodyBudgetCountsEveryByte) {
  RunningServer server;
  ASSERT_TRUE(server.process->wait_listening(server.port));
  {
    Client c(server.port);
    c.send("GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n");
    auto r = c.read_response(false, 3s);
    EXPECT_TRUE(is_page(r));
    EXPECT_EQ(r.header("connection"), "close");
  }
  {
    Client c(server.port);
    c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;");
    const std::string filler(65536, 'e');
    std::size_t sent = 0;
    auto end = steady::now() + 10s;
    while (sent < (4u << 20) && steady::now() < end && c.send(filler)) sent += filler.size();
    EXPECT_EQ(c.read_response(false, 3s).status, 404);
    EXPECT_TRUE(c.closed_within(3s)) << "an endless chunk extension was read on and on (" << sent << " bytes sent)";
  }
  server.process->signal(SIGTERM);
  auto out = server.process->wait_exit(15s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_status, 0);
}

}  // namespace
}  // namespace tessel::testing
