/*
 * Runs compiled patterns against tables of inputs and checks matches, captures, byte offsets,
 * splits into many matches, and replacements. The constructor compiles the pattern and throws
 * Error when it is malformed, so the query methods work on a pattern that is already valid. The
 * expected values follow RE2 syntax and Go's rules for empty matches and replacement templates.
 * The last test shares one compiled object between threads.
 */
#include "base/re.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.hpp"

namespace vandu::base {
namespace {

using Strings = std::vector<std::string>;

TEST(Regex, MatchSemanticsFollowRE2AndGo) {
  struct Case {
    std::string pattern, input;
    bool want;
  };
  const Case cases[] = {
      {"^[a-z][a-z0-9-]*$", "my-app2", true},
      {"^[a-z][a-z0-9-]*$", "My-app", false},
      {"^[a-z][a-z0-9-]*$", "", false},
      {"b", "abc", true},                         // unanchored: anywhere in the text
      {"a.b", "a\nb", false},                     // "." skips a line break by default
      {"(?s)a.b", "a\nb", true},
      {"^b$", "a\nb", false},
      {"(?m)^b$", "a\nb\nc", true},
      {"(?i)drop\\s+table", "DROP \t TABLE x", true},
      {"\\s", "\v", false},                       // ASCII \s has no vertical tab
      {"\\d", "\xd9\xa3", false},                 // nor Arabic-Indic digits
      {"\\bword\\b", "a word.", true},
      {"\\bword\\b", "swordfish", false},
      {"^\\d+:[A-Za-z0-9_\\-]{35}$", "123:" + std::string(35, 'a'), true},
      {"^\\d+:[A-Za-z0-9_\\-]{35}$", "123:" + std::string(34, 'a'), false},
      {"(?is)<title[^>]*>(.*?)</title>", "<TITLE>a\nb</title></title>", true},
  };
  // Printing the pattern and input identifies the failing row, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern).matches(c.input), c.want) << c.pattern << " ~ " << c.input;
}

TEST(Regex, FindAndSubmatches) {
  // The lazy (.*?) stops at the first closing tag. A greedy group would run to the second one and
  // capture "One</title><title>Two".
  const Regex title("(?is)<title[^>]*>(.*?)</title>");
  EXPECT_EQ(title.findSubmatch("x<title id=1>One</title><title>Two</title>"), (Strings{"<title id=1>One</title>", "One"}));
  // No match gives an empty list, while a match always has at least entry 0, the whole matched
  // text.
  EXPECT_TRUE(title.findSubmatch("no title").empty());

  const Regex opt("a(x)?(b)");
  EXPECT_EQ(opt.groups(), 2);
  EXPECT_EQ(opt.findSubmatch("zab"), (Strings{"ab", "", "b"}));  // a group that took no part is empty
  EXPECT_EQ(opt.find("zzaxb"), std::optional<std::string>("axb"));
  // The pair is a half-open byte range: "axb" starts at 2 and ends before 5.
  EXPECT_EQ(opt.findIndex("zzaxb"), (std::optional<std::pair<std::size_t, std::size_t>>({2, 5})));
  EXPECT_FALSE(opt.find("zzz").has_value());

  const Regex port("(?m)^Environment=PORT=(\\d+)\\s*$");
  EXPECT_EQ(port.findSubmatch("[Service]\nEnvironment=PORT=3005\nExecStart=x")[1], "3005");
}

TEST(Regex, FindAllSkipsEmptyMatchAfterMatch) {
  // Matches are empty at 0, "aaa" at 1 to 4, and empty at 5. The empty match at 4 is dropped
  // because it touches the end of "aaa".
  EXPECT_EQ(Regex("a*").findAll("baaab"), (Strings{"", "aaa", ""}));
  // The second argument caps the number of matches, so "333" is left out.
  EXPECT_EQ(Regex("\\d+").findAll("a1b22c333", 2), (Strings{"1", "22"}));
  EXPECT_EQ(Regex("x").findAll("abc"), Strings{});
  // An empty match steps over a whole character, never into its middle.
  EXPECT_EQ(Regex("").findAll("h\xc3\xa9").size(), 3u);
  const auto all = Regex("(\\w)=(\\d)").findAllSubmatch("a=1, b=2");
  // ASSERT ends the test here on a wrong size, so all[1] below is not read out of range.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], (Strings{"b=2", "b", "2"}));
}

TEST(Regex, ReplaceAllLikeGo) {
  struct Case {
    std::string pattern, input, repl, want;
  };
  // In the long template $2 is "example" and ${1}x is "bobx", while $1x names a group called "1x",
  // which does not exist and becomes empty, as does $9. $$ writes one dollar sign.
  const Case cases[] = {
      {"\\s+", "a  b\n\tc", " ", "a b c"},
      {"a*", "baaab", "-", "-b-b-"},
      {"", "h\xc3\xa9", "-", "-h-\xc3\xa9-"},
      {"(\\w+)@(?P<host>\\w+)", "bob@example", "$2:${1}x $host $$ $9 $1x", "example:bobx example $  "},
      {"(a)", "a", "${1", "${1"},  // malformed reference stays as text
      {"(?m)^([ \\t]*)copy_headers Cookie[ \\t]*$", "x {\n    copy_headers Cookie\n}", "${1}copy_headers Cookie Authorization",
       "x {\n    copy_headers Cookie Authorization\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern).replaceAll(c.input, c.repl), c.want) << c.pattern;
  // The literal form inserts "$1" as plain text instead of expanding the group.
  EXPECT_EQ(Regex("(b)").replaceAllLiteral("abc", "$1"), "a$1c");
  EXPECT_EQ(Regex("[0-9]+").replaceAllFunc("a1b22", [](std::string_view m) { return "<" + std::string(m) + ">"; }),
            "a<1>b<22>");
}

TEST(Regex, InvalidPatternThrowsAndSharedUseIsSafe) {
  EXPECT_THROW(Regex("(unclosed"), Error);
  EXPECT_THROW(Regex("a{2,1}"), Error);
  EXPECT_THROW(Regex("(?<=x)y"), Error);  // no look-behind in RE2

  static const Regex shared("(\\d+)-(\\d+)");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 500; ++j) {
        const auto m = shared.findSubmatch(std::to_string(i) + "-" + std::to_string(j));
        // The size test comes first so that a failed match cannot lead to reading m[2].
        if (m.size() == 3 && m[2] == std::to_string(j)) ++good;
      }
    });
  }
  // Joining must come before the count is read and before good, which the threads use by
  // reference, goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 2000);
}

}  // namespace
}  // namespace vandu::base
