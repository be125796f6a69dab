// Times and durations in the forms Go prints and parses: RFC 3339 (with or without a fraction of
// up to nine digits, "Z" or a numeric offset) and durations such as "1m30s" or "500ms".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandu::base {

// An instant with nanosecond precision and the zone offset it is shown in. Years 0001 to 9999
// are representable. Comparison operators compare the instant only, not the offset.
struct Time {
  std::int64_t unixSeconds = 0;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;        // 0 .. 999'999'999
  std::int32_t offsetSeconds = 0;  // offset east of UTC used when formatting

  friend bool operator==(const Time& a, const Time& b) {
    return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unixSeconds <=> b.unixSeconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// The current time in the local zone.
Time now();

// Conversions of the instant from and to std::chrono (UTC) and Unix counts.
Time fromTimePoint(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point toTimePoint(const Time& t);
Time fromUnixNanos(std::int64_t nanos);
std::int64_t unixMillis(const Time& t);
std::int64_t unixNanos(const Time& t);

// The same instant shown in UTC, or in the local zone (the offset the system's zone rules give
// for that instant).
Time inUTC(Time t);
Time inLocal(Time t);

// a - b, and t + d.
std::chrono::nanoseconds sub(const Time& a, const Time& b);
Time add(Time t, std::chrono::nanoseconds d);

// Parses RFC 3339: "2006-01-02T15:04:05Z", with an optional fraction of seconds (digits after
// nine are dropped) and "Z" or "+hh:mm"/"-hh:mm". The offset is kept in the result. Throws
// vandu::Error with Go's wording, e.g. `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot
// parse "x" as "2006"` or `parsing time "2024-02-30T00:00:00Z": day out of range`.
Time parseRFC3339(std::string_view s);
// The same, giving nothing instead of throwing.
std::optional<Time> tryParseRFC3339(std::string_view s);

// "2006-01-02T15:04:05Z07:00" in the time's own offset ("Z" for UTC).
std::string formatRFC3339(const Time& t);
// The same with the fraction of seconds, trailing zeros removed ("2006-01-02T15:04:05.5Z"; no
// fraction at all when it is zero).
std::string formatRFC3339Nano(const Time& t);

// strftime(3) of the time's civil date and clock in its own offset, e.g. "%Y-%m-%d %H:%M".
std::string formatClock(const Time& t, const char* strftimeFormat);

// Go's time.Duration.String: "0s", "1.5s", "1m30s", "30m0s", "1h0m0s", "500ms", "1µs", "-2s".
std::string formatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: a signed sequence of decimal numbers with units ("300ms", "-1.5h",
// "1h30m", "90s"); units ns, us, µs, μs, ms, s, m, h; "0" alone needs no unit. Throws
// vandu::Error: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
std::chrono::nanoseconds parseDuration(std::string_view s);

}  // namespace vandu::base
