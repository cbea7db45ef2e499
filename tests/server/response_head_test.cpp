// Status lines from the prebuilt table and for codes without a reason
// phrase, and chunk size lines at every change of their digit count.
#include "http/response_head.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace tessel {
namespace {

TEST(ResponseHead, StatusLines) {
  const std::pair<unsigned, const char*> cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {100, "HTTP/1.1 100 Continue\r\n"},
      {431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {503, "HTTP/1.1 503 Service Unavailable\r\n"},
      {299, "HTTP/1.1 299 \r\n"},  // no reason phrase: the code alone
      {600, "HTTP/1.1 600 \r\n"},
      {999, "HTTP/1.1 999 \r\n"},
  };
  for (const auto& [status, line] : cases) {
    StatusLineScratch scratch;
    EXPECT_EQ(status_line(status, scratch), line) << status;
  }
}

TEST(ResponseHead, ChunkSizeLinesAtEveryDigitCount) {
  for (int bits = 0; bits < 64; ++bits) {
    for (std::uint64_t size : {(std::uint64_t{1} << bits) - 1, std::uint64_t{1} << bits}) {
      if (size == 0) continue;
      char expected[32];
      int n = std::snprintf(expected, sizeof expected, "%llx\r\n", static_cast<unsigned long long>(size));
      char line[chunk_size_line_room];
      char* end = write_chunk_size_line(line, size);
      EXPECT_EQ(std::string(line, end), std::string(expected, static_cast<std::size_t>(n))) << size;
      EXPECT_EQ(chunk_framing_length(size), static_cast<std::size_t>(n) + 2) << size;
    }
  }
  EXPECT_EQ(chunk_framing_length(0), 0u);  // an empty chunk is not written
  char line[chunk_size_line_room];
  char* end = write_chunk_size_line(line, ~std::uint64_t{0});
  EXPECT_EQ(std::string(line, end), "ffffffffffffffff\r\n");
}

}  // namespace
}  // namespace tessel
