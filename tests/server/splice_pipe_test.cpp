// The worker's pipe: head and file body reach the socket whole or up to what
// the socket took, and whatever happens the pipe is empty again for the next
// answer.
#include "server/splice_pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace tessel {
namespace {

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xff);
  return s;
}

struct TempFile {
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/splice-pipe-XXXXXX";
    fd = ::mkstemp(name);
    ::unlink(name);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~TempFile() { ::close(fd); }
  int fd = -1;
};

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
  // Everything readable now.
  std::string drain() {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(ends[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  int ends[2] = {-1, -1};
};

TEST(SplicePipe, FitsCountsThePageSlotsOfHeadAndBody) {
  auto pipe = SplicePipe::open(512 * 1024);
  ASSERT_TRUE(pipe);
  ASSERT_GE(pipe->capacity(), 512u * 1024);
  std::size_t slots = pipe->capacity() / 4096;
  struct Case {
    std::size_t front;
    std::uint64_t offset, length;
    bool fits;
  } cases[] = {
      {300, 0, 100 * 1024, true},
      {0, 0, slots * 4096, true},
      {1, 0, slots * 4096, false},  // the head takes a slot of its own
      {0, 1, slots * 4096, false},  // an unaligned start touches one page more
      {0, 1, slots * 4096 - 1, true},
      {0, 4096, slots * 4096, true},  // aligned, only the length counts
      {65536, 0, (slots - 16) * 4096, true},
      {300, 0, 0, false},  // no body: nothing to splice
  };
  for (const Case& c : cases)
    EXPECT_EQ(pipe->fits(c.front, c.offset, c.length), c.fits) << c.front << " " << c.offset << " " << c.length;
}

// A socket takes the pipe sixteen page slots per send; the answer may go
// through the pipe in one send, or in two when the first fills no segment.
TEST(SplicePipe, KeepsSegmentsWholeOnlyWhenNoSendEndsInsideAFilledSegment) {
  constexpr std::uint64_t page = 4096;
  struct Case {
    std::size_t front;
    std::uint64_t offset, length;
    int segment;
    bool whole;
  } cases[] = {
      {279, 0, 100 * 1024, 65483, true},   // 26 slots; the first send holds 61,719 bytes
      {279, 0, 100 * 1024, 57344, false},  // segments bounded by a small peer window
      {279, 0, 100 * 1024, 47616, false},
      {279, 0, 15 * page, 1000, true},        // 16 slots: one send, whatever the segment
      {279, 0, 15 * page + 1, 65483, true},   // 17 slots
      {279, 0, 31 * page, 65483, true},       // 32 slots: still two sends
      {279, 0, 31 * page + 1, 65483, false},  // three sends
      {0, 0, 16 * page + 1, 65483, false},    // sixteen whole pages fill a segment
      {0, 4000, 20 * page, 65483, true},      // an unaligned first page holds 96 bytes
      {70000, 0, 40000, 65483, false},        // sixteen slots of head alone fill a segment
      {279, 0, 100 * 1024, 0, false},         // segment size unknown
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplicePipe::keeps_segments_whole(c.front, c.offset, c.length, c.segment), c.whole)
        << c.front << " " << c.offset << " " << c.length << " " << c.segment;
}

TEST(SplicePipe, SendsHeadAndRangeInOrder) {
  const std::string content = pattern(100 * 1024 + 5, 1);
  TempFile file(content);
  SocketPair sockets;
  int big = 1 << 20;
  ASSERT_EQ(::setsockopt(sockets.ends[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);
  auto pipe = SplicePipe::open(512 * 1024);
  ASSERT_TRUE(pipe);
  for (std::uint64_t offset : {0, 1, 4095, 70000}) {
    std::uint64_t length = content.size() - offset;
    std::string head = "HEAD " + std::to_string(offset) + "\r\n";
    SpliceResult r = pipe->send(sockets.ends[0], head, file.fd, offset, length);
    ASSERT_EQ(r.outcome, SpliceOutcome::sent);
    EXPECT_EQ(r.sent, head.size() + length);
    EXPECT_EQ(sockets.drain(), head + content.substr(offset)) << offset;
  }
}

// A socket that takes only part: it has exactly the first `sent` bytes, and
// the next answer through the same pipe carries none of the rest.
TEST(SplicePipe, WhatTheSocketRefusesIsDroppedAndThePipeIsEmptyAfter) {
  const std::string content = pattern(200 * 1024, 2);
  TempFile file(content);
  SocketPair sockets;
  int small = 4096;
  ASSERT_EQ(::setsockopt(sockets.ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto pipe = SplicePipe::open(512 * 1024);
  ASSERT_TRUE(pipe);
  const std::string head(3000, 'h');
  const std::string whole = head + content;
  SpliceResult first = pipe->send(sockets.ends[0], head, file.fd, 0, content.size());
  ASSERT_EQ(first.outcome, SpliceOutcome::socket_full);
  ASSERT_GT(first.sent, 0u);
  ASSERT_LT(first.sent, whole.size());
  EXPECT_TRUE(sockets.drain() == whole.substr(0, first.sent));
  // Full again, before anything is read: the socket takes nothing at all.
  std::string filler(1 << 20, 'f');
  while (::send(sockets.ends[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  SpliceResult none = pipe->send(sockets.ends[0], "next", file.fd, 10, 5000);
  EXPECT_EQ(none.outcome, SpliceOutcome::socket_full);
  EXPECT_EQ(none.sent, 0u);
  sockets.drain();
  // Resumed from where the first answer stopped, as a connection does.
  std::string rest;
  std::size_t at = first.sent;
  for (int tries = 0; at < whole.size() && tries < 1000; ++tries) {
    std::string_view front = at < head.size() ? std::string_view(head).substr(at) : std::string_view();
    std::uint64_t body_at = at < head.size() ? 0 : at - head.size();
    SpliceResult r = pipe->send(sockets.ends[0], front, file.fd, body_at, content.size() - body_at);
    ASSERT_NE(r.outcome, SpliceOutcome::failed);
    at += r.sent;
    rest += sockets.drain();
  }
  EXPECT_TRUE(rest == whole.substr(first.sent));
  SpliceResult last = pipe->send(sockets.ends[0], "", file.fd, 0, 100);
  ASSERT_EQ(last.outcome, SpliceOutcome::sent);
  EXPECT_EQ(sockets.drain(), content.substr(0, 100));
  EXPECT_FALSE(pipe->broken());
}

// A pipe smaller than the answer (one page): each call sends what one pass
// held and says how much, and calls from there complete the answer in order.
TEST(SplicePipe, APipeThatFillsUpSendsWhatItHeld) {
  const std::string content = pattern(3 * 4096 + 100, 4);
  TempFile file(content);
  SocketPair sockets;
  auto pipe = SplicePipe::open(4096);
  ASSERT_TRUE(pipe);
  ASSERT_EQ(pipe->capacity(), 4096u);
  const std::string head = "head";
  const std::string whole = head + content;
  std::size_t at = 0;
  std::string got;
  for (int calls = 0; at < whole.size() && calls < 20; ++calls) {
    std::string_view front = at < head.size() ? std::string_view(head).substr(at) : std::string_view();
    std::uint64_t body_at = at < head.size() ? 0 : at - head.size();
    SpliceResult r = pipe->send(sockets.ends[0], front, file.fd, body_at, content.size() - body_at);
    ASSERT_EQ(r.outcome, SpliceOutcome::sent);
    ASSERT_GT(r.sent, 0u);
    ASSERT_LE(r.sent, 4096u);
    at += r.sent;
    got += sockets.drain();
  }
  EXPECT_TRUE(got == whole);
}

TEST(SplicePipe, ShortFileAndClosedPeerLeaveThePipeEmpty) {
  const std::string content = pattern(8192, 3);
  TempFile file(content);
  auto pipe = SplicePipe::open(512 * 1024);
  ASSERT_TRUE(pipe);
  {
    SocketPair sockets;
    EXPECT_EQ(pipe->send(sockets.ends[0], "head", file.fd, 4096, 8192).outcome, SpliceOutcome::file_short);
    EXPECT_EQ(sockets.drain(), "") << "nothing of a broken answer is sent";
  }
  {
    std::signal(SIGPIPE, SIG_IGN);  // as in the server: a closed peer is an error, not a signal
    SocketPair sockets;
    ::close(sockets.ends[1]);
    sockets.ends[1] = -1;
    EXPECT_EQ(pipe->send(sockets.ends[0], "head", file.fd, 0, 8192).outcome, SpliceOutcome::failed);
  }
  SocketPair sockets;
  ASSERT_EQ(pipe->send(sockets.ends[0], "ok", file.fd, 0, 10).outcome, SpliceOutcome::sent);
  EXPECT_EQ(sockets.drain(), "ok" + content.substr(0, 10));
}

}  // namespace
}  // namespace tessel
