// The walk below the site root in-process, with small limits: it stops and
// says so at either limit, caps its lines with a count of the rest, never
// enters names the mounts refuse, and ends on a tree whose links loop.
#include "main/site_tree_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/server_process.hpp"

namespace tessel {
namespace {

using testing::TempDir;

CheckFindings walked(const TempDir& dir, SiteTreeLimits limits = site_tree_limits) {
  CheckFindings findings;
  check_site_tree(dir.path(), "user test", limits, {}, findings);
  return findings;
}

void dangling(const TempDir& dir, const std::string& name) {
  ASSERT_EQ(::symlink("nothing-there", (dir.path() + "/" + name).c_str()), 0) << name;
}

TEST(SiteTree, StopsAtTheEntryLimitAndSaysSo) {
  TempDir dir;
  for (const char* name : {"a", "b", "c", "d", "e"}) dir.write(name, "");
  CheckFindings findings = walked(dir, {3, std::chrono::seconds(60)});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_FALSE(findings[0].refuses);
  EXPECT_EQ(findings[0].line,
            "site root " + dir.path() +
                ": looked at 3 names below it and stopped there, so that a large tree costs the check "
                "little: files past them were not looked at.");
  EXPECT_TRUE(walked(dir, {5, std::chrono::seconds(60)}).empty());

  // Names past the limit are not looked at: three of five links get a line.
  TempDir links;
  for (const char* name : {"a", "b", "c", "d", "e"}) dangling(links, name);
  findings = walked(links, {3, std::chrono::seconds(60)});
  ASSERT_EQ(findings.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(findings[i].line.find(": a symbolic link to nothing"), std::string::npos);
  EXPECT_NE(findings[3].line.find(": looked at 3 names below it and stopped there"), std::string::npos);
}

TEST(SiteTree, StopsAtTheTimeLimitAndSaysSo) {
  TempDir dir;
  dangling(dir, "a");
  CheckFindings findings = walked(dir, {100, std::chrono::milliseconds(0)});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_FALSE(findings[0].refuses);
  EXPECT_EQ(findings[0].line, "site root " + dir.path() +
                                  ": looked at names below it for 0 ms (0 of them) and stopped there, so that a large "
                                  "tree costs the check little: files past them were not looked at.");
}

TEST(SiteTree, NamesPastTheLineLimitAreCounted) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) dangling(dir, "link" + std::to_string(100 + i));
  CheckFindings findings = walked(dir);
  ASSERT_EQ(findings.size(), max_site_tree_lines + 1);
  EXPECT_NE(findings[0].line.find("/link100: a symbolic link to nothing"), std::string::npos);
  EXPECT_NE(findings[9].line.find("/link109: "), std::string::npos);
  EXPECT_FALSE(findings.back().refuses);
  EXPECT_EQ(findings.back().line, "site root " + dir.path() +
                                      ": 2 more names below it cannot be served, as those above (0 of them unreadable "
                                      "by user test): mend them alike.");
}

TEST(SiteTree, RefusedNamesAreNotEnteredAndLoopsEnd) {
  TempDir dir;
  dir.write(".git/objects/x", "");
  dangling(dir, ".git/objects/gone");  // below a name the mounts refuse: never served
  dir.write("sub/page.html", "");
  ASSERT_EQ(::symlink("..", (dir.path() + "/sub/up").c_str()), 0);  // a loop back to the root
  ASSERT_EQ(::symlink(".", (dir.path() + "/self").c_str()), 0);
  dangling(dir, "sub/*draft");
  dangling(dir, "sub/name:");
  EXPECT_TRUE(walked(dir).empty());
}

}  // namespace
}  // namespace tessel
