// Slides and sheets cut at the character limit where the kept part ends in white space: the text
// after the white space is not kept, yet the result must still say that it was cut, exactly as
// cutting the whole text at that length would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "docs/docs_fixtures.hpp"
#include "docs/extract.hpp"

namespace vandu::docs {
namespace {

using fixtures::sheetXML;
using fixtures::slideXML;
using fixtures::ZipBuilder;

struct PieceCutDoc {
  const char* what;
  const char* name;
  std::string bytes;
};

// The result of cutting the whole, uncut text at `maxChars`.
std::pair<std::string, bool> pieceCutReference(const std::string& whole, int maxChars) {
  return cutToChars(std::string(base::trimSpace(whole)), maxChars);
}

std::vector<PieceCutDoc> pieceCutDocs() {
  const std::string gap(40, ' ');
  // Longer than all a shared string's kept bytes at the small limits (four bytes a character).
  const std::string wideGap(120, ' ');
  const std::string sst = "<sst><si><t xml:space=\"preserve\">A" + wideGap + "B</t></si></sst>";
  // "two", 78 empty paragraphs, "end": 79 line ends between them.
  std::vector<std::string> lines(80, "");
  lines.front() = "two";
  lines.back() = "end";
  return {
      {"one slide", "deck.pptx", ZipBuilder().add("ppt/slides/slide1.xml", slideXML({"A" + gap + "B"})).finish()},
      {"the last of two slides, empty lines before its end", "deck.pptx",
       ZipBuilder()
           .add("ppt/slides/slide2.xml", slideXML(lines))
           .add("ppt/slides/slide1.xml", slideXML({"one"}))
           .finish()},
      {"a sheet's inline string", "book.xlsx",
       ZipBuilder()
           .add("xl/worksheets/sheet1.xml",
                sheetXML("<row><c t=\"inlineStr\"><is><t xml:space=\"preserve\">A" + gap + "B</t></is></c></row>"))
           .finish()},
      {"two cells forty empty cells apart", "book.xlsx",
       ZipBuilder()
           .add("xl/worksheets/sheet1.xml",
                sheetXML("<row><c><v>A</v></c>" + [] {
                  std::string empty;
                  for (int i = 0; i < 40; ++i) empty += "<c/>";
                  return empty;
                }() + "<c><v>B</v></c></row>"))
           .finish()},
      {"a sheet's shared string", "book.xlsx",
       ZipBuilder()
           .add("xl/sharedStrings.xml", sst)
           .add("xl/worksheets/sheet1.xml", sheetXML("<row><c t=\"s\"><v>0</v></c></row>"))
           .finish()},
  };
}

TEST(ExtractPieceCut, WhiteSpaceAtTheCutStillShowsThatTextFollowed) {
  for (const PieceCutDoc& doc : pieceCutDocs()) {
    const std::string whole = Extract(doc.bytes, "", doc.name, 0).Text;
    ASSERT_FALSE(whole.empty()) << doc.what;
    for (int max = 1; max <= static_cast<int>(base::runeCount(whole)) + 1; ++max) {
      const Result r = Extract(doc.bytes, "", doc.name, max);
      const auto [want, cut] = pieceCutReference(whole, max);
      EXPECT_EQ(r.Text, want) << doc.what << " max=" << max;
      EXPECT_EQ(r.Truncated, cut) << doc.what << " max=" << max;
    }
  }
}

}  // namespace
}  // namespace vandu::docs
