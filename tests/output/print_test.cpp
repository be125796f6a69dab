/*
 * Pins the exact bytes that the print, style and prompt helpers produce, by running them against a
 * CapturedIO made from input text, terminal flags and a colour flag. The two kinds of flag are
 * separate: colour governs styling, the terminal flags govern whether control characters are
 * removed from the text. A live CapturedIO also answers for output::io(), which is where many
 * calls take their colour argument from. NoColor is shared by the whole process, so a value left
 * set would change later tests.
 */
#include "output/print.hpp"

#include <gtest/gtest.h>

#include "output/io.hpp"
#include "output/prompt.hpp"
#include "output/style.hpp"

namespace vandu::output {
namespace {

// Restores NoColor after each test, whatever the test set.
class PrintTest : public ::testing::Test {
 protected:
  void TearDown() override { NoColor = false; }
};

TEST_F(PrintTest, MarksWithColourPlainAndNoColor) {
  struct Case {
    bool color, noColor;
    std::string success, warn, error;
  };
  // Colour off in the IO and NoColor on give the same plain text, so either one is enough to
  // switch the marks' styling off.
  const Case cases[] = {
      {true, false, "\x1b[92m\xe2\x9c\x93\x1b[0m done\n", "\x1b[93m!\x1b[0m careful\n", "\x1b[91m\xe2\x9c\x97\x1b[0m failed\n"},
      {false, false, "\xe2\x9c\x93 done\n", "! careful\n", "\xe2\x9c\x97 failed\n"},
      {true, true, "\xe2\x9c\x93 done\n", "! careful\n", "\xe2\x9c\x97 failed\n"},
  };
  for (const auto& c : cases) {
    NoColor = c.noColor;
    CapturedIO cap("", {}, c.color);
    Success(cap.io(), "done");
    Warn(cap.io(), "careful");
    Error(cap.io(), "failed");
    EXPECT_EQ(cap.out(), c.success + c.warn) << c.color << c.noColor;  // Warn goes to stdout too
    EXPECT_EQ(cap.err(), c.error);
  }
}

TEST_F(PrintTest, KeyValuePadsTwentyCharactersCountingEscapes) {
  struct Case {
    bool color, noColor;
    std::string key, value, want;
  };
  // "Name:" is 5 characters, so 15 spaces come before the separating one; in bold it counts as 13,
  // leaving 7. A 19-character key and its colon fill the 20 exactly, and a longer key is printed
  // whole without padding.
  const Case cases[] = {
      {false, false, "Name", "alpha", "Name:" + std::string(15, ' ') + " alpha\n"},
      // Bold adds eight characters of escapes, which count toward the 20.
      {true, false, "Name", "alpha", "\x1b[1mName:\x1b[0m" + std::string(7, ' ') + " alpha\n"},
      {true, true, "Name", "alpha", "Name:" + std::string(15, ' ') + " alpha\n"},
      {false, false, "Gr\xc3\xb6\xc3\x9f" "e", "1", "Gr\xc3\xb6\xc3\x9f" "e:" + std::string(14, ' ') + " 1\n"},  // runes
      {false, false, "A key of 19 chars..", "v", "A key of 19 chars..: v\n"},
      {false, false, "An even longer key than twenty", "v", "An even longer key than twenty: v\n"},
      {false, false, "Empty", "", "Empty:" + std::string(14, ' ') + " \n"},
  };
  for (const auto& c : cases) {
    NoColor = c.noColor;
    CapturedIO cap("", {}, c.color);
    KeyValue(cap.io(), c.key, c.value);
    EXPECT_EQ(cap.out(), c.want) << c.key;
  }
}

TEST_F(PrintTest, StatusColorAndIcon) {
  struct Case {
    std::string status, colored;
  };
  // Colour and icon are looked up by the exact status. The shown text has each word's first letter
  // raised and the rest lowered, which turns "ERROR" into "Error" and the "2J" of the broken
  // escape into "2j".
  const Case cases[] = {
      {"running", "\x1b[92m\xe2\x97\x8f Running\x1b[0m"},
      {"error", "\x1b[1;91m\xe2\x9c\x97 Error\x1b[0m"},
      {"pending", "\x1b[93m\xe2\x97\x90 Pending\x1b[0m"},
      {"configuring", "\x1b[93m\xe2\x97\x90 Configuring\x1b[0m"},
      {"provisioning", "\x1b[93m\xe2\x97\x90 Provisioning\x1b[0m"},
      {"stopped", "\x1b[91m\xe2\x97\x8b Stopped\x1b[0m"},
      {"decommissioned", "\x1b[91m\xe2\x97\x8b Decommissioned\x1b[0m"},
      {"ERROR", "\x1b[90m\xe2\x97\x8f Error\x1b[0m"},  // the table matches lower case only
      {"in progress", "\x1b[90m\xe2\x97\x8f In Progress\x1b[0m"},
      {"bad\x1b[2J", "\x1b[90m\xe2\x97\x8f Bad[2j\x1b[0m"},  // no escape from the server survives
  };
  {
    CapturedIO cap("", {}, true);
    for (const auto& c : cases) EXPECT_EQ(StatusIcon(c.status, output::io().color()), c.colored) << c.status;
    EXPECT_EQ(StatusColor("error"), Red.bold());
    EXPECT_EQ(StatusColor("running"), Green);
    EXPECT_EQ(StatusColor("Running"), Gray);
  }
  {
    CapturedIO cap("", {}, false);
    EXPECT_EQ(StatusIcon("running", output::io().color()), "\xe2\x97\x8f Running");
  }
  // NoColor goes further than a colour flag of false: the icon and the capital letter go too, and
  // the status comes back as given.
  NoColor = true;
  CapturedIO cap("", {}, true);
  EXPECT_EQ(StatusIcon("provisioning", output::io().color()), "provisioning");
  EXPECT_EQ(StatusIcon("ERROR", output::io().color()), "ERROR");
}

TEST_F(PrintTest, TruncateShortIDStepPrefix) {
  struct Case {
    std::string input;
    std::size_t max;
    std::string want;
  };
  // The limit counts bytes and includes the dots. A limit of 8 leaves 5 bytes of text: "h", the
  // two bytes of é, and "ll". A limit of 10 leaves 7, which would split the third three-byte
  // character, so the cut falls back to 6.
  const Case cases[] = {
      {"hello world!", 10, "hello w..."},  // 12 bytes -> 7 and "..."
      {"helloworld", 10, "helloworld"},
      {"", 10, ""},
      {"h\xc3\xa9llo w\xc3\xb6rld", 8, "h\xc3\xa9ll..."},
      {"abcd\xc3\xa9 fgh", 8, "abcd..."},  // the cut at 5 bytes would split é
      {"\xe4\xb8\x96\xe7\x95\x8c\xe4\xb8\x96\xe7\x95\x8c", 10, "\xe4\xb8\x96\xe7\x95\x8c..."},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.input, c.max), c.want) << c.input;

