// RFC 3339 times and Go durations. The calendar arithmetic uses the days-from-civil algorithm
// so that years far from 1970 (Go's zero time, 0001-01-01) work without the C library.
#include "base/time.hpp"

#include <ctime>
#include <limits>

#include "base/error.hpp"
#include "base/text.hpp"

namespace vandu::base {

namespace {

// Converts between calendar text, Unix seconds and duration text. A Time counts seconds and
// nanoseconds from 1970 in UTC, and its offset only changes how the instant is shown. Parsing cuts
// fields off the front of one shrinking view, turns the date into days with daysFromCivil and
// subtracts the offset; formatting adds the offset and goes back through civilFromUnix. The
// arithmetic relies on nanos staying between 0 and 999,999,999, also before 1970, so functions
// that compute it carry into the seconds. Bad text raises Error, which tryParseRFC3339 turns into
// an empty result.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Used for the text of error messages only. parseRFC3339 has its own fixed order of fields, so a
// change here does not alter what it accepts.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Returns the days since 1970-01-01, negative before it. The year is counted from March, which
// puts the leap day at its end, and is split into eras of 400 years with 146097 days each. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
// is 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first to round down. This keeps yoe
  // between 0 and 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0. Five months from March have 153 days, and the rounding spreads the
  // 30s and 31s: April gives (153 + 2) / 5 = 31 days before it.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromUnix(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // For -1 second the division gives day 0 and remainder -1, which becomes day -1 and 86399, the
  // last second of 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, so the last day of a leap year does not slip
  // into the next year. For the last day of an era, 146096, this is (146096 - 100 + 4 - 1) / 365 =
  // 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back: 0 to 9 are March to December, 10 and 11 are January and
  // February, which also belong to the next calendar year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return {y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
          static_cast<unsigned>(rem % 60)};
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table. parseRFC3339 checks that before it calls
// this.
unsigned daysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// An index past the end is simply not a digit, so callers can test a position without checking the
// length first.
bool isDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// `rest` is the text from the point where reading stopped, and `elem` is the part of the layout
// expected there.
[[noreturn]] void syntaxError(std::string_view value, std::string_view rest, std::string_view elem) {
  throw Error("parsing time " + quote(value) + " as " + quote(kRFC3339Layout) + ": cannot parse " + quote(rest) +
              " as " + quote(elem));
}

[[noreturn]] void messageError(std::string_view value, std::string_view message) {
  throw Error("parsing time " + quote(value) + std::string(message));
}

// Reads one or two digits (exactly two when `fixed`) from the front of `rest`.
unsigned getNumber(std::string_view value, std::string_view& rest, bool fixed, std::string_view elem) {
  if (!isDigit(rest, 0)) syntaxError(value, rest, elem);
  if (!isDigit(rest, 1)) {
    // Without `fixed`, a single digit is accepted and only that character is consumed.
    if (fixed) syntaxError(value, rest, elem);
    const unsigned n = static_cast<unsigned>(rest[0] - '0');
    rest.remove_prefix(1);
    return n;
  }
  const unsigned n = static_cast<unsigned>((rest[0] - '0') * 10 + (rest[1] - '0'));
  rest.remove_prefix(2);
  return n;
}

void expectLiteral(std::string_view value, std::string_view& rest, char c) {
  // The view points at the parameter c, which lives long enough because the message is built
  // before this function is left.
  if (rest.empty() || rest[0] != c) syntaxError(value, rest, std::string_view(&c, 1));
  rest.remove_prefix(1);
}

// The width is a minimum: 7 with width 2 gives "07", while a five-digit year is written in full.
void appendDigits(std::string& out, std::int64_t n, int width) {
  std::string digits = std::to_string(n);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

std::string formatTime(const Time& t, bool withFraction) {
  // Adding the offset first makes the calendar fields show the local clock, which the zone text at
  // the end then explains.
  const Civil c = civilFromUnix(t.unixSeconds + t.offsetSeconds);
  std::string out;
  out.reserve(36);
  appendDigits(out, c.year, 4);
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
  out += 'T';
  appendDigits(out, c.hour, 2);
  out += ':';
  appendDigits(out, c.minute, 2);
  out += ':';
  appendDigits(out, c.second, 2);
  if (withFraction && t.nanos != 0) {
    std::string frac;
    // Padding to nine digits must come before the zeros are trimmed, as it keeps the place value:
    // 5,000,000 ns is "005000000" and then "005".
    appendDigits(frac, t.nanos, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The zone is written in whole minutes, and seconds in the offset are dropped. An offset of
    // -5400 gives -90 minutes and prints as -01:30.
    int zone = t.offsetSeconds / 60;
    if (zone < 0) {
      out += '-';
      zone = -zone;
    } else {
      out += '+';
    }
    appendDigits(out, zone / 60, 2);
    out += ':';
    appendDigits(out, zone % 60, 2);
  }
  return out;
}

// Asks for the offset at the given instant, not the current one, so daylight saving time follows
// the date. A failed conversion counts as UTC.
int localOffset(std::int64_t unixSeconds) {
  const std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Appends the fraction v / 10^prec to the front of `out` in Go's way: digits after a period,
// trailing zeros dropped, nothing at all when the fraction is zero. Returns v / 10^prec.
std::uint64_t prependFraction(std::string& out, std::uint64_t v, int prec) {
  // The digits come out last first, and `print` stays false until one is not zero, which drops the
  // trailing zeros. For v = 1500 and prec = 3 this puts ".5" in front of `out` and returns 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

}  // namespace

Time now() {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  return inLocal(Time{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec), 0});
}

Time fromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return fromUnixNanos(ns);
}

std::chrono::system_clock::time_point toTimePoint(const Time& t) {
  // The cast goes to the tick of the system clock, so nanoseconds are cut off where that clock is
  // coarser.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.unixSeconds) +
                                                                     std::chrono::nanoseconds(t.nanos)));
}

