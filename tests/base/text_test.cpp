/*
 * Checks text helpers that quote, print, pad, cut, measure, clean and change the case of UTF-8
 * strings. The tests keep three measures of length apart: bytes for cutBytes, runes for cutRunes
 * and padding, and terminal columns for displayWidth. Malformed bytes appear among the inputs
 * because the helpers have to give a defined result for them too. The width and sanitising tests
 * also use quote to print their inputs in failure messages, so raw control characters do not reach
 * the terminal.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace vandu::base {
namespace {

// Row type for functions that take one string and return one. Tests that also need a width or
// limit declare their own.
struct Case {
  std::string input;
  std::string want;
};

TEST(TextQuote, MatchesGoStrconvQuote) {
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c", "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c\""},  // printable kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                                       // emoji kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                               // a real U+FFFD
      {"a\xff", R"("a\xff")"},                                                             // invalid byte
      {"\xe4\xb8", R"("\xe4\xb8")"},                                                       // cut sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                               // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                                                       // overlong form
      {"\xc2\xa0", R"("\u00a0")"},                                                         // no-break space
      {"\xc2\x85", R"("\u0085")"},                                                         // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                                                     // zero-width space
      {"\xee\x80\x80", R"("\ue000")"},                                                     // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                                             // language tag
      {"ambiguous 'x'", R"("ambiguous 'x'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.input), c.want) << c.input;
}

TEST(TextListV, PrintsLikeGoPercentV) {
  EXPECT_EQ(listV(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(listV(std::vector<std::string>{}), "[]");
  // Items are joined by one space without quotes, so the empty last item shows only as a space
  // before the bracket.
  EXPECT_EQ(listV(std::vector<std::string>{"a b", ""}), "[a b ]");
  EXPECT_EQ(listV(std::vector<long long>{1, -2, 30}), "[1 -2 30]");
  EXPECT_EQ(optionalV(std::optional<int>{}), "<nil>");
  EXPECT_EQ(optionalV(std::optional<std::string>{"x"}), "x");
}

TEST(TextPad, CountsRunesNotBytesNorColumns) {
  struct PadCase {
    std::string input;
    std::size_t width;
    std::string right, left;
  };
  // In the escape row each colour sequence is 4 runes and "Key:" is 4 more, 12 in all, so width 20
  // adds 8 spaces. Text already longer than the width comes back whole, not cut.
  const PadCase cases[] = {
      {"ab", 5, "ab   ", "   ab"},
      {"h\xc3\xa9llo", 6, "h\xc3\xa9llo ", " h\xc3\xa9llo"},               // é is one rune
      {"\xe4\xb8\x96\xe7\x95\x8c", 4, "\xe4\xb8\x96\xe7\x95\x8c  ", "  \xe4\xb8\x96\xe7\x95\x8c"},  // wide, still 2 runes
      {"\x1b[1mKey:\x1b[0m", 20, "\x1b[1mKey:\x1b[0m        ", "        \x1b[1mKey:\x1b[0m"},  // escapes count
      {"toolongforwidth", 4, "toolongforwidth", "toolongforwidth"},
      {"", 3, "   ", "   "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(padRight(c.input, c.width), c.right) << c.input;
    EXPECT_EQ(padLeft(c.input, c.width), c.left) << c.input;
  }
}

TEST(TextCut, BytesNeverSplitACharacter) {
  struct CutCase {
    std::string input;
    std::size_t max;
    std::string want;
  };
  // With a limit of 5, the first 3-byte character fits and the second would end at byte 6, so it
  // is dropped whole. With a limit of 2 not even the first fits, and the result is empty. The
  // "\xff" "b" literal is split because b would be read as part of the hex escape.
  const CutCase cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"h\xc3\xa9llo", 2, "h"},                 // é is bytes 1-2: cut before it
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {"\xe4\xb8\x96\xe7\x95\x8c", 5, "\xe4\xb8\x96"},
      {"\xe4\xb8\x96\xe7\x95\x8c", 2, ""},
      {"\xf0\x9f\x98\x80x", 3, ""},
      {"a\xff" "b", 2, "a\xff"},  // an invalid byte is a character of its own
  };
  for (const auto& c : cases) EXPECT_EQ(cutBytes(c.input, c.max), c.want) << c.input << " " << c.max;
  // The limit of 3 now counts runes, so two 3-byte characters and "a" remain, 7 bytes in all.
  EXPECT_EQ(cutRunes("\xe4\xb8\x96\xe7\x95\x8c" "abc", 3), "\xe4\xb8\x96\xe7\x95\x8c" "a");
  EXPECT_EQ(cutRunes("ab", 5), "ab");
}

TEST(TextDisplayWidth, WideEmojiZeroWidthAndEscapes) {
  struct WidthCase {
    std::string input;
    std::size_t want;
  };
  // Joined sequences count as one picture: the family is three emoji linked by U+200D yet takes 2
  // columns, and the two code points of the flag take 2 together, not 4. In the hyperlink row only
  // "link" is visible, which gives 4.
  const WidthCase cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xe4\xb8\x96\xe7\x95\x8c", 4},                                 // two CJK characters
      {"e\xcc\x81", 1},                                                // e + combining acute
      {"\xf0\x9f\x98\x80", 2},                                         // 😀
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},                         // 👍 with skin tone
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 2},  // family (ZWJ)
      {"\xf0\x9f\x87\xba\xf0\x9f\x87\xb8", 2},                         // flag
      {"\xe2\x9d\xa4\xef\xb8\x8f", 2},                                 // ❤️ emoji presentation
      {"\xe2\x9c\x93 ok", 4},                                          // ✓ is narrow
      {"\xef\xbd\xb1", 1},                                             // half-width katakana
      {"\xe2\x80\x8b", 0},                                             // zero-width space
      {"\x1b[38;5;10m\xe2\x9c\x93\x1b[0m", 1},                         // colour escapes count 0
      {"\x1b[1m\x1b[92mRunning\x1b[0m", 7},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},                 // OSC hyperlink
      {"a\tb\r", 2},                                                   // controls take no column
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.input), c.want) << quote(c.input);
  // Whole sequences go, including the title sequence that ends with a bell, so its text "0;t" does
  // not remain.
  EXPECT_EQ(stripANSI("\x1b[1mB\x1b[0m \x1b]0;t\a!"), "B !");
}

TEST(TextSanitize, DropsControlsKeepsNewlineAndTab) {
  // Unlike stripANSI, this removes just the control character and leaves the rest of the sequence
  // as visible text, as in "[2J". A malformed byte becomes U+FFFD instead of vanishing.
  const Case cases[] = {
      {"line one\n\tline two", "line one\n\tline two"},
      {"\x1b[2J\x1b[Hgotcha", "[2J[Hgotcha"},  // no escape character survives
      {"over\rwrite", "overwrite"},
      {"bell\x07\x08!", "bell!"},
      {"del\x7f", "del"},
      {"c1 \xc2\x9b" "31m", "c1 31m"},  // U+009B, the one-byte CSI
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80", "h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeTerminal(c.input), c.want) << quote(c.input);
}

TEST(TextCase, TrimUpperLowerTitle) {
  EXPECT_EQ(trimSpace("  a b \n"), "a b");
  EXPECT_EQ(trimSpace("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trimSpace(" \t "), "");
  // The malformed byte is not a space, so trimming from the end stops at it and keeps it.
  EXPECT_EQ(trimSpace("a\xff "), "a\xff");
  // Case changes work on code points, not only on ASCII letters: \xc3\xa9 becomes \xc3\x89.
  EXPECT_EQ(toUpper("api url h\xc3\xa9"), "API URL H\xc3\x89");
  EXPECT_EQ(toLower("ERROR \xc3\x89"), "error \xc3\xa9");
  // A space or hyphen starts a new word, but an apostrophe or underscore does not. Letters after
  // the first are lowered, so "ERROR" gives "Error". In "1st" the digit takes the first place and
  // the s stays small.
  const Case titles[] = {
      {"running", "Running"},       {"ERROR", "Error"},           {"in progress", "In Progress"},
      {"in-progress", "In-Progress"}, {"it's done", "It's Done"}, {"foo_bar", "Foo_bar"},
      {"\xc3\xa9lan", "\xc3\x89lan"}, {"", ""},                   {"1st place", "1st Place"},
  };
  for (const auto& c : titles) EXPECT_EQ(titleCase(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace vandu::base
