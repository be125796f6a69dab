// The JSON writer: Go-compatible escaping and number forms, written straight into a string.
#include "base/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vandu::base {

namespace json_detail {

// Length in bytes (2 to 4) of the well-formed UTF-8 sequence that starts at i, or 0 when there is
// none. ASCII bytes also give 0, so callers handle them first. Positions past the end read as 0,
// which is no continuation byte, so a sequence cut off by the end of the text fails like any other
// malformed one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned b = at(0);
  const auto cont = [](unsigned c) { return c >= 0x80 && c <= 0xBF; };
  // Lead bytes C0 and C1 could only start overlong forms of ASCII, so the range begins at C2.
  if (b >= 0xC2 && b <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned lo = 0x80, hi = 0xBF;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate (U+D800 to U+DFFF).
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    const unsigned c1 = at(1);
    return c1 >= lo && c1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned lo = 0x80, hi = 0xBF;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    const unsigned c1 = at(1);
    return c1 >= lo && c1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace json_detail

namespace {

using json_detail::utf8Length;

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that pass unescaped in the HTML-safe set; '<', '>' and '&' are told apart so that
// the switch can let them through.
constexpr std::array<std::uint8_t, 128> makeAsciiClass() {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = 0;  // 0: safe
  for (int c = 0; c < 0x20; ++c) t[c] = 1;  // 1: always escaped
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 2;  // 2: escaped only in the HTML-safe set
  t['>'] = 2;
  t['&'] = 2;
  return t;
}
constexpr std::array<std::uint8_t, 128> kAsciiClass = makeAsciiClass();

// Per byte: whether it ends a run of text that goes out as it is (anything escaped, and every
// non-ASCII byte, which is checked as UTF-8), in the HTML-safe set and in the plain one.
constexpr std::array<bool, 256> makeRunEnd(bool escapeHTML) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // The test for non-ASCII must stay first: it keeps the index within the 128 entries of
    // kAsciiClass.
    t[c] = c >= 0x80 || kAsciiClass[c] == 1 || (escapeHTML && kAsciiClass[c] == 2);
  }
  return t;
}
constexpr std::array<bool, 256> kRunEndHTML = makeRunEnd(true);
constexpr std::array<bool, 256> kRunEndPlain = makeRunEnd(false);

}  // namespace

