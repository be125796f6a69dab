/*
 * Checks reading and writing of RFC 3339 times, conversion to local time, arithmetic on instants,
 * and durations in Go's notation. A Time holds whole Unix seconds, nanoseconds and the UTC offset
 * it is shown in. Comparison looks at the instant alone, so the tests check the offset separately.
 * Formatting and parsing are tested against each other as well as against fixed text. Rejected
 * input must throw Error with the exact expected message.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/error.hpp"

namespace vandu::base {
namespace {

using namespace std::chrono_literals;

TEST(TimeRFC3339, ParsesInstantFractionAndOffset) {
  struct Case {
    std::string input;
    std::int64_t sec;
    std::int32_t nanos;
    std::int32_t offset;
  };
  // 03:46:40+02:00 is 01:46:40 UTC, so it gives the same seconds as the row before and keeps 7200
  // as its offset. A fraction is scaled to nanoseconds: .5 becomes 500,000,000.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2001-09-09T01:46:40Z", 1'000'000'000, 0, 0},
      {"2001-09-09T03:46:40+02:00", 1'000'000'000, 0, 7200},
      {"2001-09-08T20:46:40.5-05:00", 1'000'000'000, 500'000'000, -18000},
      {"2009-02-13T23:31:30.123456789Z", 1'234'567'890, 123'456'789, 0},
      {"2009-02-13T23:31:30.1234567899Z", 1'234'567'890, 123'456'789, 0},  // digits after nine dropped
      {"2009-02-13T23:31:30,25Z", 1'234'567'890, 250'000'000, 0},
      {"2024-02-29T12:00:00Z", 1'709'208'000, 0, 0},
      {"0001-01-01T00:00:00Z", -62'135'596'800, 0, 0},  // Go's zero time
      {"9999-12-31T23:59:59Z", 253'402'300'799, 0, 0},
  };
  for (const auto& c : cases) {
    const Time t = parseRFC3339(c.input);
    EXPECT_EQ(t.unixSeconds, c.sec) << c.input;
    EXPECT_EQ(t.nanos, c.nanos) << c.input;
    EXPECT_EQ(t.offsetSeconds, c.offset) << c.input;
  }
  // Instants compare regardless of the offset they were written in.
  EXPECT_EQ(parseRFC3339("2001-09-09T03:46:40+02:00"), parseRFC3339("2001-09-09T01:46:40Z"));
  // 10:00 at +02:00 is 08:00 UTC, which is earlier than 09:00 UTC although its clock reads later.
  EXPECT_LT(parseRFC3339("2024-01-01T10:00:00+02:00"), parseRFC3339("2024-01-01T09:00:00Z"));
  EXPECT_LT(parseRFC3339("2024-01-01T00:00:00Z"), parseRFC3339("2024-01-01T00:00:00.5Z"));
}

TEST(TimeRFC3339, RejectsWithGoMessages) {
  struct Case {
    std::string input;
    std::string message;
  };
  // Shared middle part of the layout errors. The text after it is the input left over where
  // parsing stopped, then the layout element expected there.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  // "2024-1-01" stops at "1-01T00:00:00Z" because the month needs two digits. Range errors name
  // the field instead, and the day limit depends on month and year: February 29 fails in 2023.
  const Case cases[] = {
      {"abc", R"(parsing time "abc")" + as + R"("abc" as "2006")"},
      {"2024-01-01 00:00:00Z", R"(parsing time "2024-01-01 00:00:00Z")" + as + R"(" 00:00:00Z" as "T")"},
      {"2024-1-01T00:00:00Z", R"(parsing time "2024-1-01T00:00:00Z")" + as + R"("1-01T00:00:00Z" as "01")"},
      {"2024-01-01T00:00:00", R"(parsing time "2024-01-01T00:00:00")" + as + R"("" as "Z07:00")"},
      {"2024-01-01T00:00:00+0100", R"(parsing time "2024-01-01T00:00:00+0100")" + as + R"("+0100" as "Z07:00")"},
      {"2024-01-01T00:00:00Zjunk", R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-02-30T00:00:00Z", R"(parsing time "2024-02-30T00:00:00Z": day out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-01-00T00:00:00Z", R"(parsing time "2024-01-00T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T00:60:00Z", R"(parsing time "2024-01-01T00:60:00Z": minute out of range)"},
  };
  for (const auto& c : cases) {
    try {
      parseRFC3339(c.input);
      // Without this line an accepted input would skip the catch block and the row would pass
      // unnoticed.
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The optional form reports the same failure as an empty result instead of an exception.
    EXPECT_FALSE(tryParseRFC3339(c.input).has_value());
  }
}

TEST(TimeRFC3339, FormatsPlainAndNano) {
  struct Case {
    Time t;
    std::string plain, nano;
  };
  // The nano form drops trailing zeros and leaves out a zero fraction, so 1,000 ns prints as
  // .000001. Offset 19800 is 5 h 30 min, which moves 01:46:40 to 07:16:40.
  const Case cases[] = {
      {{1'000'000'000, 0, 0}, "2001-09-09T01:46:40Z", "2001-09-09T01:46:40Z"},
      {{1'000'000'000, 500'000'000, 0}, "2001-09-09T01:46:40Z", "2001-09-09T01:46:40.5Z"},
      {{1'000'000'000, 123'456'789, 19800}, "2001-09-09T07:16:40+05:30", "2001-09-09T07:16:40.123456789+05:30"},
      {{1'000'000'000, 1'000, -18000}, "2001-09-08T20:46:40-05:00", "2001-09-08T20:46:40.000001-05:00"},
      {{-62'135'596'800, 0, 0}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.plain);
    EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
    const Time back = parseRFC3339(c.nano);
    EXPECT_EQ(back, c.t);
    // Needed because the comparison above ignores the offset.
    EXPECT_EQ(back.offsetSeconds, c.t.offsetSeconds);
  }
  // The offset is applied before the pattern, so 01:46 UTC prints as 03:46.
  EXPECT_EQ(formatClock(Time{1'000'000'000, 0, 7200}, "%Y-%m-%d %H:%M %a"), "2001-09-09 03:46 Sun");
  EXPECT_EQ(formatClock(Time{0, 0, 0}, "%a %j"), "Thu 001");
}

TEST(TimeLocal, UsesTheZoneRulesOfTheInstant) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv call below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  // In a POSIX TZ string a positive number means west of UTC, so -3 lies east.
  setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no daylight saving
  tzset();
  const Time local = inLocal(Time{1'000'000'000, 0, 0});
  EXPECT_EQ(local.offsetSeconds, 3 * 3600);
  EXPECT_EQ(formatRFC3339(local), "2001-09-09T04:46:40+03:00");
  EXPECT_EQ(now().offsetSeconds, 3 * 3600);
  // An unset TZ differs from an empty one, so it is removed again when it was not there before.
  // The process environment is shared with later tests.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(TimeArithmetic, ConversionsAndDifferences) {
  // nanos stays between 0 and 999,999,999 even before 1970, so -1 ns is second -1 plus 999,999,999
  // ns.
  const Time t = fromUnixNanos(-1);
  EXPECT_EQ(t.unixSeconds, -1);
  EXPECT_EQ(t.nanos, 999'999'999);
  EXPECT_EQ(unixNanos(t), -1);
  // Milliseconds are cut, not rounded: 1.999999999 s gives 1999.
  EXPECT_EQ(unixMillis(Time{1, 999'999'999, 0}), 1999);
  EXPECT_EQ(sub(Time{10, 100, 0}, Time{8, 900, 0}), 2s - 800ns);
  // The sum passes a full second, so one second is carried. The next line borrows one in the same
  // way.
  EXPECT_EQ(add(Time{10, 999'999'999, 0}, 2ns), (Time{11, 1, 0}));
  EXPECT_EQ(add(Time{10, 0, 0}, -1ns), (Time{9, 999'999'999, 0}));
  // The value is a whole number of microseconds, so a clock with microsecond ticks can hold it
  // exactly.
  const Time rt = fromTimePoint(toTimePoint(Time{1'700'000'000, 123'456'000, 0}));
  EXPECT_EQ(rt, (Time{1'700'000'000, 123'456'000, 0}));
}

TEST(TimeDuration, FormatsLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Below one second a single unit is chosen, such as 2.2ms. From one second up, smaller units are
  // written even when zero, as in 1h0m0s. The smallest value has a magnitude one above the
  // largest, so it cannot simply be negated in 64 bits.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {1us, "1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {30min, "30m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3004ms, "1h2m3.004s"},
      {-2s, "-2s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(TimeDuration, ParsesLikeGo) {
  struct Case {
    std::string input;
    std::chrono::nanoseconds want;
  };
  // Each number has its own unit and the parts are added, so 1h30m is 90 minutes. A leading sign
  // covers the whole text, and a bare "0" needs no unit. Both code points that look like the micro
  // sign are accepted.
  const Case cases[] = {
      {"0", 0ns},
      {"90s", 90s},
      {"1h30m", 90min},
      {"30m0s", 30min},
      {"-1.5h", -90min},
      {"+5m", 5min},
      {"300ms", 300ms},
      {"1.5\xc2\xb5s", 1500ns},  // micro sign
      {"1.5\xce\xbcs", 1500ns},  // Greek mu
      {"2us", 2us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {"1.000000001s", 1'000'000'001ns},
      {"-9223372036854775808ns", std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.input), c.want) << c.input;

  struct Bad {
    std::string input;
    std::string message;
  };
  // 9223372036854775808 ns is one more than a signed 64-bit count can hold, though its negative is
  // accepted above. 3000000h is about 1.08e19 ns and overflows too. The message quotes the full
  // input, while an unknown unit is also named by itself.
  const Bad bad[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {"s", R"(time: invalid duration "s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& b : bad) {
    try {
      parseDuration(b.input);
      ADD_FAILURE() << "accepted " << b.input;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

}  // namespace
}  // namespace vandu::base
