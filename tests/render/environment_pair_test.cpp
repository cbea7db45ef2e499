// The two frame variables are read once and kept until the environment is
// announced as changed or the environment array itself is replaced.
#include "base/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "render/scoped_env.hpp"

namespace tessel {
namespace {

struct Values {
  std::optional<std::string> first, second;
};

Values read(EnvironmentPair& pair) {
  std::optional<std::string_view> first, second;
  pair.read(first, second);
  Values v;
  if (first) v.first = std::string(*first);
  if (second) v.second = std::string(*second);
  return v;
}

TEST(EnvironmentPair, KeptUntilAChangeIsAnnounced) {
  testing::ScopedEnv a("TESSEL_PAIR_A", "one");
  testing::ScopedEnv b("TESSEL_PAIR_B", std::nullopt);
  EnvironmentPair pair("TESSEL_PAIR_A", "TESSEL_PAIR_B");
  Values v = read(pair);
  EXPECT_EQ(v.first, "one");
  EXPECT_EQ(v.second, std::nullopt);

  // Changed behind its back (environ stays where it was): still the values read.
  char** before = environ;
  ::setenv("TESSEL_PAIR_A", "two", 1);
  if (environ == before) {
    EXPECT_EQ(read(pair).first, "one");
  }

  environment_changed();
  EXPECT_EQ(read(pair).first, "two");

  testing::ScopedEnv b2("TESSEL_PAIR_B", "\xff");  // not UTF-8: absent
  v = read(pair);
  EXPECT_EQ(v.first, "two");
  EXPECT_EQ(v.second, std::nullopt);
  {
    testing::ScopedEnv b3("TESSEL_PAIR_B", "three");
    EXPECT_EQ(read(pair).second, "three");
  }
  EXPECT_EQ(read(pair).second, std::nullopt);
}

TEST(EnvironmentPair, AReplacedEnvironmentArrayIsReadAgain) {
  testing::ScopedEnv a("TESSEL_PAIR_A", "kept");
  EnvironmentPair pair("TESSEL_PAIR_A", "TESSEL_PAIR_B");
  EXPECT_EQ(read(pair).first, "kept");
  char** saved = environ;
  char entry[] = "TESSEL_PAIR_A=swapped";
  char* replacement[] = {entry, nullptr};
  environ = replacement;
  EXPECT_EQ(read(pair).first, "swapped");
  environ = nullptr;  // as clearenv leaves it
  EXPECT_EQ(read(pair).first, std::nullopt);
  environ = saved;
  EXPECT_EQ(read(pair).first, "kept");
}

}  // namespace
}  // namespace tessel
