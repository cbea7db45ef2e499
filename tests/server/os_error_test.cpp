/*
 * Pins the HTTP status and the message for six errno values: a missing file is 404, the two
 * permission errors are 403, and the other three are 500.
 */
#include "server/os_error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace tessel {
namespace {

// The numbers in the messages are Linux's; ELOOP, for one, is 40 there.
TEST(OsError, StatusAndMessage) {
  struct Case {
    int error;
    uint16_t status;
    const char* message;
  } cases[] = {
      {ENOENT, 404, "No such file or directory (os error 2)"},
      {EACCES, 403, "Permission denied (os error 13)"},
      {EPERM, 403, "Operation not permitted (os error 1)"},
      {EISDIR, 500, "Is a directory (os error 21)"},
      {ENOTDIR, 500, "Not a directory (os error 20)"},  // a site root that is a file is not "missing"
      {ELOOP, 500, "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_for_errno(c.error), c.status) << c.error;
    EXPECT_EQ(os_error_message(c.error), c.message) << c.error;
  }
}

}  // namespace
}  // namespace tessel