Time fromUnixNanos(std::int64_t nanos) {
  std::int64_t sec = nanos / kNanosPerSecond;
  std::int64_t ns = nanos % kNanosPerSecond;
  // Borrows a second to keep nanos from being negative: -1 ns becomes second -1 with 999,999,999
  // ns.
  if (ns < 0) {
    ns += kNanosPerSecond;
    --sec;
  }
  return Time{sec, static_cast<std::int32_t>(ns), 0};
}

// With nanos never negative this rounds toward the past: one nanosecond before 1970 is -1000 + 999
// = -1.
std::int64_t unixMillis(const Time& t) { return t.unixSeconds * 1000 + t.nanos / 1'000'000; }

// A 64-bit count of nanoseconds spans about 292 years on each side of 1970, so t has to lie within
// that.
std::int64_t unixNanos(const Time& t) { return t.unixSeconds * kNanosPerSecond + t.nanos; }

Time inUTC(Time t) {
  t.offsetSeconds = 0;
  return t;
}

// The instant stays the same; only the offset used for display is replaced.
Time inLocal(Time t) {
  t.offsetSeconds = localOffset(t.unixSeconds);
  return t;
}

std::chrono::nanoseconds sub(const Time& a, const Time& b) {
  // Compares instants, so the offsets play no part. The nanosecond part may be negative: 2.1 s
  // minus 1.9 s is 1 s - 800 ms = 200 ms.
  return std::chrono::seconds(a.unixSeconds - b.unixSeconds) + std::chrono::nanoseconds(a.nanos - b.nanos);
}

Time add(Time t, std::chrono::nanoseconds d) {
  // The remainder has the sign of d and is smaller than one second, so a single carry or borrow is
  // enough. With nanos at 200,000,000 and d at -500 ms the sum is -300,000,000, which becomes
  // 700,000,000 in the second before.
  const std::int64_t total = static_cast<std::int64_t>(t.nanos) + d.count() % kNanosPerSecond;
  t.unixSeconds += d.count() / kNanosPerSecond;
  std::int64_t ns = total;
  if (ns >= kNanosPerSecond) {
    ns -= kNanosPerSecond;
    ++t.unixSeconds;
  } else if (ns < 0) {
    ns += kNanosPerSecond;
    --t.unixSeconds;
  }
  t.nanos = static_cast<std::int32_t>(ns);
  return t;
}

