// The one line of a start-up failure that ends with exit status 1.
#include "main/error_report.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessel {
namespace {

// Checks the line built from an error number and a step: number 0 drops the Os part, an empty step
// drops the parentheses. The codes 98 and 24 are Linux's values, and EMFILE is expected to have
// the kind Uncategorized.
TEST(StartupErrorLine, OneFormWithOrWithoutAnOsErrorOrAStep) {
  const std::string in_use = "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }";
  EXPECT_EQ(startup_error_line({EADDRINUSE, "bind for 127.0.0.1:3000"}), in_use + " (bind for 127.0.0.1:3000)");
  EXPECT_EQ(startup_error_line({EADDRINUSE, ""}), in_use);
  EXPECT_EQ(startup_error_line({0, "the serving runtime failed"}), "Error: the serving runtime failed");
  EXPECT_EQ(startup_error_line({EMFILE, "the accept thread could not start"}),
            "Error: Os { code: 24, kind: Uncategorized, message: \"Too many open files\" } (the accept thread could "
            "not start)");
}

}  // namespace
}  // namespace tessel
