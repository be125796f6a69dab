// Text extraction: format detection in its rule order, the prose of docx and pptx, the cells of
// xlsx, the character cut, damaged inputs' errors and the inflation cap against zip bombs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "docs/extract.hpp"
#include "docs/docs_fixtures.hpp"
#include "docs/text_cap.hpp"
#include "support/bench.hpp"

namespace vandu::docs {
namespace {

using fixtures::ZipBuilder;
using fixtures::docxBody;
using fixtures::sheetXML;
using fixtures::slideXML;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string extractError(std::string_view data, std::string_view ct, std::string_view name) {
  try {
    Extract(data, ct, name, 0);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(DetectFormat, RulesInOrder) {
  const std::string xlsxFirst = ZipBuilder().add("xl/workbook.xml", "<w/>").add("word/document.xml", "<d/>").finish();
  const std::string docxZip = ZipBuilder().add("[Content_Types].xml", "<t/>").add("word/document.xml", "<d/>").finish();
  const std::string pptZip = ZipBuilder().add("docProps/app.xml", "<a/>").add("ppt/presentation.xml", "<p/>").finish();
  const std::string plainZip = ZipBuilder().add("notes.txt", "hi").finish();
  struct Case {
    std::string data, ct, name, want;
  } cases[] = {
      // The content type beats the extension; its parameters are cut, its case kept.
      {"%PDF-1.7", "text/plain", "x.pdf", "text"},
      {"hello", "application/pdf; charset=binary", "", "pdf"},
      {"hello", "  application/vnd.openxmlformats-officedocument.spreadsheetml.sheet ", "", "xlsx"},
      {"hello", "APPLICATION/PDF", "notes.txt", "text"},
      {"hello", "text/html; charset=utf-8", "", "text"},
      {"hello", "Text/plain", "", ""},
      {"hello", "application/xml", "", "text"},
      // A JSON type with a charset is not text by rule 2; the extension may still say so.
      {"hello", "application/json; charset=utf-8", "upload", ""},
      {"hello", "application/json; charset=utf-8", "data.JSON", "text"},
      {"hello", "", "notes.Markdown", "text"},
      {"hello", "", "deck.PPTX", "pptx"},
      // No extension: a dot in a folder name does not count, a query hides the extension.
      {"hello", "", "v1.2/report", ""},
      {"hello", "", "report.pdf?sig=1", ""},
      // Leading bytes: %PDF needs four bytes; zip archives by their first deciding entry.
      {"%PDF-1.4\n", "", "", "pdf"},
      {"%PD", "", "", ""},
      {xlsxFirst, "", "", "xlsx"},
      {docxZip, "", "upload?id=1", "docx"},
      {pptZip, "", "", "pptx"},
      {plainZip, "", "", ""},
      {std::string("PK\x03\x04garbage", 11), "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectFormat(c.data, c.ct, c.name), c.want) << "ct=" << c.ct << " name=" << c.name;
  }
  EXPECT_EQ(extractError("hello", "application/json; charset=utf-8", "upload"),
            R"(unsupported document format (content-type="application/json; charset=utf-8", file="upload"))");
}

TEST(Extract, TextIsTakenAsItIsThenTrimmedAndCut) {
  Result r = Extract("", "", "empty.txt", 5);
  EXPECT_EQ(r.Text, "");
  EXPECT_EQ(r.Format, "text");
  EXPECT_FALSE(r.Truncated);

  // A byte-order mark and Latin-1 bytes stay as they are while the text is not cut.
  r = Extract("\xEF\xBB\xBFna\xEFve \n\n", "text/plain", "", 0);
  EXPECT_EQ(r.Text, "\xEF\xBB\xBFna\xEFve");

  struct Case {
    std::string text;
    int max;
    std::string want;
    bool truncated;
  } cases[] = {
      {"ééééé world", 5, "ééééé", true},
      {"ééééé world", 0, "ééééé world", false},
      {"ééééé world", -1, "ééééé world", false},
      {"héllo", 5, "héllo", false},
      // Invalid bytes count one each and come out as U+FFFD once cut.
      {"\xFF\xFE" "abc", 3, "\uFFFD\uFFFD" "a", true},
      {"\xFF" "ab", 3, "\xFF" "ab", false},
  };
  for (const auto& c : cases) {
    r = Extract(c.text, "text/plain", "", c.max);
    EXPECT_EQ(r.Text, c.want) << c.text << " / " << c.max;
    EXPECT_EQ(r.Truncated, c.truncated) << c.text << " / " << c.max;
  }
}

TEST(Extract, DocxKeepsParagraphsTabsAndBreaks) {
  const std::string body =
      "<w:p><w:r><w:t>Hello</w:t><w:tab/><w:t xml:space=\"preserve\">big </w:t></w:r>"
      "<w:r><w:t>world</w:t><w:br/><w:t>next&amp;line</w:t></w:r></w:p>"
      // Field codes and deleted revisions are not text runs.
      "<w:p><w:r><w:instrText>PAGE</w:instrText><w:delText>gone</w:delText><w:t>Two</w:t><w:cr/></w:r></w:p>"
      "<w:p/>"
      "<w:p><x:r xmlns:x=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><x:t>Three</x:t></x:r></w:p>";
  const std::string docx = ZipBuilder()
                               .add("word/header1.xml", docxBody("<w:p><w:r><w:t>HEADER</w:t></w:r></w:p>"))
                               .add("word/document.xml", docxBody(body))
                               .finish();
  Result r = Extract(docx, "", "letter.docx", 0);
  EXPECT_EQ(r.Format, "docx");
  EXPECT_EQ(r.Text, "Hello\tbig world\nnext&line\nTwo\n\n\nThree");
}

TEST(Extract, PptxSlidesInNumberOrderWithPositionHeadings) {
  const std::string pptx = ZipBuilder()
                               .add("ppt/slides/slide10.xml", slideXML({"Ten"}))
                               .add("ppt/slides/slide1.xml", slideXML({"One", "more"}))
                               .add("ppt/slides/_rels/slide1.xml.rels", "<Relationships/>")
                               .add("ppt/slideLayouts/slideLayout1.xml", slideXML({"LAYOUT"}))
                               .add("ppt/notesSlides/notesSlide1.xml", slideXML({"NOTES"}))
                               .add("ppt/slides/slide2.xml", slideXML({"  "}))
                               .finish();
  Result r = Extract(pptx, "", "deck.pptx", 0);
  EXPECT_EQ(r.Format, "pptx");
  // Slide 2 is empty: it keeps its place, so slide 10 is written as the third.
  EXPECT_EQ(r.Text, "--- Slide 1 ---\nOne\nmore\n\n\n--- Slide 3 ---\nTen");

  // An archive without slides gives an empty text.
  EXPECT_EQ(Extract(ZipBuilder().add("ppt/presentation.xml", "<p/>").finish(), "", "x.pptx", 0).Text, "");
}

TEST(Extract, XlsxRowsCellsAndSharedStrings) {
  const std::string sst =
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<si><t>a</t></si>"
      "<si><r><t>b</t></r><r><t>c</t></r></si>"
      "<si><t>c</t></si>"
      "</sst>";
  const std::string rows =
      // Columns A and C only: one tab between them, no gap for B.
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"s\"><v> 2 </v></c></row>"
      // All cells empty (an index equal to the table's length, a missing value): no line.
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>3</v></c><c r=\"B2\"/></row>"
      // A negative index is empty; inline strings join their t children.
      "<row r=\"3\"><c t=\"s\"><v>-1</v></c><c t=\"inlineStr\"><is><t>in</t><t>line</t></is></c></row>"
      // Plain values as stored; trailing empty cells leave no tab.
      "<row r=\"4\"><c><v>3.50</v></c><c t=\"b\"><v>1</v></c><c t=\"s\"><v>x</v></c></row>"
      "<row r=\"5\"><c t=\"s\"><v>1</v></c></row>";
  const std::string xlsx = ZipBuilder()
                               .add("xl/worksheets/sheet10.xml", sheetXML("<row><c t=\"inlineStr\"><is><t>last</t></is></c></row>"))
                               .add("xl/sharedStrings.xml", sst)
                               .add("xl/worksheets/sheet2.xml", sheetXML(rows))
                               .add("xl/worksheets/sheet1.xml", sheetXML("<row><c/></row>"))
                               .finish();
  Result r = Extract(xlsx, "", "book.xlsx", 0);
  EXPECT_EQ(r.Format, "xlsx");
  EXPECT_EQ(r.Text, "--- Sheet 2 ---\na\tc\n\tinline\n3.50\t1\nbc\n\n\n--- Sheet 3 ---\nlast");

  // Without a shared-string table every shared cell reads as empty.
  const std::string bare = ZipBuilder().add("xl/worksheets/sheet1.xml", sheetXML(rows)).finish();
  EXPECT_EQ(Extract(bare, "", "book.xlsx", 0).Text, "--- Sheet 1 ---\n\tinline\n3.50\t1");
}

TEST(Extract, DamagedInputsFailWithTheirErrors) {
  const std::string noDocument = ZipBuilder().add("word/styles.xml", "<s/>").finish();
  const std::string badXML = ZipBuilder().add("word/document.xml", "<w:document><w:body>").finish();
  const std::string badSheet = ZipBuilder().add("xl/worksheets/sheet1.xml", "<worksheet><sheetData><row>").finish();
  EXPECT_THAT(extractError("not a zip", "", "a.docx"), StartsWith("not a valid docx (zip) file: "));
  EXPECT_THAT(extractError("not a zip", "", "a.pptx"), StartsWith("not a valid pptx (zip) file: "));
  EXPECT_THAT(extractError("not a zip", "", "a.xlsx"), StartsWith("not a valid xlsx (zip) file: "));
  EXPECT_GT(extractError("not a zip", "", "a.docx").size(), std::string("not a valid docx (zip) file: ").size());
  EXPECT_THAT(extractError(std::string("PK\x03\x04garbage", 11), "", "a.docx"), StartsWith("not a valid docx (zip) file: "));
  EXPECT_EQ(extractError(noDocument, "", "a.docx"), "docx missing word/document.xml");
  EXPECT_THAT(extractError(badXML, "", "a.docx"), StartsWith("XML syntax error"));
  EXPECT_THAT(extractError(badSheet, "", "a.xlsx"), StartsWith("XML syntax error"));
  EXPECT_THAT(extractError("%PDF-1.4 but nothing else", "", ""), StartsWith("not a valid pdf: "));
  EXPECT_THAT(extractError("plain bytes", "application/pdf", "x.txt"), StartsWith("not a valid pdf: "));
}

TEST(Extract, PdfPagesInOrder) {
  // Two pages with one line of text each (offsets in the xref table need not be exact: the
  // reader repairs them, as it would for any slightly damaged file).
  auto page = [](int obj, int content) {
    return std::to_string(obj) + " 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " +
           std::to_string(content) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >> endobj\n";
  };
  auto stream = [](int obj, const std::string& text) {
    std::string s = "BT /F1 18 Tf 20 100 Td (" + text + ") Tj ET";
    return std::to_string(obj) + " 0 obj << /Length " + std::to_string(s.size()) + " >> stream\n" + s +
           "\nendstream endobj\n";
  };
  std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                    "2 0 obj << /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 >> endobj\n"
                    "3 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n" +
                    page(4, 6) + page(5, 7) + stream(6, "First page") + stream(7, "Second page") +
                    "trailer << /Root 1 0 R /Size 8 >>\n%%EOF\n";
  Result r = Extract(pdf, "", "", 0);
  EXPECT_EQ(r.Format, "pdf");
  auto first = r.Text.find("First page");
  auto second = r.Text.find("Second page");
  ASSERT_NE(first, std::string::npos) << r.Text;
  ASSERT_NE(second, std::string::npos) << r.Text;
  EXPECT_LT(first, second);
}

// The text as it was always finished: trimmed whole, then cut.
std::pair<std::string, bool> trimmedAndCut(const std::string& text, int maxChars) {
  return cutToChars(std::string(base::trimSpace(text)), maxChars);
}

TEST(CappedText, MatchesTrimThenCutWhateverTheChunks) {
  const std::string texts[] = {
      "",
      "   \n\t ",
      "  hello  world \n\n",
      "\u3000\u00A0lead and trail\u2003 \u0085",
      "ab  \t  cd   ",
      "\xFF\xFE" "abc \xE2\x82",  // invalid bytes, and a character cut at the very end
      "h\xC3\xA9llo w\xC3\xB6rld \xF0\x9F\x98\x80 end",
      "x" + std::string(40, ' ') + "y",
      // ASCII runs around other characters, cut ones among them
      "abc \xE2\x82\xAC def\xE2\x82" "b  c \xC3",
      "  \xC3\xA9t\xC3\xA9 " + std::string(30, ' ') + "\xE2\x80\x83 tail\t\n",
  };
  for (const std::string& text : texts) {
    for (int max : {0, 1, 2, 3, 5, 8, 13, 100}) {
      for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, text.size() + 1}) {
        detail::CappedText capped(max);
        for (std::size_t pos = 0; pos < text.size(); pos += chunk) capped.append(std::string_view(text).substr(pos, chunk));
        EXPECT_EQ(capped.finish(), trimmedAndCut(text, max))
            << ::testing::PrintToString(text) << " max=" << max << " chunk=" << chunk;
      }
    }
  }
  // Without a character limit the text may hold 32 MiB; past that it is refused, unless what
  // follows is white space that the trim drops.
  detail::CappedText big(0);
  big.append(std::string(detail::kMaxTextBytes - 1, 'a'));
  big.append(std::string(64, ' '), detail::Span::AllSpace);
  EXPECT_EQ(big.finish().first.size(), detail::kMaxTextBytes - 1);
  detail::CappedText tooBig(0);
  tooBig.append(std::string(detail::kMaxTextBytes, 'a'));
  try {
    tooBig.append("b");
    FAIL() << "a text past the byte limit was kept";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "extracted text exceeds 33554432 bytes");
  }
}

// Each slide or sheet is written in its number order whatever the archive's order, and a cut at
// any length gives the same text as cutting the whole text there.
TEST(Extract, CutAtAnyLengthIsTheWholeTextCut) {
  const std::string pptx = ZipBuilder()
                               .add("ppt/slides/slide3.xml", slideXML({"Third  slide", "  "}))
                               .add("ppt/slides/slide2.xml", slideXML({" "}))
                               .add("ppt/slides/slide10.xml", slideXML({"Tenth"}))
                               .add("ppt/slides/slide1.xml", slideXML({"  First", "\u00E9t\u00E9"}))
                               .finish();
  const std::string sst =
      "<sst><si><t xml:space=\"preserve\">tab\t\t</t></si><si><t>  </t></si>"
      "<si><r><t>ri</t></r><r><t>ch</t></r></si><si><t>\t</t></si></sst>";
  const std::string xlsx =
      ZipBuilder()
          .add("xl/worksheets/sheet2.xml",
               sheetXML("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>3</v></c><c/></row>"
                        "<row><c t=\"s\"><v>1</v></c><c t=\"s\"><v>2</v></c><c t=\"s\"><v>0</v></c></row>"
                        "<row><c t=\"s\"><v>3</v></c><c><v>\t</v></c></row>"
                        "<row><c><v>7</v></c><c t=\"inlineStr\"><is><t>in</t><t>\tline\t</t></is></c></row>"))
          .add("xl/worksheets/sheet1.xml", sheetXML("<row><c t=\"s\"><v> 2 </v></c><c><v>9.5</v></c></row>"))
          .add("xl/sharedStrings.xml", sst)
          .finish();
  EXPECT_EQ(Extract(pptx, "", "d.pptx", 0).Text,
            "--- Slide 1 ---\n  First\n\u00E9t\u00E9\n\n\n--- Slide 3 ---\nThird  slide\n  \n\n\n--- Slide 4 ---\nTenth");
  EXPECT_EQ(Extract(xlsx, "", "b.xlsx", 0).Text,
            "--- Sheet 1 ---\nrich\t9.5\n\n\n--- Sheet 2 ---\ntab\n  \trich\ttab\n7\tin\tline");
  for (const auto& [doc, name] : {std::pair{pptx, "d.pptx"}, std::pair{xlsx, "b.xlsx"}}) {
    const std::string whole = Extract(doc, "", name, 0).Text;
    for (int max = 1; max <= static_cast<int>(base::runeCount(whole)) + 1; ++max) {
      Result r = Extract(doc, "", name, max);
      auto [want, cut] = trimmedAndCut(whole, max);
      EXPECT_EQ(r.Text, want) << name << " max=" << max;
      EXPECT_EQ(r.Truncated, cut) << name << " max=" << max;
    }
  }
}

TEST(Extract, XmlThatCouldExhaustTheReaderIsRefused) {
  std::string deep;
  for (int i = 0; i < 1001; ++i) deep += "<w:p>";
  std::string names;
  for (int i = 0; i < 10001; ++i) names += "<n" + std::to_string(i) + "/>";
  struct Case {
    std::string xml, error;
  } cases[] = {
      {docxBody(deep), "document part word/document.xml nests elements deeper than 1000 levels"},
      {docxBody(names), "document part word/document.xml uses more than 10000 distinct names"},
      {"<!DOCTYPE d [<!ENTITY a \"aaaa\">]><d>&a;</d>",
       "document part word/document.xml has a document type declaration, which office documents never carry"},
      {"<d><!-- " + std::string(17 << 20, 'x') + " --></d>",
       "document part word/document.xml holds a markup token longer than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractError(ZipBuilder().add("word/document.xml", c.xml).finish(), "", "x.docx"), c.error);
  }
  // A thousand levels are read.
  std::string open, close;
  for (int i = 0; i < 997; ++i) open += "<w:r>", close += "</w:r>";
  EXPECT_EQ(Extract(ZipBuilder().add("word/document.xml", docxBody(open + "<w:t>deep</w:t>" + close)).finish(), "",
                    "x.docx", 0)
                .Text,
            "deep");
}

TEST(Extract, EncryptedPdfIsNotAValidPdf) {
  // qpdf encrypts a one-page PDF with a user password: nothing opens it without that password.
  bench::TempDir dir{"pdfenc"};
  const std::string plain = dir.path("plain.pdf");
  bench::writeFile(plain,
                   "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                   "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                   "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >> endobj\n"
                   "trailer << /Root 1 0 R /Size 4 >>\n%%EOF\n");
  auto r = bench::runProgram("qpdf", {"--encrypt", "secret", "owner", "256", "--", plain, dir.path("locked.pdf")});
  ASSERT_EQ(r.exitCode, 3) << r;  // 3: done, with warnings about the repaired cross-reference table
  EXPECT_THAT(extractError(bench::readFile(dir.path("locked.pdf")), "", "locked.pdf"), StartsWith("not a valid pdf: "));
  // The same file without encryption opens.
  EXPECT_EQ(Extract(bench::readFile(plain), "", "plain.pdf", 0).Format, "pdf");
}

TEST(Extract, ZipBombsAreRefusedWhileInflating) {
  // One part that inflates past the cap.
  const std::string bomb = ZipBuilder().addZeros("word/document.xml", kMaxPartBytes + (16 << 20)).finish();
  EXPECT_LT(bomb.size(), 2u << 20);
  EXPECT_EQ(extractError(bomb, "", "a.docx"),
            "document part word/document.xml exceeds 268435456 bytes uncompressed");

  // Parts each under the cap that pass it together.
  const std::string spread = ZipBuilder()
                                 .addZeros("ppt/slides/slide1.xml", kMaxPartBytes / 2 + 1024)
                                 .addZeros("ppt/slides/slide2.xml", kMaxPartBytes / 2 + 1024)
                                 .finish();
  EXPECT_EQ(extractError(spread, "", "a.pptx"),
            "document part ppt/slides/slide2.xml exceeds 268435456 bytes uncompressed");

  // Worksheets share the same budget: two of 128 MiB and 1 KiB each pass it together.
  const std::string sheets = ZipBuilder()
                                 .addZeros("xl/worksheets/sheet1.xml", kMaxPartBytes / 2 + 1024)
                                 .addZeros("xl/worksheets/sheet2.xml", kMaxPartBytes / 2 + 1024)
                                 .finish();
  EXPECT_EQ(extractError(sheets, "", "a.xlsx"),
            "document part xl/worksheets/sheet2.xml exceeds 268435456 bytes uncompressed");
}

}  // namespace
}  // namespace vandu::docs