Time parseRFC3339(std::string_view value) {
  std::string_view rest = value;
  // Year: exactly four digits.
  if (rest.size() < 4 || !isDigit(rest, 0) || !isDigit(rest, 1) || !isDigit(rest, 2) || !isDigit(rest, 3)) {
    syntaxError(value, rest, "2006");
  }
  const std::int64_t year = (rest[0] - '0') * 1000 + (rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0');
  rest.remove_prefix(4);
  expectLiteral(value, rest, '-');
  const unsigned month = getNumber(value, rest, true, "01");
  if (month < 1 || month > 12) messageError(value, ": month out of range");
  expectLiteral(value, rest, '-');
  const unsigned day = getNumber(value, rest, true, "02");
  expectLiteral(value, rest, 'T');
  // The hour is the one field that may have a single digit, so "T5:04:05" is accepted.
  const unsigned hour = getNumber(value, rest, false, "15");
  if (hour >= 24) messageError(value, ": hour out of range");
  expectLiteral(value, rest, ':');
  const unsigned minute = getNumber(value, rest, true, "04");
  if (minute >= 60) messageError(value, ": minute out of range");
  expectLiteral(value, rest, ':');
  const unsigned second = getNumber(value, rest, true, "05");
  if (second >= 60) messageError(value, ": second out of range");

  // An optional fraction: a period (or comma) and digits; only the first nine count.
  std::int32_t nanos = 0;
  // A period with no digit after it is not consumed here and then fails the zone check.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && isDigit(rest, 1)) {
    std::size_t n = 1;
    while (isDigit(rest, n)) ++n;
    std::int32_t scaled = 0;
    // n is the index after the last digit, so short fractions are filled with zeros: ".5" gives
    // 500,000,000. Digits after the ninth are cut, not rounded, but are still removed from rest
    // below.
    for (std::size_t i = 1; i < 10; ++i) scaled = scaled * 10 + (i < n ? rest[i] - '0' : 0);
    nanos = scaled;
    rest.remove_prefix(n);
  }

  // Zone: "Z" or a sign, two digits, a colon and two digits.
  int offset = 0;
  if (!rest.empty() && rest[0] == 'Z') {
    rest.remove_prefix(1);
  } else {
    // The length is tested first, because the tests after it read up to rest[5].
    if (rest.size() < 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || !isDigit(rest, 1) ||
        !isDigit(rest, 2) || !isDigit(rest, 4) || !isDigit(rest, 5)) {
      syntaxError(value, rest, "Z07:00");
    }
    const int hh = (rest[1] - '0') * 10 + (rest[2] - '0');
    const int mm = (rest[4] - '0') * 10 + (rest[5] - '0');
    // Both limits are inclusive: an hour of 24 and a minute of 60 pass.
    if (hh > 24) messageError(value, ": time zone offset hour out of range");
    if (mm > 60) messageError(value, ": time zone offset minute out of range");
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800. "-00:00" gives 0 and is therefore formatted as Z
    // later.
    offset = (hh * 60 + mm) * 60 * (rest[0] == '-' ? -1 : 1);
    rest.remove_prefix(6);
  }
  if (!rest.empty()) messageError(value, ": extra text: " + quote(rest));
  // The last day depends on month and year: 29 passes for February 2024 and fails for 2023. As
  // this test comes last, leftover text is reported before a bad day.
  if (day < 1 || day > daysIn(month, year)) messageError(value, ": day out of range");

  // The fields are local clock time, so the offset is subtracted to reach UTC: 12:00+02:00 is
  // stored as 10:00.
  const std::int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Time{local - offset, nanos, offset};
}

