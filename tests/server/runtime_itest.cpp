// The connection layer and the runtime against the real binary, with raw sockets.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// With no CRLF in `raw`, find gives npos and the whole string comes back, so an empty or cut-off
// answer fails the comparison with its raw text shown.
std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

TEST(Runtime, SilentClientGets408AfterFiveSeconds) {
  RunningServer s;
  Client c(s.port);
  // The clock starts after the Client is constructed, so part of the five seconds may already be
  // gone; the 4800 ms lower bound leaves room for that.
  auto start = clock_type::now();
  std::string got = c.read_all(9s);
  auto waited = clock_type::now() - start;
  EXPECT_EQ(status_line(got), "HTTP/1.1 408 Request Timeout");
  EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");  // empty body, then closed
  EXPECT_GE(waited, 4800ms);
  EXPECT_LE(waited, 6500ms);
}

// Unlike a connection that never sent a request, one that has been served once gets no 408 when it
// times out, just the close.
TEST(Runtime, IdlePersistentConnectionClosesSilentlyAfterFiveSeconds) {
  RunningServer s;
  Client c(s.port);
  c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  // `true` goes with the HEAD requests in these tests: such an answer ends at its header block,
  // whatever length its headers give.
  auto r = c.read_response(true);
  EXPECT_EQ(r.status, 404);
  // Taken only after the answer is read, so the wait measures idle time and not the first request.
  auto start = clock_type::now();
  std::string rest = c.read_all(9s);
  auto waited = clock_type::now() - start;
  EXPECT_EQ(rest, "");
  EXPECT_GE(waited, 4800ms);
  EXPECT_LE(waited, 6500ms);
}

TEST(Runtime, MalformedHeadsGet400AndTheConnectionCloses) {
  RunningServer s;
  const char* heads[] = {
      "GET / HTTP/2.0\r\nHost: t\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n folded\r\n\r\n",
      "\x16\x03\x01\x02\x01\x01\x01\x01\xfc\x03\x03\r\n\r\n",  // binary garbage
  };
  // Each head needs its own connection, because the server closes after the 400.
  for (const char* head : heads) {
    Client c(s.port);
    c.send(head);
    std::string got = c.read_all(3s);
    EXPECT_EQ(status_line(got), "HTTP/1.1 400 Bad Request") << head;
    EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos) << head;
    // The first blank line must also be the last bytes received. Input left behind the bad head,
    // such as "SM" or "abc", must therefore not draw a second response.
    EXPECT_EQ(got.find("\r\n\r\n") + 4, got.size()) << "one empty response, then the close: " << head;
  }
}

TEST(Runtime, HeaderLimitsGet431) {
  RunningServer s;
  std::string fields96 = "Host: t\r\n";
  // Host is the first field and the loop adds X-F1 to X-F95, which makes 96; the X-Last sent
  // further down is the 97th.
  for (int i = 1; i < 96; ++i) fields96 += "X-F" + std::to_string(i) + ": v\r\n";
  {
    Client c(s.port);
    c.send("HEAD / HTTP/1.1\r\n" + fields96 + "\r\n");
    EXPECT_EQ(c.read_response(true).status, 404) << "96 fields are served";
  }
  {
    Client c(s.port);
    c.send("HEAD / HTTP/1.1\r\n" + fields96 + "X-Last: v\r\n\r\n");
    std::string got = c.read_all(3s);
    EXPECT_EQ(status_line(got), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(got.find("\r\n\r\n") + 4, got.size());
  }
  {
    Client c(s.port);
    // The head never ends: no CRLF follows the 131072-byte value, so the 431 has to come from the
    // size alone, without waiting for the blank line.
    c.send("GET / HTTP/1.1\r\nX-Long: " + std::string(131072, 'a'));
    std::string got = c.read_all(3s);
    EXPECT_EQ(status_line(got), "HTTP/1.1 431 Request Header Fields Too Large");
  }
}

TEST(Runtime, ExpectContinueGetsTheInterimResponseFirst) {
  RunningServer s;
  Client c(s.port);
  c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read_response();
  EXPECT_EQ(interim.status, 100);
  // The body goes out only after the 100 has been read, as a client that honours Expect would do
  // it.
  c.send("hello");
  auto final_response = c.read_response();
  EXPECT_EQ(final_response.status, 404);  // no page route takes POST
  // Were the five body bytes left unread, the next request line would start with "helloHEAD" and
  // could not give this 404.
  c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.read_response(true).status, 404) << "the body was skipped, the connection goes on";
}

TEST(Runtime, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer s;
  Client c(s.port);
  // All four requests leave in one send. Two carry bodies, one framed by length and one by chunks,
  // so a miscounted body would shift the start of the request after it and spoil the later
  // answers.
  c.send("GET /pkg/tessel.js HTTP/1.1\r\nHost: t\r\n\r\n"
         "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz"
         "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
         "GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n");
  auto a = c.read_response();
  auto b = c.read_response();
  auto d = c.read_response();
  auto e = c.read_response();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "export default function init() {}\n");
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(d.status, 404);
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "body { margin: 0; }\n");
}

