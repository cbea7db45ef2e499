#include "server/os_error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(OsError, StatusAndMessage) {
  struct Case {
    int error;
    uint16_t status;        // the favicon's
    bool nothing_to_serve;  // a mount's empty 404
    const char* message;
  } cases[] = {
      {ENOENT, 404, true, "No such file or directory (os error 2)"},
      {EACCES, 403, true, "Permission denied (os error 13)"},
      {EPERM, 403, true, "Operation not permitted (os error 1)"},
      {ENOTDIR, 500, true, "Not a directory (os error 20)"},  // a site root that is a file is not "missing"
      {ELOOP, 500, true, "Too many levels of symbolic links (os error 40)"},
      {ENAMETOOLONG, 500, true, "File name too long (os error 36)"},
      {EISDIR, 500, false, "Is a directory (os error 21)"},
      // The server's own resources or the disk: the file may well be there.
      {EMFILE, 500, false, "Too many open files (os error 24)"},
      {ENFILE, 500, false, "Too many open files in system (os error 23)"},
      {ENOMEM, 500, false, "Cannot allocate memory (os error 12)"},
      {EIO, 500, false, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_for_errno(c.error), c.status) << c.error;
    EXPECT_EQ(is_nothing_to_serve(c.error), c.nothing_to_serve) << c.error;
    EXPECT_EQ(os_error_message(c.error), c.message) << c.error;
  }
}

}  // namespace
}  // namespace tessel
