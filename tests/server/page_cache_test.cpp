// The page-cache probe: a range is there when its first and last byte are,
// and a range that is empty, past the end or of a descriptor that cannot be
// read never is.
#include "server/page_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tessel {
namespace {

namespace fs = std::filesystem;

TEST(PageCache, FirstAndLastByteOfTheRange) {
  std::string pattern = (fs::temp_directory_path() / "tessel-page-cache-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string path = (dir / "body.bin").string();
  constexpr std::uint64_t size = 4 << 20;  // past the read-ahead of one page
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  EXPECT_TRUE(range_in_page_cache(fd, 0, size)) << "just written";
  EXPECT_TRUE(range_in_page_cache(fd, 5000, 1));
  EXPECT_FALSE(range_in_page_cache(fd, 0, 0)) << "empty";
  EXPECT_FALSE(range_in_page_cache(fd, size, 10)) << "past the end: the read finds nothing";
  EXPECT_FALSE(range_in_page_cache(-1, 0, size)) << "the read fails";

  // Dropped from the page cache, then its first page read back alone.
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  EXPECT_FALSE(range_in_page_cache(fd, 0, size)) << "evicted";
  char page[4096];
  ASSERT_EQ(::pread(fd, page, sizeof page, 0), static_cast<ssize_t>(sizeof page));
  EXPECT_TRUE(range_in_page_cache(fd, 0, sizeof page));
  EXPECT_FALSE(range_in_page_cache(fd, 0, size)) << "the last page was not read";

  ::close(fd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessel
