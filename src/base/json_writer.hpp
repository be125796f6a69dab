// The JSON writer: Go-compatible JSON text written straight into a std::string.
//
// Output matches Go's encoding/json byte for byte: compact form like json.Marshal, or two-space
// indentation like json.MarshalIndent(v, "", "  "); strings escaped with the HTML-safe set
// (<, >, & as \u003c \u003e \u0026, switchable off) and U+2028/U+2029 always escaped; invalid
// UTF-8 written as \ufffd; floats in the shortest form that reads back to the same double, with
// exponent form below 1e-6 and from 1e21 on. nlohmann::json has its own dump(), but its escaping
// and float forms differ from Go's, so the bytes are produced here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vandu::base {

// How JSON text is laid out.
struct JsonStyle {
  bool indent = false;     // two-space indentation, one member or element per line
  bool escapeHTML = true;  // write <, > and & as \u003c, \u003e and \u0026
};

// A JSON number kept as the exact decimal text it arrived with ("12.50" stays "12.50"), like Go's
// json.Number. Written as a bare number; the empty text is written as 0. Decoding accepts a JSON
// number or a string that holds a valid number.
struct Number {
  std::string text;

  bool empty() const { return text.empty(); }
  friend bool operator==(const Number&, const Number&) = default;
};

// ---- Raw numbers inside generic trees -------------------------------------------------------
// A tree parsed with JsonNumbers::Exact keeps every number that is not a plain integer (1.50,
// 1e3, integers beyond 64 bits) as its text. nlohmann::json has no such kind, so the text is held
// in a binary value with a subtype of its own; the writer prints it as a bare number. Code that
// reads numbers out of such trees uses the helpers below instead of is_number()/get<double>().

inline constexpr std::uint64_t kRawNumberSubtype = 0x6e;  // 'n'

// A tree value that holds `text` as a raw number. The text is checked when it is written.
nlohmann::json rawNumber(std::string_view text);

template <class J>
bool isRawNumber(const J& j) {
  return j.is_binary() && j.get_binary().has_subtype() &&
         j.get_binary().subtype() == kRawNumberSubtype;
}

template <class J>
std::string_view rawNumberText(const J& j) {
  const auto& bytes = j.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// True for every JSON number: integers, floats and raw numbers.
bool isJsonNumber(const nlohmann::json& j);

// The text of a JSON number as it is written (a raw number's own text, an integer in decimal, a
// float in Go's form); nullopt for anything that is not a number.
std::optional<std::string> jsonNumberText(const nlohmann::json& j);

// The value of a JSON number as a double (a raw number is read back from its text); nullopt for
// anything that is not a number.
std::optional<double> jsonNumberValue(const nlohmann::json& j);

// The double nearest to the JSON number literal `text`, as Go's strconv.ParseFloat gives it (a
// literal too small for a double gives 0); nullopt when `text` is not a valid literal or its
// value lies beyond the double range.
std::optional<double> float64FromText(std::string_view text);

// ---- Text primitives -------------------------------------------------------------------------

// Appends `v` in Go's float64 form: 1 -> "1", 3000.0 -> "3000", 0.1 -> "0.1", 1e21 -> "1e+21",
// 1e-7 -> "1e-7", -0.0 -> "-0". Throws vandu::Error for NaN and infinities, which JSON cannot
// carry ("json: unsupported value: NaN").
void appendFloat64(std::string& out, double v);

// The same as a new string.
std::string formatFloat64(double v);

// Appends `s` as a quoted JSON string with Go's escaping (see the top of this file).
void appendQuoted(std::string& out, std::string_view s, bool escapeHTML = true);

// True when `text` is a JSON number literal: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isValidNumberText(std::string_view text);

namespace json_detail {
// Length of the valid UTF-8 sequence that starts with the non-ASCII byte at s[i], or 0 when the
// bytes there are not valid UTF-8 (Go's rules: no overlong forms, no surrogates, nothing above
// U+10FFFF). i must be < s.size().
std::size_t utf8Length(std::string_view s, std::size_t i);
// The end of the run of bytes from s[i] on that JSON text carries as they are (the writer's
// strings and the stream decoder's): the first control character, '"', '\\' or non-ASCII byte,
// and in the HTML-safe set also '<', '>' or '&'; s.size() when there is none.
std::size_t plainRunEnd(std::string_view s, std::size_t i, bool html);
}  // namespace json_detail

// ---- The writer --------------------------------------------------------------------------------

// Streams JSON text into `out` (appended to, never cleared). Calls must form one well-nested
// value: inside an object every value is preceded by key(). Empty objects and arrays print as {}
// and [] in both styles. Misuse (a value without a key inside an object) is a programming error
// and not checked beyond what keeps the output well-formed.
class JsonWriter {
 public:
  JsonWriter(std::string& out, JsonStyle style);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void float64(double v);             // throws for NaN and infinities
  void number(std::string_view text);  // a raw number; throws unless isValidNumberText
  void string(std::string_view s);

  // Writes a whole tree. Objects print in the tree's own order: nlohmann::json keeps keys sorted
  // by byte order (generic objects), nlohmann::ordered_json keeps insertion order (records).
  void value(const nlohmann::json& j);
  void value(const nlohmann::ordered_json& j);

  const JsonStyle& style() const { return style_; }

 private:
  void separate();  // comma and line break before a member or element, as needed
  void newline(std::size_t depth);
  template <class J>
  void tree(const J& j);

  std::string& out_;
  JsonStyle style_;
  std::vector<char> empty_;  // per open container: nothing written into it yet
  bool afterKey_ = false;
};

}  // namespace vandu::base