// Index of the first byte at or after i that cannot be copied as it is, or s.size() when there is
// none. The search narrows from blocks of sixteen (with SSE2) to four to single bytes, and the
// stages must agree on which bytes end a run: a change to the character classes has to be made in
// the vector comparisons as well.
std::size_t json_detail::plainRunEnd(std::string_view s, std::size_t i, bool html) {
  const std::array<bool, 256>& runEnd = html ? kRunEndHTML : kRunEndPlain;
  const char* p = s.data();
  const std::size_t n = s.size();
#ifdef __SSE2__
  // Sixteen bytes at a time while they last. As signed bytes, control characters and non-ASCII
  // bytes are exactly those below 0x20; '<', '>' and '&' end a run only in the HTML-safe set.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  // The bound keeps the load inside the view; a tail of fewer than sixteen bytes is left to the
  // loops below.
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i ends = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      ends = _mm_or_si128(ends, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt),
                                                                                 _mm_cmpeq_epi8(v, amp))));
    }
    const int mask = _mm_movemask_epi8(ends);
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first match: mask
    // 0b101000 gives i + 3. __builtin_ctz is undefined for 0, hence the test before it.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  // The four lookups are joined with | so that a block costs one branch. When one of them ends the
  // run, the loop after this one finds out which.
  while (i + 4 <= n && !(runEnd[static_cast<unsigned char>(p[i])] | runEnd[static_cast<unsigned char>(p[i + 1])] |
                         runEnd[static_cast<unsigned char>(p[i + 2])] | runEnd[static_cast<unsigned char>(p[i + 3])])) {
    i += 4;
  }
  while (i < n && !runEnd[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

namespace {

using json_detail::plainRunEnd;

// Texts up to this length are put together on the stack and appended in one piece.
constexpr std::size_t kShortText = 254;

// A line break and the indentation of up to 32 levels, appended in one piece.
constexpr std::string_view kNewlineIndent =
    "\n                                                                ";

// Callers pass only non-finite values, so what is neither NaN nor positive is negative infinity.
[[noreturn]] void unsupportedFloat(double v) {
  throw Error(std::string("json: unsupported value: ") +
              (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
}

// Decimal exponent of the first significant digit of a valid, non-zero literal: 0 for 1.5, 2 for
// 123, -3 for 0.001, 6 for 1e6. Saturates far outside the double range.
long long decimalMagnitude(std::string_view t) {
  const auto isDigit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  std::size_t intEnd = i;
  while (isDigit(intEnd)) ++intEnd;
  const long long intDigits = static_cast<long long>(intEnd - i);
  long long mag = 0;
  bool found = false;
  for (std::size_t k = i; k < intEnd && !found; ++k) {
    if (t[k] != '0') {
      // For "123" the first digit is significant: 3 - 1 - 0 = 2. For "0123"-like zeros in front,
      // each one passed lowers the result by one.
      mag = intDigits - 1 - static_cast<long long>(k - i);
      found = true;
    }
  }
  if (!found && intEnd < t.size() && t[intEnd] == '.') {
    for (std::size_t k = intEnd + 1; isDigit(k) && !found; ++k) {
      if (t[k] != '0') {
        // For "0.001" the point is at index 1 and the 1 at index 4, which gives -3.
        mag = -static_cast<long long>(k - intEnd);
        found = true;
      }
    }
  }
  if (!found) return 0;  // the value is zero
  long long exp = 0;
  std::size_t e = t.find_first_of("eE");
  if (e != std::string_view::npos) {
    ++e;
    bool neg = false;
    if (e < t.size() && (t[e] == '+' || t[e] == '-')) neg = t[e++] == '-';
    // The clamp keeps an exponent of any length from overflowing, while the loop still runs over
    // its remaining digits.
    for (; isDigit(e); ++e) exp = std::min<long long>(exp * 10 + (t[e] - '0'), 1000000000LL);
    if (neg) exp = -exp;
  }
  // The written exponent shifts the position found above: "0.001e5" gives -3 + 5 = 2.
  return mag + exp;
}

}  // namespace

// ---- Numbers -----------------------------------------------------------------------------------

bool isValidNumberText(std::string_view t) {
  std::size_t i = 0;
  const auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero stands alone: for "01" the scan stops at index 1, and the final length test
  // rejects the text.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  // Anything left over, such as a blank or a letter after the number, makes the text invalid.
  return i == t.size();
}

std::optional<double> float64FromText(std::string_view text) {
  // The grammar is checked first because from_chars is more lenient: it takes "inf", "nan" and
  // "1.", and stops without an error at trailing text.
  if (!isValidNumberText(text)) return std::nullopt;
  double d = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc()) return d;
  // from_chars reports the same error for too large and too small, and the magnitude tells them
  // apart: "1e-400" gives -400 and reads as zero, "1e400" gives 400 and has no value.
  if (r.ec == std::errc::result_out_of_range && decimalMagnitude(text) < 0) {
    return text[0] == '-' ? -0.0 : 0.0;  // too small for a double: Go reads it as zero
  }
  return std::nullopt;
}

// Takes the shortest round-trip digits and the decimal exponent from to_chars, then lays them out
// itself, in plain or exponent form depending on the size of the value. Throws for NaN and
// infinities before anything is appended.
void appendFloat64(std::string& out, double v) {
  if (!std::isfinite(v)) unsupportedFloat(v);
  // Zero would otherwise fall under the 1e-6 limit and come out in exponent form. Since -0.0 == 0
  // holds, the sign has to be read with signbit.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back to v, in scientific form: [-]d[.ddd]e[+-]xx.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  const std::size_t ePos = sci.find('e');
  char digits[24];
  std::size_t n = 0;
  // Collects the digits without the point: 1.5e+02 gives "15" and n = 2. A double needs at most 17
  // of them, so the buffer suffices.
  for (std::size_t i = 0; i < ePos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  if (neg) out.push_back('-');
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    // Exponent form, as strconv 'e' with Go's clean-up of "e-07" to "e-7".
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int ae = exp < 0 ? -exp : exp;
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, ae);
    if (exp > 0 && ae < 10) out.push_back('0');
    out.append(eb, static_cast<std::size_t>(er.ptr - eb));
    return;
  }
  if (exp >= 0) {
    // The value has exp + 1 digits before the point. 150 has digits "15" and exp 2, so one zero is
    // added to fill three places; 12.5 has "125" and exp 1, so the point goes after two digits.
    const std::size_t intLen = static_cast<std::size_t>(exp) + 1;
    if (n <= intLen) {
      out.append(digits, n);
      out.append(intLen - n, '0');
    } else {
      out.append(digits, intLen);
      out.push_back('.');
      out.append(digits + intLen, n - intLen);
    }
  } else {
    out += "0.";
    // For 0.00015 the digits are "15" and exp is -4, so three zeros follow the point.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
  }
}

std::string formatFloat64(double v) {
  std::string s;
  appendFloat64(s, v);
  return s;
}

// ---- Strings -----------------------------------------------------------------------------------

void appendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
  // Most strings (keys, names, addresses) need no escape at all: they go out in one piece, the
  // quotes included when the string is short.
  const std::size_t plain = plainRunEnd(s, 0, escapeHTML);
  if (plain == s.size()) {
    if (s.size() <= kShortText) {
      char buf[kShortText + 2];
      buf[0] = '"';
      if (!s.empty()) std::memcpy(buf + 1, s.data(), s.size());  // an empty view's data may be null
      buf[s.size() + 1] = '"';
      out.append(buf, s.size() + 2);
    } else {
      // Reserving once avoids a second growth of the buffer for the quotes.
      out.reserve(out.size() + s.size() + 2);
      out.push_back('"');
      out.append(s);
      out.push_back('"');
    }
    return;
  }
  out.push_back('"');
  // Classes 1..escapeLevel are escaped: class 2 (<, >, &) only in the HTML-safe set.
  const std::uint8_t escapeLevel = escapeHTML ? 2 : 1;
  // The bytes from start up to i are scanned but not yet written. Each escape first flushes them
  // and then moves start past the escaped input. The scan begins at the end of the plain run,
  // while start stays 0 so that the first flush includes that run.
  std::size_t start = 0, i = plain;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const std::uint8_t cls = kAsciiClass[b];
      // With level 1, '<' has class 2 and stays in the pending run.
      if (cls == 0 || cls > escapeLevel) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const std::size_t len = utf8Length(s, i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript; Go escapes them in every mode.
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    // Other valid sequences join the pending run and go out as raw UTF-8.
    i += len;
  }
  // Writes what followed the last escape, which may be nothing.
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// ---- Raw numbers in trees -------------------------------------------------------------------

nlohmann::json rawNumber(std::string_view text) {
  // A raw number is carried as a binary value with a subtype of its own, since nlohmann's number
  // types cannot hold the text. The text is not checked here; JsonWriter::number checks it when
  // the tree is written.
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                kRawNumberSubtype);
}

bool isJsonNumber(const nlohmann::json& j) { return j.is_number() || isRawNumber(j); }

std::optional<std::string> jsonNumberText(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer:
      return std::to_string(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = j.get<double>();
      // formatFloat64 would throw for these, while this function reports a value without number
      // text as nullopt.
      if (!std::isfinite(d)) return std::nullopt;
      return formatFloat64(d);
    }
    case nlohmann::json::value_t::binary:
      if (isRawNumber(j)) return std::string(rawNumberText(j));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<double> jsonNumberValue(const nlohmann::json& j) {
  if (j.is_number()) return j.get<double>();
  // Empty as well for a raw number too large for a double, so a value can pass isJsonNumber and
  // still have no double.
  if (isRawNumber(j)) return float64FromText(rawNumberText(j));
  return std::nullopt;
}

// ---- The writer --------------------------------------------------------------------------------

JsonWriter::JsonWriter(std::string& out, JsonStyle style) : out_(out), style_(style) {}

void JsonWriter::newline(std::size_t depth) {
  // One byte for the line break and two spaces per level: depth 2 takes 5 bytes.
  const std::size_t n = 1 + 2 * depth;
  if (n <= kNewlineIndent.size()) {
    out_.append(kNewlineIndent.data(), n);
  } else {
    out_.append(kNewlineIndent);
    out_.append(n - kNewlineIndent.size(), ' ');
  }
}

// Writes what must stand before the next key or value. empty_ has one entry per open container,
// true until its first member, and afterKey_ is set between a key and its value. Each value writer
// has to call this exactly once before its own text, or commas and line breaks go wrong.
void JsonWriter::separate() {
  // The comma and the indentation already went out before the key.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // No container is open, so the value is at the top level and needs no separator.
  if (empty_.empty()) return;
  if (!empty_.back()) {
    out_.push_back(',');
  } else {
    empty_.back() = false;
  }
  if (style_.indent) newline(empty_.size());
}

void JsonWriter::beginObject() {
  // Must come before the push: the comma and indentation belong to the enclosing container, not to
  // the new one.
  separate();
  out_.push_back('{');
  empty_.push_back(true);
}

void JsonWriter::endObject() {
  // Needs an open container, since back() and pop_back() on an empty stack are undefined; the kind
  // of the container is not checked.
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  // The entry is popped first so that the brace lines up with the enclosing level. An empty object
  // stays on one line as {}.
  if (!wasEmpty && style_.indent) newline(empty_.size());
  out_.push_back('}');
}

void JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  empty_.push_back(true);
}

void JsonWriter::endArray() {
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (!wasEmpty && style_.indent) newline(empty_.size());
  out_.push_back(']');
}

void JsonWriter::key(std::string_view k) {
  // A key that needs no escape (every record field's) goes out with the comma and indentation
  // before it and the colon after it in one piece.
  const std::size_t indent = style_.indent ? 2 * empty_.size() : 0;
  // The short way applies inside a container, where a key is due, and when key and indentation fit
  // the buffer. Everything else takes the general way below, which writes the same bytes in
  // several steps.
  if (!afterKey_ && !empty_.empty() && k.size() <= kShortText && indent < kNewlineIndent.size() &&
      plainRunEnd(k, 0, style_.escapeHTML) == k.size()) {
    // Room for a comma, the line break with its indentation, the key, and four bytes for two
    // quotes, the colon and a space.
    char buf[1 + kNewlineIndent.size() + kShortText + 4];
    std::size_t n = 0;
    if (!empty_.back()) buf[n++] = ',';
    // The same bookkeeping as separate(), which this branch bypasses; a change to one must be made
    // in the other.
    empty_.back() = false;
    if (style_.indent) {
      std::memcpy(buf + n, kNewlineIndent.data(), 1 + indent);
      n += 1 + indent;
    }
    buf[n++] = '"';
    if (!k.empty()) std::memcpy(buf + n, k.data(), k.size());
    n += k.size();
    buf[n++] = '"';
    buf[n++] = ':';
    if (style_.indent) buf[n++] = ' ';
    out_.append(buf, n);
    afterKey_ = true;
    return;
  }
  separate();
  appendQuoted(out_, k, style_.escapeHTML);
  out_.push_back(':');
  if (style_.indent) out_.push_back(' ');
  afterKey_ = true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::integer(std::int64_t v) {
  separate();
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void JsonWriter::unsignedInteger(std::uint64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void JsonWriter::float64(double v) {
  // Checked before separate(), although appendFloat64 checks too: by then a comma would already be
  // in the output.
  if (!std::isfinite(v)) unsupportedFloat(v);
  separate();
  appendFloat64(out_, v);
}

void JsonWriter::number(std::string_view text) {
  // An invalid literal throws before anything is written. It is quoted for the message, so control
  // characters in it appear escaped.
  if (!isValidNumberText(text)) {
    std::string quoted;
    appendQuoted(quoted, text, false);
    throw Error("json: invalid number literal " + quoted);
  }
  separate();
  out_.append(text);
}

void JsonWriter::string(std::string_view s) {
  separate();
  appendQuoted(out_, s, style_.escapeHTML);
}

// One body for both tree types: json yields its members sorted by key, ordered_json in insertion
// order. It recurses once per nesting level. When a value inside cannot be written it throws, and
// the output keeps what was written up to that point.
template <class J>
void JsonWriter::tree(const J& j) {
  using value_t = nlohmann::detail::value_t;
  switch (j.type()) {
    case value_t::null:
      null();
      return;
    case value_t::object:
      beginObject();
      // get_ref gives the members without copying them.
      for (const auto& member : j.template get_ref<const typename J::object_t&>()) {
        key(member.first);
        tree(member.second);
      }
      endObject();
      return;
    case value_t::array:
      beginArray();
      for (const auto& element : j.template get_ref<const typename J::array_t&>()) tree(element);
      endArray();
      return;
    case value_t::string:
      string(j.template get_ref<const typename J::string_t&>());
      return;
    case value_t::boolean:
      boolean(j.template get<bool>());
      return;
    case value_t::number_integer:
      integer(j.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      unsignedInteger(j.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      float64(j.template get<double>());
      return;
    case value_t::binary:
      // A raw number goes out with its exact text, once number() has checked it; other binary
      // values have no JSON form.
      if (isRawNumber(j)) {
        number(rawNumberText(j));
        return;
      }
      throw Error("json: unsupported type: binary value");
    case value_t::discarded:
    default:
      throw Error("json: unsupported value: discarded value");
  }
}

void JsonWriter::value(const nlohmann::json& j) { tree(j); }
void JsonWriter::value(const nlohmann::ordered_json& j) { tree(j); }

}  // namespace vandu::base
