// Text helpers that fmt does not offer: Go-style quoting (%q) and list printing (%v), padding by
// characters, cuts that keep UTF-8 whole, display width for terminal columns, Unicode case
// mapping, and the removal of control characters from text shown on a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace vandu::base {

// One decoded character: the code point (U+FFFD for an invalid byte) and its length in bytes.
struct Rune {
  char32_t value;
  std::size_t size;
};

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character that starts at s[pos] with the rules of Go's utf8.DecodeRuneInString:
// overlong forms, surrogates and code points above U+10FFFF are invalid; an invalid or cut
// sequence gives {U+FFFD, 1}. pos must be < s.size().
Rune decodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of `r` to `out` (U+FFFD for a value that is not a valid code point).
void appendRune(std::string& out, char32_t r);

// Number of characters in s, an invalid byte counting as one (Go's utf8.RuneCountInString).
std::size_t runeCount(std::string_view s);

// True when s is valid UTF-8.
bool validUTF8(std::string_view s);

// Go's strconv.Quote, the %q verb: a double-quoted string with \a \b \f \n \r \t \v \\ \"
// escapes, \xNN for invalid bytes and other ASCII controls, \uNNNN or \UNNNNNNNN for characters
// that are not printable, and printable Unicode kept as it is.
//   quote("tab\there") == R"("tab\there")"
std::string quote(std::string_view s);

// What %v prints for a missing value (a nil pointer, error or interface).
inline constexpr std::string_view kNilText = "<nil>";

// %v of a list: "[a b c]"; an empty list gives "[]". Elements are strings or integers.
template <class T>
std::string listV(const std::vector<T>& items) {
  static_assert(!std::is_floating_point_v<T>, "Go prints floats in %v with %g rules; format them first");
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{}", items[i]);
  }
  out += ']';
  return out;
}

// %v of a value that may be missing: the value, or "<nil>".
template <class T>
std::string optionalV(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string(kNilText);
}

// %-Ns and %Ns: pad with blanks to `width` characters (runes, not bytes and not columns; escape
// sequences count as the characters they are made of). Longer text is returned unchanged.
std::string padRight(std::string_view s, std::size_t width);
std::string padLeft(std::string_view s, std::size_t width);

// The longest prefix of s of at most maxBytes bytes that ends at a character boundary, so a
// multi-byte character is never split (an invalid byte counts as a character of its own).
//   cutBytes("héllo", 2) == "h"
std::string_view cutBytes(std::string_view s, std::size_t maxBytes);

// The first maxRunes characters of s (all of s when it is shorter).
std::string_view cutRunes(std::string_view s, std::size_t maxRunes);

// Terminal columns taken by s: East-Asian wide characters and emoji take 2, combining marks,
// zero-width characters and control characters 0, ANSI escape sequences (CSI, OSC and two-byte
// escapes) 0, everything else 1. A grapheme cluster (an emoji with modifiers or joiners, a flag)
// counts once.
std::size_t displayWidth(std::string_view s);

// Removes ANSI escape sequences (CSI, OSC and two-byte escapes) from s.
std::string stripANSI(std::string_view s);

// Text from outside (server messages, URLs, remote output) made safe to print on a terminal:
// control characters other than newline and tab are removed (C0, DEL and C1, the escape
// character included, so no escape sequence survives) and invalid UTF-8 bytes become U+FFFD.
std::string sanitizeTerminal(std::string_view s);

// Go's unicode.IsSpace: the white space that trimSpace and splitFields remove.
bool isSpaceRune(char32_t r);

// Go's strings.TrimSpace: removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Unicode simple case mapping of every character (Go's strings.ToUpper and ToLower).
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);

// English title case: the first letter of each word in capitals, the other letters in lower
// case. Words are separated by anything that is not a letter, digit, mark, underscore or an
// apostrophe inside a word.  titleCase("ERROR") == "Error", titleCase("in progress") == "In Progress"
std::string titleCase(std::string_view s);

// `part` occurs in `text`.
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Go's strings.Fields: the runs of non-white-space characters (Unicode white space included).
std::vector<std::string> splitFields(std::string_view s);

// Splits at line feeds (an ending line feed gives a last empty element) and joins again.
std::vector<std::string> splitLines(std::string_view text);
std::string joinLines(const std::vector<std::string>& lines);
// The line, from 1, that holds byte `at` of `text` (line feeds before it, plus one).
std::size_t lineAt(std::string_view text, std::size_t at);

// `text` in single quotes for the shell, an embedded quote written as '\''.
std::string shellQuote(std::string_view text);

}  // namespace vandu::base
