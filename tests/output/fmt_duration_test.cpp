// fmtDuration at and around each of its boundaries.
#include <gtest/gtest.h>

#include <chrono>

#include "output/fmt_duration.hpp"

namespace vandu::output {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(FmtDuration, BoundariesAndRounding) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0m"},
      {59s, "0m"},
      {59min + 59s, "59m"},
      {1h - 1ns, "59m"},
      {1h, "1h"},
      {23h + 50min, "23h"},
      {24h - 1ns, "23h"},
      {24h, "1.0d"},
      {36h, "1.5d"},
      {30h, "1.2d"},  // 1.25 rounds half to even
      {42h, "1.8d"},  // 1.75 rounds half to even (up)
      {7 * 24h - 1min, "7.0d"},
      {7 * 24h, "7d"},
      {10 * 24h + 20h, "10d"},
      {30 * 24h - 1ns, "29d"},
      {30 * 24h, "30d"},
      {400 * 24h, "400d"},
      // Negative ages (times in the future) stay in minutes, truncated toward zero.
      {-30s, "0m"},
      {-(5min + 59s), "-5m"},
      {-(3h), "-180m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmtDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

}  // namespace
}  // namespace vandu::output