  EXPECT_EQ(ShortID("3f2a9c1e-8b7d-4e6f-a5b4-c3d2e1f0a9b8"), "3f2a9c1e");
  EXPECT_EQ(ShortID("abcde"), "abcde");
  EXPECT_EQ(ShortID(""), "");

  CapturedIO cap("", {}, true);
  EXPECT_EQ(StepPrefix(2, 5, output::io().color()), "\x1b[96m[2/5]\x1b[0m");
  NoColor = true;
  EXPECT_EQ(StepPrefix(2, 5, output::io().color()), "[2/5]");
}

TEST_F(PrintTest, ServerTextIsSanitisedOnTerminalsOnly) {
  const std::string hostile = "msg \x1b]0;title\x07\x1b[2J\rend";
  {
    CapturedIO cap("", {true, true}, true);
    Error(cap.io(), hostile);
    // The green sequence is already part of the argument, so cleaning has to tell the styles
    // written here from other escapes.
    Success(cap.io(), "url " + Green.render("ok", output::io().color()));
    KeyValue(cap.io(), "Message", hostile);
    EXPECT_EQ(cap.err(), "\x1b[91m\xe2\x9c\x97\x1b[0m msg ]0;title[2Jend\n");
    EXPECT_EQ(cap.out(), "\x1b[92m\xe2\x9c\x93\x1b[0m url \x1b[92mok\x1b[0m\n"  // our own colour stays
                         "\x1b[1mMessage:\x1b[0m" + std::string(4, ' ') + " msg ]0;title[2Jend\n");
  }
  {
    CapturedIO cap;  // a pipe or file gets the bytes as they are
    Error(cap.io(), hostile);
    EXPECT_EQ(cap.err(), "\xe2\x9c\x97 " + hostile + "\n");
  }
  // "[31;H" starts like a colour but doesn't end in "m", so its ESC goes and the rest stays as
  // text. Tab and newline pass, and the invalid byte 0xFF becomes U+FFFD.
  EXPECT_EQ(terminalSafe("a\x1b[1;92mb\x1b[0m\x1b[?25l\x1b[31;Hc\tline\n\xff"),
            "a\x1b[1;92mb\x1b[0m[?25l[31;Hc\tline\n\xef\xbf\xbd");
}

// Only the SGR forms our styles write survive on a terminal; the others (concealed text, reverse,
// backgrounds, true colour, blink) lose their ESC, as do the C1 controls.
TEST_F(PrintTest, TerminalSafeKeepsOnlyOurOwnStyleSequences) {
  struct Case {
    std::string in, want;
  };
  // A sequence is kept or refused as a whole: 0 alone is allowed, yet "0;8" loses its ESC because
  // of the 8. Palette numbers end at 255, so 256 is refused. U+009B is dropped with both its
  // bytes, leaving "31m" as plain text.
  const Case cases[] = {
      {Red.bold().render("x", true), "\x1b[1;91mx\x1b[0m"},
      {Faint.render("x", true), "\x1b[2mx\x1b[0m"},
      {Style::foreground(208).bold().render("x", true), "\x1b[1;38;5;208mx\x1b[0m"},
      {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},  // the fixed red of the fleet health lines
      {"\x1b[8mhidden", "[8mhidden"},
      {"\x1b[7mreverse", "[7mreverse"},
      {"\x1b[41mbackground", "[41mbackground"},
      {"\x1b[30;40mblack on black", "[30;40mblack on black"},
      {"\x1b[38;2;1;2;3mtrue colour", "[38;2;1;2;3mtrue colour"},
      {"\x1b[38;5;256mnot a palette entry", "[38;5;256mnot a palette entry"},
      {"\x1b[5;92mblink", "[5;92mblink"},
      {"\x1b[0;8mreset then hide", "[0;8mreset then hide"},
      {"\x1b[mempty", "[mempty"},
      {"c1 \xc2\x9b" "31mcsi \xc2\x9d" "0;t\x07", "c1 31mcsi 0;t"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalSafe(c.in), c.want) << ::testing::PrintToString(c.in);

  // Through the marks and key-value lines on a terminal, as the table's cells go.
  CapturedIO cap("", {true, true}, false);
  Warn(cap.io(), "name\x1b[8m secret");
  KeyValue(cap.io(), "Name", "\x1b[41m x");
  EXPECT_EQ(cap.out(), "! name[8m secret\nName:" + std::string(15, ' ') + " [41m x\n");
}

TEST_F(PrintTest, OutsideTextIsCleanedPerStreamOnTerminalsOnly) {
  const std::string hostile = "name\x1b[31m\rX\xc2\x9b" "2J\ttab\nline\xff";
  // Stricter than terminalSafe: even the red "[31m", which that function keeps, loses its ESC
  // here.
  const std::string cleaned = "name[31mX2J\ttab\nline\xef\xbf\xbd";
  struct Case {
    Terminals terminals;
    std::string out, err;
  };
  // All four combinations, to show that OutsideText follows the standard output flag alone and
  // OutsideTextErr the error flag alone.
  for (const Case& c : {Case{{false, false}, hostile, hostile}, Case{{true, false}, cleaned, hostile},
                        Case{{false, true}, hostile, cleaned}, Case{{true, true}, cleaned, cleaned}}) {
    CapturedIO cap("", c.terminals, false);
    EXPECT_EQ(OutsideText(cap.io(), hostile), c.out) << c.terminals.out;
    EXPECT_EQ(OutsideTextErr(cap.io(), hostile), c.err) << c.terminals.err;
  }
}

TEST_F(PrintTest, StylesRenderEachLineAndFollowTheDecision) {
  // Each line is opened and closed separately, so no colour runs across a newline.
  EXPECT_EQ(Red.bold().render("a\nb", true), "\x1b[1;91ma\x1b[0m\n\x1b[1;91mb\x1b[0m");
  EXPECT_EQ(Faint.render("x", true), "\x1b[2mx\x1b[0m");
  EXPECT_EQ(Style::foreground(208).render("x", true), "\x1b[38;5;208mx\x1b[0m");
  EXPECT_EQ(Cyan.render("x", false), "x");
  NoColor = true;  // NoColor does not change what a style applied directly prints
  CapturedIO cap("", {}, true);
  // The flag passed in is the whole decision for render, unlike StatusIcon and StepPrefix, which
  // consult NoColor as well.
  EXPECT_EQ(Gray.render("x", output::io().color()), "\x1b[90mx\x1b[0m");
  EXPECT_EQ(Blue.render("x", output::io().color()), "\x1b[94mx\x1b[0m");
  EXPECT_EQ(Yellow.render("x", output::io().color()), "\x1b[93mx\x1b[0m");
  EXPECT_EQ(Bold.render("x", output::io().color()), "\x1b[1mx\x1b[0m");
}

TEST(Prompt, ReadsOneLineAndJudgesYes) {
  CapturedIO cap("Yes\nsecond\nlast");
  // The newline stays in the result, so an empty line ("\n") can be told from the end of input
  // ("").
  EXPECT_EQ(readLine(cap.io()), "Yes\n");
  EXPECT_EQ(readLine(cap.io()), "second\n");
  EXPECT_EQ(readLine(cap.io()), "last");  // the end of input ends the line
  EXPECT_EQ(readLine(cap.io()), "");

  struct Case {
    std::string answer;
    bool want;
  };
  // Letter case and the blanks and line ends around the answer are ignored; what remains must be
  // "y" or "yes" in full, so "ye" and "y es" are no.
  const Case cases[] = {{"y\n", true},   {" YES \r\n", true}, {"yes", true}, {"Y", true},      {"", false},
                        {"\n", false},   {"no\n", false},     {"ye", false}, {"yess", false},  {"y es", false}};
  for (const auto& c : cases) EXPECT_EQ(isYes(c.answer), c.want) << c.answer;

  CapturedIO piped("y\nn\n");
  // Each call takes one line, so the second sees "n" and not the rest of the first answer.
  EXPECT_TRUE(readYes(piped.io()));
  EXPECT_FALSE(readYes(piped.io()));
  EXPECT_FALSE(readYes(piped.io()));  // nothing left: no
}

}  // namespace
}  // namespace vandu::output
