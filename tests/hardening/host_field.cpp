// The Host field against the real binary: an HTTP/1.1 request must carry
// exactly one, and no request may carry two; otherwise the answer is the
// same empty 400 as for any other malformed head, and the connection ends.
// HTTP/1.0 requests without Host are served.
#include <gtest/gtest.h>

#include <string>

#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

TEST(HostField, MissingOrRepeatedHostIsRefused) {
  RunningServer s;
  ASSERT_TRUE(s.process.has_value());
  struct Case {
    const char* name;
    const char* head;
  } cases[] = {
      {"HTTP/1.1 page without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"},
      {"HTTP/1.1 file without Host", "GET /assets/website.css HTTP/1.1\r\n\r\n"},
      {"HTTP/1.1 with two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n"},
      {"two Host lines in different case", "GET /ostrel HTTP/1.1\r\nhost: a\r\nX: y\r\nHOST: b\r\n\r\n"},
      {"HTTP/1.0 with two Host lines", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"HTTP/1.1 POST without Host", "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"},
  };
  for (const Case& c : cases) {
    Client client(s.port);
    ASSERT_TRUE(client.connected());
    client.send(c.head);
    std::string got = client.read_all(3s);
    EXPECT_EQ(status_line(got), "HTTP/1.1 400 Bad Request") << c.name;
    EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(got.find("\r\n\r\n") + 4, got.size()) << "one empty answer, then the close: " << c.name;
  }
  EXPECT_EQ(s.process->read_stderr(), "");
}

TEST(HostField, OneHostOrHttp10WithoutItIsServed) {
  RunningServer s;
  ASSERT_TRUE(s.process.has_value());
  EXPECT_EQ(fetch(s.port, "GET / HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  EXPECT_EQ(fetch(s.port, "GET /ostrel HTTP/1.1\r\nhOsT: t\r\n\r\n").status, 200);
  EXPECT_EQ(fetch(s.port, "GET / HTTP/1.0\r\n\r\n").status, 200);
  EXPECT_EQ(fetch(s.port, "GET /assets/website.css HTTP/1.0\r\n\r\n").status, 200);
}

// On a kept-alive connection the refusal comes in order, after the answers
// to the good requests before it, and nothing after it is answered.
TEST(HostField, RefusalInAPipelineEndsTheConnectionThere) {
  RunningServer s;
  ASSERT_TRUE(s.process.has_value());
  Client c(s.port);
  ASSERT_TRUE(c.connected());
  c.send("GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n"
         "GET /assets/website.css HTTP/1.1\r\n\r\n"
         "GET /assets/website.css HTTP/1.1\r\nHost: t\r\n\r\n");
  Client::Response first = c.read_response(false, 3s);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "body { margin: 0; }\n");
  Client::Response second = c.read_response(false, 3s);
  EXPECT_TRUE(second.complete);
  EXPECT_EQ(second.status, 400);
  EXPECT_TRUE(c.closed_within(3s)) << "the refusal ends the connection";
  EXPECT_FALSE(c.read_response(false, 100ms).complete) << "nothing is answered after the refusal";
}

}  // namespace
}  // namespace tessel::testing
