// Garbage and hostile request heads, while other clients keep being served:
// each gets 400 or 431 (or is served, where its framing is valid), the
// connection then ends cleanly, and nobody else notices.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "hardening/hardening_support.hpp"
#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::string random_bytes(unsigned seed, std::size_t n) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

std::string many_lines(int n) {
  std::string s = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < n; ++i) s += "a:b\r\n";
  return s + "\r\n";
}

struct Hostile {
  const char* name;
  std::string bytes;
  std::set<int> statuses;  // what the first answer may be
  bool refused;            // refused heads end the connection after one answer
};

std::vector<Hostile> hostile_cases() {
  const std::string chunked = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  return {
      {"random bytes 1", random_bytes(1, 4096) + "\r\n\r\n", {400}, true},
      {"random bytes 2", random_bytes(2, 300) + "\n\n", {400}, true},
      {"random bytes 3", random_bytes(3, 150000), {400, 431}, true},
      {"200 KB request line", "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\n\r\n", {431}, true},
      {"10,000 tiny header lines", many_lines(10000), {431}, true},
      {"NUL in the request line", std::string("GET /\0x HTTP/1.1\r\n\r\n", 20), {400}, true},
      {"NUL in a field value", std::string("GET / HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n", 36), {400}, true},
      {"NUL in a field name", std::string("GET / HTTP/1.1\r\nHost: t\r\nX\0: ab\r\n\r\n", 36), {400}, true},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: t\n\n", {200}, false},
      {"bare CR", "GET / HTTP/1.1\rHost: t\r\n\r\n", {400}, true},
      {"obsolete line folding", "GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n  b\r\n\r\n", {400}, true},
      {"two different Content-Lengths",
       "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {400},
       true},
      {"Content-Length list", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1, 2\r\n\r\nab", {400}, true},
      {"Content-Length and chunked",
       "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {400},
       true},
      {"negative Content-Length", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", {400}, true},
      {"huge Content-Length",
       "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       {400},
       true},
      // The heads are valid and answered; the broken body then ends the connection.
      {"chunk size not hex", chunked + "zz\r\nhello\r\n0\r\n\r\n", {404}, true},
      {"chunk size overflowing 64 bits", chunked + "fffffffffffffffffffff\r\n", {404}, true},
      {"negative chunk size", chunked + "-5\r\nhello\r\n0\r\n\r\n", {404}, true},
      {"chunk longer than its size", chunked + "2\r\nhello\r\n0\r\n\r\n", {404}, true},
      {"chunk size line without LF", chunked + "5\rhello\r\n0\r\n\r\n", {404}, true},
      {"empty chunk size", chunked + "\r\n\r\n", {404}, true},
  };
}

// Reads the first answer and then expects the end of the connection (or,
// for a served request, that the connection stays usable).
void check_case(unsigned short port, const Hostile& h) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send(h.bytes);  // may fail part-way once the server has answered and closed
  auto r = c.read_response(false, 8s);
  EXPECT_TRUE(r.complete) << h.name;
  EXPECT_TRUE(h.statuses.count(r.status)) << h.name << ": status " << r.status;
  if (h.refused) {
    EXPECT_TRUE(c.closed_within(3s)) << h.name << ": the connection must end";
  } else {
    c.send("GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 200) << h.name << ": the connection goes on";
  }
}

TEST(Hardening, HostileHeadsAreRefusedWhileOthersAreServed) {
  RunningServer s;
  ASSERT_TRUE(s.process.has_value());

  // Everyone else: a steady stream of ordinary requests, bounded in count and time.
  std::atomic<bool> stop{false};
  std::atomic<long> served{0}, failed{0};
  std::thread others([&] {
    Client keep(s.port);
    auto end = steady::now() + 60s;
    for (int i = 0; i < 20000 && !stop && steady::now() < end; ++i) {
      keep.send("GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n");
      auto r = keep.read_response(false, 3s);
      (r.status == 200 && r.body == "body { margin: 0; }\n" ? served : failed)++;
      if (i % 16 == 0) (fetch(s.port, "GET / HTTP/1.1\r\nHost: t\r\n\r\n").status == 200 ? served : failed)++;
    }
  });

  const std::vector<Hostile> cases = hostile_cases();
  std::vector<std::thread> hostile;
  for (int t = 0; t < 3; ++t)
    hostile.emplace_back([&, t] {
      for (std::size_t i = t; i < cases.size(); i += 3) check_case(s.port, cases[i]);
    });
  for (auto& t : hostile) t.join();
  stop = true;
  others.join();

  print_figures("hostile_heads", {{"hostile_requests", static_cast<long>(cases.size())},
                                  {"other_requests", served + failed},
                                  {"other_errors", failed}});
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(s.process->read_stderr(), "");
  EXPECT_EQ(fetch(s.port, "GET /ostrel HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
}

}  // namespace
}  // namespace tessel::testing
