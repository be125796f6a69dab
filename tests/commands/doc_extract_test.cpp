// `vandu doc extract` with the real binary: local files at and over the size limit, downloads from
// a local server (404, redirect, oversize body, content types, a query after the extension), the
// text and JSON outputs, real documents made by python-docx and openpyxl, and a zip bomb refused
// with bounded memory.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

TEST(DocExtract, ZipBombIsRefusedWithBoundedMemory) {
  DocBench b;
  {
    std::string bomb = docs::fixtures::ZipBuilder().addZeros("word/document.xml", 300LL << 20).finish();
    writeFile(b.files.path("bomb.docx"), bomb);
  }
  // The child's peak memory, as the kernel counts it, through Python's resource module.
  const std::string script =
      "import resource, subprocess, sys\n"
      "p = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
      "print(p.returncode)\nprint(p.stderr, end='')\n"
      "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n";
  auto r = runProgram("python3", {"-c", script, VANDU_BIN, "doc", "extract", b.files.path("bomb.docx")},
                      RunOptions{.home = b.cli.home().path(), .timeout = std::chrono::minutes(3)});
  ASSERT_EQ(r.exitCode, 0) << r;
  const auto nl1 = r.out.find('\n');
  const auto nl2 = r.out.find('\n', nl1 + 1);
  EXPECT_EQ(r.out.substr(0, nl1), "1");
  EXPECT_EQ(r.out.substr(nl1 + 1, nl2 - nl1 - 1),
            "doc extract: document part word/document.xml exceeds 268435456 bytes uncompressed");
  const long kib = std::stol(r.out.substr(nl2 + 1));
  // The part is read up to the cap and no further.
  EXPECT_LT(kib, memoryBudget(400LL << 20) / 1024) << kib << " KiB";
}

}  // namespace
}  // namespace vandu::commands
