// `vandu doc extract` with the real binary: local files at and over the size limit, downloads from
// a local server (404, redirect, oversize body, content types, a query after the extension), the
// text and JSON outputs, real documents made by python-docx and openpyxl, a zip bomb refused
// with bounded memory, and a large PDF read without holding the file in memory.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "docs/docs_fixtures.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file of `size` bytes that takes no room on disk (a hole).
void sparseFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

struct DocBench {
  CliRunner cli;
  TempDir files{"docx"};
  std::string file(const std::string& name, const std::string& content) {
    writeFile(files.path(name), content);
    return files.path(name);
  }
  RunResult extract(std::vector<std::string> args) {
    args.insert(args.begin(), {"doc", "extract"});
    return cli.run(args);
  }
};

TEST(DocExtract, LocalSizeLimitAndOutputs) {
  DocBench b;
  // Exactly 25 MiB passes (NUL bytes are text, cut to the default limit); one byte more is refused.
  sparseFile(b.files.path("exact.txt"), 26214400);
  auto r = b.extract({b.files.path("exact.txt")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.size(), 200001u);
  EXPECT_EQ(r.err, "vandu doc extract: text, 200000 chars (truncated to 200000)\n");
  sparseFile(b.files.path("over.txt"), 26214401);
  r = b.extract({b.files.path("over.txt")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "document exceeds 26214400 bytes\n");
  // A device without end is read up to the limit, not for ever.
  r = b.extract({"/dev/zero"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err, "document exceeds 26214400 bytes\n");

  r = b.extract({b.files.path("missing.docx")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "open " + b.files.path("missing.docx") + ": stat " + b.files.path("missing.docx") +
                       ": no such file or directory\n");

  struct Case {
    std::string content;
    std::vector<std::string> flags;
    std::string out, err;
  } cases[] = {
      {"ééééé world", {"--max-chars", "5"}, "ééééé\n", "vandu doc extract: text, 5 chars (truncated to 5)\n"},
      {"ééééé world", {"--max-chars", "0"}, "ééééé world\n", "vandu doc extract: text, 11 chars\n"},
      {"\n  line one\nline two\n\n", {}, "line one\nline two\n", "vandu doc extract: text, 17 chars\n"},
      {"", {}, "\n", "vandu doc extract: text, 0 chars\n"},
      // JSON: one compact line, keys in order, no HTML escaping, nothing on standard error.
      {"<b>a & b</b>", {"-o", "json"}, "{\"chars\":12,\"format\":\"text\",\"text\":\"<b>a & b</b>\",\"truncated\":false}\n", ""},
      {"", {"-o", "json"}, "{\"chars\":0,\"format\":\"text\",\"text\":\"\",\"truncated\":false}\n", ""},
      // Latin-1 bytes are not UTF-8: the JSON carries U+FFFD for each.
      {"caf\xE9 cr\xE8me", {"-o", "json"}, "{\"chars\":10,\"format\":\"text\",\"text\":\"caf\\ufffd cr\\ufffdme\",\"truncated\":false}\n", ""},
      {"ééé", {"--max-chars", "2", "-o", "json"}, "{\"chars\":2,\"format\":\"text\",\"text\":\"éé\",\"truncated\":true}\n", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {b.file("in.txt", c.content)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    r = b.extract(args);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.flags);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.flags);
  }

  // A content type given by flag decides over the name; damaged documents fail with exit 1.
  r = b.extract({b.file("looks.pdf", "just words"), "--content-type", "text/plain"});
  EXPECT_EQ(r.out, "just words\n");
  r = b.extract({b.file("fake.docx", "just words")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, StartsWith("doc extract: not a valid docx (zip) file: "));
  r = b.extract({b.file("blob", "just words")});
  EXPECT_EQ(r.err, "doc extract: unsupported document format (content-type=\"\", file=\"blob\")\n");
}

TEST(DocExtract, Downloads) {
  FakeAPI web;
  DocBench b;
  const std::string pdfType = "application/pdf";
  web.on("GET", "/files/missing", Reply::text(404, "nope"));
  web.on("GET", "/files/old", Reply{.status = 301, .body = "", .contentType = "text/plain",
                                     .headers = {{"Location", "/files/notes"}}});
  web.on("GET", "/files/notes", Reply::text(200, "moved notes\n", "text/markdown; charset=utf-8"));
  web.on("GET", "/files/att", Reply::text(200, "attachment words", pdfType));
  web.on("GET", "/files/report.pdf", Reply::text(200, "plain text after all", "application/octet-stream"));
  web.on("GET", "/files/huge", Reply::text(200, std::string(26214401, 'x'), "text/plain"));
  web.on("GET", "/files/full", Reply::text(200, std::string(26214400, 'y'), "text/plain"));

  auto r = b.extract({web.url() + "/files/missing"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "download " + web.url() + "/files/missing: HTTP 404\n");

  r = b.extract({web.url() + "/files/old"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "moved notes\n");

  // The answer's content type decides for an address without extension, unless the flag is given.
  r = b.extract({web.url() + "/files/att"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, StartsWith("doc extract: not a valid pdf: "));
  r = b.extract({web.url() + "/files/att", "--content-type", "text/plain", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.json()["text"], "attachment words");

  // A query after the extension hides it: the name handed on is "report.pdf?sig=1".
  r = b.extract({web.url() + "/files/report.pdf?sig=1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "doc extract: unsupported document format (content-type=\"application/octet-stream\", "
                   "file=\"report.pdf?sig=1\")\n");

  r = b.extract({web.url() + "/files/huge"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "document exceeds 26214400 bytes\n");
  r = b.extract({web.url() + "/files/full", "--max-chars", "3"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "yyy\n");

  // Nothing listens: a transport failure names the source.
  const std::string closed = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/x.txt";
  r = b.extract({closed});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, StartsWith("download " + closed + ": "));
}

TEST(DocExtract, RealOfficeFiles) {
  DocBench b;
  // python-docx and openpyxl write the files as the office programs would.
  const std::string script = R"PY(
import sys, docx, openpyxl
d = docx.Document()
p = d.add_paragraph("Name")
p.add_run("\tValue")
r = d.add_paragraph("first line").add_run()
r.add_break()
r.add_text("second line")
d.add_paragraph("Last paragraph")
d.save(sys.argv[1] + "/letter.docx")
wb = openpyxl.Workbook()
ws = wb.active
ws["A1"] = "a"
ws["C1"] = "c"
ws["A3"] = 42
ws["B3"] = "x < y"
wb.save(sys.argv[1] + "/book.xlsx")
)PY";
  auto py = runProgram("python3", {"-c", script, b.files.path()});
  ASSERT_EQ(py.exitCode, 0) << py;

  auto r = b.extract({b.files.path("letter.docx")});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Name\tValue\nfirst line\nsecond line\nLast paragraph\n");
  EXPECT_EQ(r.err, "vandu doc extract: docx, 48 chars\n");

  r = b.extract({b.files.path("book.xlsx")});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "--- Sheet 1 ---\na\tc\n42\tx < y\n");

  // The same workbook under a name without extension is found by its archive entries.
  ASSERT_EQ(::rename(b.files.path("book.xlsx").c_str(), b.files.path("upload").c_str()), 0);
  r = b.extract({b.files.path("upload"), "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.json()["format"], "xlsx");
}

// How a child `vandu` ended and its peak memory as the kernel counts it, through Python's
// resource module.
struct MeasuredRun {
  int exitCode = 0;  // negative: the signal that ended it
  std::string out, err;
  long kib = 0;
};

MeasuredRun runMeasured(DocBench& b, std::vector<std::string> args) {
  const std::string script =
      "import json, resource, subprocess, sys\n"
      "p = subprocess.run(sys.argv[1:], capture_output=True)\n"
      "json.dump({'rc': p.returncode, 'out': p.stdout.decode('utf-8', 'replace'),\n"
      "           'err': p.stderr.decode('utf-8', 'replace'),\n"
      "           'kib': resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}, sys.stdout)\n";
  args.insert(args.begin(), {"-c", script, VANDU_BIN, "doc", "extract"});
  auto r = runProgram("python3", args, RunOptions{.home = b.cli.home().path(), .timeout = std::chrono::minutes(3)});
  EXPECT_EQ(r.exitCode, 0) << r;
  auto j = nlohmann::json::parse(r.out);
  return {j["rc"].get<int>(), j["out"].get<std::string>(), j["err"].get<std::string>(), j["kib"].get<long>()};
}

TEST(DocExtract, ZipBombIsRefusedWithBoundedMemory) {
  DocBench b;
  {
    std::string bomb = docs::fixtures::ZipBuilder().addZeros("word/document.xml", 300LL << 20).finish();
    writeFile(b.files.path("bomb.docx"), bomb);
  }
  auto r = runMeasured(b, {b.files.path("bomb.docx")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "doc extract: document part word/document.xml exceeds 268435456 bytes uncompressed\n");
  // The part is read up to the cap and no further.
  EXPECT_LT(r.kib, memoryBudget(400LL << 20) / 1024) << r.kib << " KiB";
}

// Small documents that expand: one shared string of 1 MiB in 5,000 cells (5 GiB of text), 60,000
// nested elements, a part of 255 MB of flat XML, and 999 slides of 200,000 characters each that
// the archive holds before slide 1 (each waits for it, and the first alone fills the output).
// Memory follows the text given back, each ends with the cut text or a clear error, and none ends
// by a signal.
TEST(DocExtract, ExpandingDocumentsStayWithinMemory) {
  DocBench b;
  using docs::fixtures::ZipBuilder;
  writeFile(b.files.path("shared.xlsx"),
            ZipBuilder()
                .addRepeated("xl/sharedStrings.xml", "<sst><si><t>", "abcdefgh", 131072, "</t></si></sst>")
                .addRepeated("xl/worksheets/sheet1.xml", "<worksheet><sheetData><row>", "<c t=\"s\"><v>0</v></c>", 5000,
                             "</row></sheetData></worksheet>")
                .finish());
  std::string closing;
  for (int i = 0; i < 60000; ++i) closing += "</w:p>";
  writeFile(b.files.path("nested.docx"),
            ZipBuilder()
                .addRepeated("word/document.xml", "<w:document><w:body>", "<w:p>", 60000,
                             "<w:t>x</w:t>" + closing + "</w:body></w:document>")
                .finish());
  const std::string body = R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  writeFile(b.files.path("flat.docx"), ZipBuilder()
                                           .addRepeated("word/document.xml", body, "<w:p><w:r><w:t>word</w:t></w:r></w:p>",
                                                        6700000, "</w:body></w:document>")
                                           .finish());
  EXPECT_LT(readFile(b.files.path("flat.docx")).size(), 2u << 20);
  {
    const std::string slide = docs::fixtures::slideXML({std::string(200008, 'w')});
    ZipBuilder deck;
    for (int n = 2; n <= 1000; ++n) deck.add("ppt/slides/slide" + std::to_string(n) + ".xml", slide);
    writeFile(b.files.path("waiting.pptx"), deck.add("ppt/slides/slide1.xml", slide).finish());
  }

  struct Case {
    std::string file;
    std::vector<std::string> flags;
    int exitCode;
    std::string outStart, err;
    long maxMiB;
  } cases[] = {
      {"shared.xlsx", {}, 0, "--- Sheet 1 ---\nabcdefghabcdefgh", "vandu doc extract: xlsx, 200000 chars (truncated to 200000)\n", 200},
      {"shared.xlsx", {"--max-chars", "0"}, 1, "", "doc extract: extracted text exceeds 33554432 bytes\n", 200},
      {"nested.docx", {}, 1, "", "doc extract: document part word/document.xml nests elements deeper than 1000 levels\n", 200},
      {"flat.docx", {}, 0, "word\nword\nword\n", "vandu doc extract: docx, 200000 chars (truncated to 200000)\n", 300},
      {"waiting.pptx", {}, 0, "--- Slide 1 ---\nwww", "vandu doc extract: pptx, 200000 chars (truncated to 200000)\n", 100},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {b.files.path(c.file)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runMeasured(b, args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.file << " " << r.err;
    EXPECT_EQ(r.err, c.err) << c.file;
    EXPECT_THAT(r.out, StartsWith(c.outStart)) << c.file;
    if (c.exitCode == 0) {
      // The cut text, and a line end unless it ends in one.
      const std::size_t chars = base::runeCount(r.out);
      EXPECT_TRUE(chars == 200000u || chars == 200001u) << c.file << ": " << chars;
    }
    EXPECT_LT(r.kib, memoryBudget(c.maxMiB << 20) / 1024) << c.file << ": " << r.kib << " KiB";
  }
}

// A deck of `pages` pages, each a line of text over an image of `imageBytes` bytes that no text
// reader decodes (bytes of 0x80 and above: no keyword of the file can appear in them).
std::string imageDeck(int pages, std::size_t imageBytes) {
  docs::fixtures::PdfBuilder pdf;
  std::string kids;
  for (int p = 0; p < pages; ++p) kids += std::to_string(4 + 3 * p) + " 0 R ";
  pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::uint32_t seed = 12345;
  std::string image(imageBytes, '\0');
  for (int p = 0; p < pages; ++p) {
    const int n = 4 + 3 * p;
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents " + std::to_string(n + 1) +
            " 0 R /Resources << /Font << /F1 3 0 R >> /XObject << /Im1 " + std::to_string(n + 2) + " 0 R >> >> >>");
    const std::string content = "q 400 0 0 300 0 0 cm /Im1 Do Q BT /F1 12 Tf 20 20 Td (Slide " + std::to_string(p + 1) + ") Tj ET";
    pdf.addStream("", content);
    for (char& c : image) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(0x80 | (seed >> 24));
    }
    pdf.addStream("/Type /XObject /Subtype /Image /Width 40 /Height 30 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                  "/Filter /DCTDecode",
                  image);
  }
  return pdf.finish();
}

// A PDF file is read without any process holding the file in its memory: the stream scan lets
// the pages of the mapping go as it goes on, and the reader lets go what it read every few pages. The peak of the largest process for a deck of almost 25 MB of images stays within half
// the file's size of the peak for a deck of one such page, and the text is every page's, in order.
TEST(DocExtract, ALargeImageDeckIsReadWithoutHoldingTheFile) {
  DocBench b;
  constexpr int kPages = 3000;
  writeFile(b.files.path("one.pdf"), imageDeck(1, 7800));
  writeFile(b.files.path("deck.pdf"), imageDeck(kPages, 7800));
  const auto size = static_cast<long long>(readFile(b.files.path("deck.pdf")).size());
  ASSERT_GT(size, 24000000);
  ASSERT_LE(size, 26214400);
  const MeasuredRun one = runMeasured(b, {b.files.path("one.pdf")});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(one.out, "Slide 1\n");
  const MeasuredRun deck = runMeasured(b, {b.files.path("deck.pdf"), "--max-chars", "0"});
  ASSERT_EQ(deck.exitCode, 0) << deck.err;
  std::string want;
  for (int p = 1; p <= kPages; ++p) want += "Slide " + std::to_string(p) + (p < kPages ? "\n\n\f\n" : "\n");
  EXPECT_TRUE(deck.out == want) << deck.out.size() << " bytes, beginning " << deck.out.substr(0, 100);
  EXPECT_LT(deck.kib - one.kib, memoryBudget(size / 2) / 1024) << one.kib << " KiB for one page, " << deck.kib
                                                                 << " KiB for " << size << " bytes";
}

}  // namespace
}  // namespace vandu::commands
