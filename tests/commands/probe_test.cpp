// Sectioned probe output: the parser over a table of outputs, the probe command builder and the
// block title of the diagnostic views.
#include <gtest/gtest.h>

#include <string>

#include "commands/instance/probe.hpp"
#include "commands/instance/view_blocks.hpp"
#include "output/output.hpp"

namespace vandu::commands {
namespace {

// Each row compares the whole map, so a section too many fails as surely as a missing one. That is
// why END is listed with empty text wherever its marker occurs in the input.
TEST(ParseSSHSections, TableOfOutputs) {
  struct Case {
    const char* what;
    std::string raw;
    Sections want;
  };
  // In the first row "junk" precedes any marker and is lost, A first collects "x", a blank line
  // and " y ", and the second A marker replaces all that with "z", while B stays as an empty
  // entry. A marker must fill its line exactly: one trailing blank or carriage return makes it
  // content, or drops it when no section is open yet.
  const Case cases[] = {
      {"junk before the first marker is dropped; a repeated name keeps its last section",
       "junk\n---A---\nx\n\n y \n---B---\n---A---\nz\n---END---\n",
       {{"A", "z"}, {"B", ""}, {"END", ""}}},
      {"blank lines inside a section stay, the outer white space goes",
       "---S---\n\n  first\n\nsecond  \n\n---END---",
       {{"S", "first\n\nsecond"}, {"END", ""}}},
      {"no marker at all", "just\nsome text\n", {}},
      {"empty output", "", {}},
      {"the closing marker without anything after it", "---END---", {{"END", ""}}},
      {"a marker at the very end keeps the last line of the section before it",
       "---A---\nlast", {{"A", "last"}}},
      {"blanks between hyphens and name stay in the name",
       "--- A ---\nv\n", {{" A ", "v"}}},
      {"hyphens inside the name stay", "---OPENCLAW-JSON---\n{}\n", {{"OPENCLAW-JSON", "{}"}}},
      {"a marker with a trailing blank is an ordinary line",
       "---A---\n---B--- \nv\n", {{"A", "---B--- \nv"}}},
      {"a marker with a leading blank is an ordinary line",
       "---A---\n ---B---\n", {{"A", "---B---"}}},
      {"a nameless marker drops the lines after it",
       "---A---\na\n---\ndropped\n------\nalso dropped\n---B---\nb\n", {{"A", "a"}, {"B", "b"}}},
      {"a marker-like line inside content starts a new section",
       "---CADDYFILE---\nsite {\n---HEADER---\n}\n---END---\n",
       {{"CADDYFILE", "site {"}, {"HEADER", "}"}, {"END", ""}}},
      {"CRLF: a marker ending in a carriage return is an ordinary line",
       "---A---\r\nx\r\n---B---\r\n", {}},
      {"CRLF content under an LF marker: the carriage returns inside stay, the outer one goes",
       "---A---\nx\r\ny\r\n---END---\n", {{"A", "x\r\ny"}, {"END", ""}}},
      {"three hyphens plus one is a marker of name nothing", "---A---\nq\n----\nlost\n",
       {{"A", "q"}}},
      {"\"-\" alone and \"--\" are ordinary lines", "---A---\n-\n--\n", {{"A", "-\n--"}}},
  };
  for (const Case& c : cases) {
    // A failed row does not stop the loop, and its description tells which one it was.
    EXPECT_EQ(parseSSHSections(c.raw), c.want) << c.what;
  }
}

TEST(ParseSSHSections, MissingSectionReadsAsEmpty) {
  Sections s = parseSSHSections("---A---\n1\n");
  EXPECT_EQ(sectionText(s, "A"), "1");
  // An absent section reads the same as an empty one, so a caller needing the difference must look
  // in the map itself.
  EXPECT_EQ(sectionText(s, "MISSING"), "");
}

// The steps are chained with &&, so a failing step also keeps the later markers, END included,
// from being printed. A pipe binds tighter than &&, so "df -h / | tail -1" stays one step.
TEST(ProbeCommand, EchoesEachMarkerThenRunsItsStepAndEndsWithEnd) {
  EXPECT_EQ(buildProbeCommand({{"LOAD", "cat /proc/loadavg"}, {"DISK", "df -h / | tail -1"}}),
            "echo '---LOAD---' && cat /proc/loadavg && echo '---DISK---' && df -h / | tail -1 && "
            "echo '---END---'");
  // What the probe prints parses back into its sections.
  EXPECT_EQ(parseSSHSections("---LOAD---\n0.1 0.2 0.3 1/2 3\n---DISK---\n/dev/sda1 ...\n---END---\n"),
            (Sections{{"LOAD", "0.1 0.2 0.3 1/2 3"}, {"DISK", "/dev/sda1 ..."}, {"END", ""}}));
}

TEST(SplitFields, GoFieldsSemantics) {
  EXPECT_EQ(splitFields("  Mem:   3915  812\t 2903\n"),
            (std::vector<std::string>{"Mem:", "3915", "812", "2903"}));
  EXPECT_TRUE(splitFields(" \t\n").empty());
  // In UTF-8 this blank is the two bytes C2 A0, so splitting on ASCII white space alone would
  // return one field.
  EXPECT_EQ(splitFields("a\u00a0b"), (std::vector<std::string>{"a", "b"}));  // NBSP separates
}

TEST(BlockTitle, BoldTitleAfterEmptyLineThenGrayRule) {
  {
    output::CapturedIO cap;
    printBlockTitle(cap.io(), "Resources");
    EXPECT_EQ(cap.out(), "\nResources\n" + std::string("─────────────────────────────────") + "\n");
  }
  {
    output::CapturedIO cap;  // a pipe: the decision passed in rules
    // The width counts characters, not bytes: 3 gives three rule signs, nine bytes in UTF-8. Both
    // styles are reset before their line break.
    EXPECT_EQ(blockTitle("Ports", 3, true), "\n\x1b[1mPorts\x1b[0m\n\x1b[90m───\x1b[0m\n");
    EXPECT_EQ(blockTitle("Ports", 3, false), "\nPorts\n───\n");
  }
  EXPECT_EQ(ruleLine(4, "═"), "════");
}

}  // namespace
}  // namespace vandu::commands
