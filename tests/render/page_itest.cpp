// Page documents through the real server over loopback:
// status line, Content-Type, the chunk sequence on the wire, and the hash-file
// failure that closes the connection with nothing sent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "render/page_expectations.hpp"
#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

std::string get(std::string_view target, std::string_view version = "HTTP/1.1") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: t\r\n\r\n";
}

TEST(PageOverTheWire, ChunkSequenceStatusAndContentType) {
  RunningServer server;
  struct Case {
    const char* target;
    const char* golden;  // tests/golden/NAME.html; "any" is the catch-all's, the not-found page
    int status;
    const char* status_line;
  } cases[] = {
      {"/", "index", 200, "HTTP/1.1 200 OK\r\n"},
      {"/tidepool?x=1", "tidepool", 200, "HTTP/1.1 200 OK\r\n"},
      {"/ostrel", "ostrel", 200, "HTTP/1.1 200 OK\r\n"},
      {"/lumenray", "any", 404, "HTTP/1.1 404 Not Found\r\n"},  // the full document, not an empty body
      {"/tidepool/", "any", 404, "HTTP/1.1 404 Not Found\r\n"},
      {"/ostrel/../tidepool", "tidepool", 200, "HTTP/1.1 200 OK\r\n"},
      {"http://t/ostrel", "ostrel", 200, "HTTP/1.1 200 OK\r\n"},  // absolute form: served by its path
      {"/\xff", "any", 404, "HTTP/1.1 404 Not Found\r\n"},        // a path byte that is not UTF-8
  };
  for (const Case& c : cases) {
    Client::Response response = fetch(server.port, get(c.target));
    ASSERT_TRUE(response.complete) << c.target;
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_TRUE(response.head.starts_with(c.status_line)) << response.head;
    auto types = response.headers.equal_range("content-type");
    ASSERT_EQ(std::distance(types.first, types.second), 1) << c.target;
    EXPECT_EQ(types.first->second, "text/html") << c.target;  // no charset parameter
    EXPECT_EQ(response.header("transfer-encoding"), "chunked") << c.target;
    ASSERT_EQ(response.chunks.size(), 3u) << c.target;
    GoldenParts golden = golden_parts(c.golden);
    EXPECT_EQ(response.chunks[0], golden.head_text) << c.target;
    EXPECT_EQ(response.chunks[1], golden.first_body_chunk) << c.target;
    EXPECT_EQ(response.chunks[2], "</body></html>") << c.target;
  }
}

// Two requests on one connection get byte-identical documents.
TEST(PageOverTheWire, RepeatedRequestsOnOneConnection) {
  RunningServer server;
  Client client(server.port);
  ASSERT_TRUE(client.send(get("/") + get("/")));
  Client::Response first = client.read_response();
  Client::Response second = client.read_response();
  ASSERT_TRUE(first.complete && second.complete);
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(read_golden("index"), first.body);
}

// HTTP/1.0 has no chunked coding: the same bytes, the end marked otherwise.
TEST(PageOverTheWire, Http10Body) {
  RunningServer server;
  Client::Response response = fetch(server.port, get("/nowhere", "HTTP/1.0"));
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.header("content-type"), "text/html");
  EXPECT_EQ(read_golden("any"), response.body);
}

TEST(PageOverTheWire, EnvironmentOfTheServer) {
  RunningServer server("", {"CDN_PKG_PATH=/static", "TESSEL_WATCH=1"});
  Client::Response response = fetch(server.port, get("/"));
  ASSERT_TRUE(response.complete);
  ASSERT_EQ(response.chunks.size(), 3u);
  const std::string& head = response.chunks[0];
  EXPECT_NE(head.find(R"(<link rel="modulepreload" href="/static/tessel.js">)"), std::string::npos);
  EXPECT_NE(head.find("import('/static/tessel.js')"), std::string::npos);
  EXPECT_NE(head.find("let ws = new WebSocket('ws://' + host + ':3001/live_reload');"), std::string::npos);
  EXPECT_TRUE(head.ends_with("</script>\n                \n                </head>"));
}

// A hash file that is present but not UTF-8 abandons each page request: the
// message on standard error, the connection closed, not one byte sent; the
// server goes on.
TEST(PageOverTheWire, UnreadableHashFileClosesTheConnection) {
  TempDir dir;
  unsigned short port = free_port();
  const std::string hash_path = dir.path() + "/hash.txt";
  write_settings(dir, port, "hash-files = true\nhash-file = \"" + hash_path + "\"\n");
  dir.write("site/website.css", "body { margin: 0; }\n");
  dir.write("hash.txt", "js: \xff\xfe\n");
  ServerProcess process(dir.path());
  ASSERT_TRUE(process.wait_listening(port));

  Client client(port);
  ASSERT_TRUE(client.send(get("/")));
  EXPECT_EQ(client.read_all(5s), "");  // closed without a response
  EXPECT_TRUE(process.wait_stderr("failed to read hash file")) << process.read_stderr();

  // Other answers are unaffected, and page requests succeed once the file is readable.
  EXPECT_EQ(fetch(port, get("/assets/website.css")).status, 200);
  dir.write("hash.txt", "js: 1a2b\nwasm:3c4d\ncss :5e6f\n");
  Client::Response response = fetch(port, get("/"));
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.status, 200);
  ASSERT_EQ(response.chunks.size(), 3u);
  HeadTextValues hashed;
  hashed.js = "/pkg/tessel.1a2b.js";
  hashed.wasm = "/pkg/tessel.3c4d.wasm";
  hashed.head_tags.replace(hashed.head_tags.find("tessel.css"), 10, "tessel.5e6f.css");
  EXPECT_EQ(response.chunks[0], expected_head_text(hashed));
  std::remove(hash_path.c_str());
  EXPECT_EQ(fetch(port, get("/")).chunks.at(0), expected_head_text());  // no file: no suffixes
}

// A FIFO or an endless device at the hash file's path is a failed read for
// each page, at once: no worker waits for a writer, none reads without end,
// and the stop signal still ends the process.
TEST(PageOverTheWire, HashFileThatIsNoRegularFileFailsAtOnce) {
  TempDir dir;
  unsigned short port = free_port();
  const std::string hash_path = dir.path() + "/hash.txt";
  write_settings(dir, port, "hash-files = true\nhash-file = \"" + hash_path + "\"\n");
  dir.write("site/website.css", "body { margin: 0; }\n");
  ASSERT_EQ(::mkfifo(hash_path.c_str(), 0600), 0);
  ServerProcess process(dir.path());
  ASSERT_TRUE(process.wait_listening(port));

  for (int i = 0; i < 4; ++i) {  // more requests than workers: each would be stuck
    Client client(port);
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_EQ(client.read_all(2s), "") << i;
  }
  EXPECT_TRUE(process.wait_stderr("failed to read hash file: it is a FIFO")) << process.read_stderr();
  EXPECT_EQ(fetch(port, get("/assets/website.css")).status, 200);

  ASSERT_EQ(std::remove(hash_path.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", hash_path.c_str()), 0);
  Client client(port);
  ASSERT_TRUE(client.send(get("/")));
  EXPECT_EQ(client.read_all(2s), "");
  EXPECT_TRUE(process.wait_stderr("it is a character device")) << process.read_stderr();

  process.signal(SIGTERM);
  auto out = process.wait_exit(5s);
  ASSERT_TRUE(out) << "still running after SIGTERM";
  EXPECT_EQ(out->exit_status, 0);
}

}  // namespace
}  // namespace tessel::testing
