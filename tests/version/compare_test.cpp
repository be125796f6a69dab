#include "version/compare.hpp"

#include <gtest/gtest.h>

namespace vandu::version {
namespace {

struct Case {
  const char* remote;
  const char* local;
  bool newer;
};

TEST(IsNewerTest, Table) {
  const Case cases[] = {
      {"2.1.8", "2.1.7", true},
      {"2.1.7", "2.1.7", false},
      {"2.1.6", "2.1.7", false},
      {"3.0.0", "2.9.9", true},
      {"2.10.0", "2.9.0", true},  // numbers, not text
      {"2.9.0", "2.10.0", false},
      {"v2.1.8", "2.1.7", false},  // does not parse
      {"2.1.8", "v2.1.7", false},
      {"2.2", "2.1.7", false},
      {"9.9.9", "dev", false},
      {"2.1.8-beta", "2.1.7", true},  // the suffix is ignored
      {"2.1.7-beta", "2.1.7", false},
      {" 2.1.8", "2.1.7", true},  // leading blanks are skipped
      {"2 .1.8", "2.1.7", false},  // the dot must follow the number
      {"+3.0.0", "2.9.9", true},
      {"-1.0.0", "0.0.0", false},
      {"", "1.0.0", false},
      {"99999999999999999999.0.0", "1.0.0", false},  // overflow does not parse
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
  }
}

TEST(ParseSemverTest, ReadsThreeNumbers) {
  Semver v;
  ASSERT_TRUE(parseSemver("12.3.45-rc1", v));
  EXPECT_EQ(v.major, 12);
  EXPECT_EQ(v.minor, 3);
  EXPECT_EQ(v.patch, 45);
  EXPECT_FALSE(parseSemver("1.2.", v));
  EXPECT_FALSE(parseSemver("1..2", v));
}

}  // namespace
}  // namespace vandu::version