TEST(Runtime, Persistence) {
  RunningServer s;
  struct Case {
    const char* request;
    bool stays_open;
    const char* connection_header;
  };
  // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless keep-alive is asked for.
  // An empty `connection_header` expects header() to give an empty string, as for the plain 1.1
  // request.
  const Case cases[] = {
      {"HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", true, ""},
      {"HEAD / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, "close"},
      {"HEAD / HTTP/1.0\r\n\r\n", false, "close"},
      {"HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
  };
  for (const Case& k : cases) {
    Client c(s.port);
    c.send(k.request);
    auto r = c.read_response(true);
    EXPECT_EQ(r.status, 404) << k.request;
    EXPECT_EQ(r.header("connection"), k.connection_header) << k.request;
    if (k.stays_open) {
      EXPECT_FALSE(c.closed_within(500ms)) << k.request;
      // A second request on the same connection shows that it is still served, not merely left
      // open.
      c.send(k.request);
      EXPECT_EQ(c.read_response(true).status, 404) << "second request: " << k.request;
    } else {
      // Well inside the 5 s a kept-alive connection would wait.
      EXPECT_TRUE(c.closed_within(3s)) << k.request;
    }
  }
}

TEST(Runtime, ResponsesCarryADate) {
  RunningServer s;
  auto r = fetch(s.port, "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", true);
  std::string date = r.header("date");
  // An HTTP date such as "Tue, 14 Nov 2023 22:13:20 GMT" has 29 characters, with " GMT" starting
  // at 25. The ASSERT stops a shorter value from reaching substr(25), which could throw.
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(25), " GMT");
}

TEST(Runtime, HalfClosedClientStillGetsItsAnswer) {
  RunningServer s;
  Client c(s.port);
  c.send("GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n");
  // Ends the client's sending side while its reading side stays open. The end of input must not
  // cancel the request already sent, and the close within 2 s comes sooner than the five-second
  // idle limit would bring it.
  c.shutdown_write();
  auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(c.closed_within(2s));
}

TEST(Runtime, SigtermDrainsOpenConnectionsAndRefusesNewOnes) {
  RunningServer s;
  Client c(s.port);
  c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  // The answer proves the connection was accepted before the signal, so it belongs to those being
  // drained.
  ASSERT_EQ(c.read_response(true).status, 404);
  s.process->signal(SIGTERM);
  // The listener closes when the signal is handled, while `c` still holds the drain open.
  EXPECT_TRUE(wait_refused(s.port)) << "new connections are refused once the stop begins";
  c.send("GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 200) << "the open connection is still served";
  s.process->signal(SIGINT);  // only the first signal counts
  // Gives the SIGINT time to act; without the pause the next request could be answered before the
  // signal had any effect.
  std::this_thread::sleep_for(300ms);
  c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.read_response(true).status, 404) << "a later SIGINT changed nothing";
  // Read before the close, so the 2 s limit covers everything from the client leaving to the
  // process ending.
  auto closed_at = clock_type::now();
  ::close(c.fd());
  auto out = s.process->wait_exit(5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 0);
  EXPECT_LE(clock_type::now() - closed_at, 2s) << "next 1-second check plus 300 ms";
  EXPECT_EQ(out->err, "");
}

TEST(Runtime, SigintStopsAtOnce) {
  RunningServer s;
  Client c(s.port);
  // The blank line that ends a head is left out, so the server is still waiting for the rest when
  // the signal arrives.
  c.send("GET / HTTP/1.1\r\nHost: t\r\n");  // a request still in flight
  std::this_thread::sleep_for(100ms);
  auto start = clock_type::now();
  s.process->signal(SIGINT);
  auto out = s.process->wait_exit(3s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_status, 0);
  // Well below the five seconds a silent client is allowed, so the exit cannot have come from
  // waiting for this connection to time out.
  EXPECT_LE(clock_type::now() - start, 1500ms);
  EXPECT_EQ(out->out, "listening on http://127.0.0.1:" + std::to_string(s.port) + "\n");
  EXPECT_TRUE(c.read_all(1s).empty()) << "cut off without a response";
}

TEST(Runtime, ManyConnectionsAcrossWorkers) {
  RunningServer s;
  std::vector<std::unique_ptr<Client>> clients;
  // All 200 clients are constructed before the first request is sent, and all requests are sent
  // before the first answer is read, so the connections overlap instead of taking turns.
  for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<Client>(s.port));
  for (auto& c : clients) c->send("GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n");
  int ok = 0;
  for (auto& c : clients) ok += c->read_response().status == 200;
  EXPECT_EQ(ok, 200);
}

}  // namespace
}  // namespace tessel::testing
