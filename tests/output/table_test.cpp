/*
 * Checks byte for byte what a table prints: header spelling, padding, wrapping and the treatment
 * of escape sequences. Layout tests pass headers and rows to one helper, which prints a table into
 * a captured output and returns the text. Header spelling and cell wrapping are also tested
 * directly, without a table. Widths are display columns, not bytes, so expected strings with wide
 * characters or colour look uneven in the source.
 */
#include "output/table.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "output/io.hpp"
#include "output/print.hpp"
#include "output/style.hpp"

namespace vandu::output {
namespace {

std::string render(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                   bool color = false, bool terminal = false) {
  // The table is given no IO, so the capture has to exist before it prints. One flag sets both
  // streams to terminal or not.
  CapturedIO cap("", {terminal, terminal}, color);
  Table t(headers);
  for (const auto& r : rows) t.append(r);
  t.render();
  return cap.out();
}

TEST(Table, PlainLayoutTwoBlanksAfterEveryCell) {
  // The widest cell sets the column: "alpha" is 5 columns, so "NAME" gets 1 blank of padding plus
  // the 2 that end each cell, the last one included.
  EXPECT_EQ(render({"name", "status"}, {{"alpha", "running"}, {"b", "x"}}),
            "NAME   STATUS   \n"
            "alpha  running  \n"
            "b      x        \n");
  // An empty header stays empty and is padded to its column; rows may be short.
  EXPECT_EQ(render({"", "PROFILE", "API URL"}, {{"*", "default", "https://a.example"}, {"", "work"}}),
            "   PROFILE  API URL            \n"
            "*  default  https://a.example  \n"
            "   work                        \n");
}

TEST(Table, NoRowsPrintsTheHeaderLine) {
  EXPECT_EQ(render({"id", "created_at"}, {}), "ID  CREATED AT  \n");
}

TEST(Table, HeaderForms) {
  struct Case {
    std::string input, want;
  };
  // The dot becomes a blank in "a.b" but stays beside a digit, as in "v1.2", "1. x" and ".5".
  const Case cases[] = {
      {"api_url", "API URL"}, {" name ", "NAME"},   {"v1.2", "V1.2"},   {"a.b", "A B"},
      {"1. x", "1. X"},       {".5", ".5"},         {"e.g.", "E G"},    {"_id_", "ID"},
      {"", ""},               {"   ", " "},         {"m\xc3\xa9moire", "M\xc3\x89MOIRE"},
  };
  for (const auto& c : cases) EXPECT_EQ(tableHeader(c.input), c.want) << c.input;
}

TEST(Table, WideCharactersAndEscapesAlignByDisplayColumns) {
  const std::string running = "\x1b[92m\xe2\x97\x8f Running\x1b[0m";  // 9 columns
  EXPECT_EQ(render({"name", "status", "n"},
                   {{"\xe4\xb8\x96\xe7\x95\x8c", running, "1"},  // 世界: 4 columns
                    {"\xf0\x9f\x98\x80 ok", "x", "2"},           // 😀 ok: 5 columns
                    {"plain", "\x1b[1m\x1b[0m", "3"}}),
            "NAME   STATUS     N  \n"
            "\xe4\xb8\x96\xe7\x95\x8c   " + running + "  1  \n"
            "\xf0\x9f\x98\x80 ok  x          2  \n"
            "plain  \x1b[1m\x1b[0m           3  \n");
}

TEST(Table, WrapsCellsWiderThanThirtyColumns) {
  // The first seven words are exactly 30 columns, so they share a line; adding "the" would make
  // 34.
  const std::string text = "the quick brown fox jumps over the lazy dog again and again";
  EXPECT_EQ(render({"id", "description", "n"}, {{"a1", text, "7"}, {"b2", "short", "8"}}),
            "ID  DESCRIPTION                     N  \n"
            "a1  the quick brown fox jumps over  7  \n"
            "    the lazy dog again and again       \n"
            "b2  short                           8  \n");
  // Line breaks inside a cell become blanks first.
  EXPECT_EQ(render({"a", "b"}, {{"one\ntwo", "x"}}), "A        B  \none two  x  \n");
}

TEST(Table, WordLongerThanThirtyStaysWholeAndWidensTheColumn) {
  const std::string word(40, 'w');
  EXPECT_EQ(render({"k", "v"}, {{"short " + word + " tail", "1"}}),
            "K" + std::string(39, ' ') + "  V  \n"
            "short" + std::string(35, ' ') + "  1  \n" +
            word + "     \n"
            "tail" + std::string(36, ' ') + "     \n");
}

TEST(Table, WrappedLinesFitAndKeepEveryWord) {
  const std::string text =
      "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau";
  const auto lines = wrapCell(text, Table::kWrapWidth);
  ASSERT_GT(lines.size(), 1u);
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(base::displayWidth(l), 30u) << l;
    joined += (joined.empty() ? "" : " ") + l;
  }
  EXPECT_EQ(joined, text);
  // Wide characters count two columns when wrapping: 20 of them are 40 columns.
  std::string wide;
  // A blank after every fifth character gives four words of 10 columns. Counted as characters, the
  // text would be under 30 and stay on one line, too wide.
  for (int i = 0; i < 20; ++i) wide += i % 5 == 4 ? "\xe4\xb8\x96 " : "\xe4\xb8\x96";
  for (const auto& l : wrapCell(wide, 30)) EXPECT_LE(base::displayWidth(l), 30u);
}

TEST(Table, CellsOnATerminalLoseForeignEscapesButKeepColour) {
  std::string icon;
  {
    // The icon is made with colour on, in a scope of its own, so this capture is gone before the
    // helper sets up another.
    CapturedIO colour("", {}, true);
    icon = StatusIcon("running", output::io().color());
  }
  const std::string out = render({"status", "message"}, {{icon, "oops\x1b[2J\x1b[H"}}, /*color=*/true,
                                 /*terminal=*/true);
  // Only the escape byte is dropped: "[2J[H" remains as text and counts towards the width, so the
  // column is 9 wide.
  EXPECT_EQ(out,
            "STATUS     MESSAGE    \n"
            "\x1b[92m\xe2\x97\x8f Running\x1b[0m  oops[2J[H  \n");
  // Colour sequences no style of ours writes (concealed text here) are neutralised too.
  EXPECT_EQ(render({"note"}, {{"\x1b[8mhidden\x1b[0m"}}, true, true), "NOTE       \n[8mhidden\x1b[0m  \n");
}

}  // namespace
}  // namespace vandu::output