std::optional<Time> tryParseRFC3339(std::string_view s) {
  try {
    return parseRFC3339(s);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string formatRFC3339(const Time& t) { return formatTime(t, false); }

std::string formatRFC3339Nano(const Time& t) { return formatTime(t, true); }

// Fills the tm by hand from the offset in t, so the result does not depend on the time zone of the
// process.
std::string formatClock(const Time& t, const char* strftimeFormat) {
  const Civil c = civilFromUnix(t.unixSeconds + t.offsetSeconds);
  std::tm tm{};
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = static_cast<int>(c.month) - 1;
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_hour = static_cast<int>(c.hour);
  tm.tm_min = static_cast<int>(c.minute);
  tm.tm_sec = static_cast<int>(c.second);
  const std::int64_t days = daysFromCivil(c.year, c.month, c.day);
  // days % 7 lies between -6 and 6, and adding 11 makes it positive before the second remainder.
  // Day 0 gives 11 % 7 = 4, with Sunday as 0; day -1 gives 3, a Wednesday.
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - daysFromCivil(c.year, 1, 1));
  tm.tm_gmtoff = t.offsetSeconds;
  std::string buf(64, '\0');
  for (;;) {
    const std::size_t n = std::strftime(buf.data(), buf.size(), strftimeFormat, &tm);
    // strftime returns 0 both when the buffer is too small and when the result is empty, so the
    // size has to end the loop. It grows from 64 by factors of four to 16384, after which an empty
    // string is returned.
    if (n > 0 || buf.size() > 4096) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 4);
  }
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Work on the magnitude as unsigned so that the most negative value does not overflow.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string out;
  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\xC2\xB5s";  // µs, U+00B5
    } else {
      prec = 6;
      out = "ms";
    }
    // `out` already holds the unit, and the parts go in front of it from right to left: 1,500,000
    // ns puts ".5" and then "1" before "ms".
    u = prependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    // Minutes appear as soon as there is a full minute, even as zero below an hour count, and
    // seconds are already written: 3600 s gives "1h0m0s".
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

std::chrono::nanoseconds parseDuration(std::string_view s) {
  const std::string_view orig = s;
  // Quotes `orig`, since s gets shorter while it is read.
  const auto invalid = [&]() { return Error("time: invalid duration " + quote(orig)); };
  // The limit is 2^63, one more than the largest int64, because the most negative duration has
  // that magnitude.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit. The sign is already gone, so "-0" and "+0" pass
  // too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) throw invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) throw invalid();
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Testing before the multiplication keeps v * 10 within 64 unsigned bits.
      if (v > kLimit / 10) throw invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) throw invalid();
      ++i;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Digits that no longer fit are read and ignored. f and scale stop together, so f / scale
        // remains the right fraction with less precision.
        if (!overflow) {
          if (f > (kLimit - 1) / 10) {
            overflow = true;
          } else {
            const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
            if (y > kLimit) {
              overflow = true;
            } else {
              f = y;
              scale *= 10;
            }
          }
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the period is enough: "1.s" and ".5s" are accepted, ".s" is not.
    if (!pre && !post) throw invalid();
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    // The unit runs up to the next digit or period, so "1h30m" yields "h" here and "m" in the next
    // round.
    if (k == 0) throw Error("time: missing unit in duration " + quote(orig));
    const std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1'000;
    else if (unitText == "ms") unit = 1'000'000;
    else if (unitText == "s") unit = 1'000'000'000;
    else if (unitText == "m") unit = 60'000'000'000ULL;
    else if (unitText == "h") unit = 3'600'000'000'000ULL;
    else throw Error("time: unknown unit " + quote(unitText) + " in duration " + quote(orig));
    if (v > kLimit / unit) throw invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, which adds 5 * 360,000,000,000 ns, half an hour. The
      // cast cuts off any part below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) throw invalid();
    }
    total += v;
    if (total > kLimit) throw invalid();
  }
  // Negating in unsigned arithmetic lets a total of 2^63 become the smallest int64 without signed
  // overflow.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  // A positive total of exactly 2^63 passed the checks in the loop but does not fit an int64.
  if (total > kLimit - 1) throw invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace vandu::base
