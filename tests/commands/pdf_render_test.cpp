// `vandu pdf` and `vandu deck` with the real Debian Chromium: what the PDF shows (read back with
// pdftotext, pdfinfo and pdfimages), where it is written, the time-out that leaves no temporary
// page, and delivery through the tool's own send-file against the fake API.
#include <dirent.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* kPdfMarkdown =
    "# Quarterly notes\n\n"
    "| Region | Revenue |\n|---|---|\n| Alpha | Beta |\n\n"
    "~~withdrawn~~ plan\n\n"
    "<div>hiddenblock</div>\n\n"
    "![chart](chart.png)\n";

bool haveChromium() { return ::access("/usr/bin/chromium", X_OK) == 0; }

std::string pdfText(const std::string& pdf) {
  auto r = runProgram("pdftotext", {"-layout", pdf, "-"});
  EXPECT_EQ(r.exitCode, 0) << r;
  return r.out;
}

// Names in `dir` that start with `prefix`.
std::vector<std::string> namesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

void writeChartPNG(const std::string& path) {
  std::vector<unsigned char> px(64 * 48 * 3, 200);
  ASSERT_NE(stbi_write_png(path.c_str(), 64, 48, 3, px.data(), 64 * 3), 0);
}

// The --timeout of a run that must render: the command's own default (60 s for `pdf`, 90 s for
// `deck`), scaled as the bench's limits are.
std::string pdfLimit() { return scaledTimeoutArg(std::chrono::seconds(60), "s"); }
std::string deckLimit() { return scaledTimeoutArg(std::chrono::seconds(90), "s"); }

struct PdfBench {
  CliRunner cli;
  TempDir work{"pdfwork"};
  TempDir tmp{"pdftmp"};
  PdfBench() {
    cli.options().env["TMPDIR"] = tmp.path();
    cli.options().env["NO_COLOR"] = "1";
    cli.options().timeout = std::chrono::seconds(120);
  }
};

TEST(PdfCommand, MarkdownWithoutExtensionBecomesAStyledPDF) {
  if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  PdfBench b;
  // A folder with a dot, a file name without extension and with an ampersand, an image beside it.
  const std::string in = b.work.path("v1.2/Q&A notes");
  writeFile(in, kPdfMarkdown);
  writeChartPNG(b.work.path("v1.2/chart.png"));
  auto r = b.cli.run({"pdf", "--in", in, "--timeout", pdfLimit()});
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string out = b.work.path("v1.2/Q&A notes.pdf");
  EXPECT_EQ(r.out, "✓ Wrote " + out + "\n");
  ASSERT_TRUE(fileExists(out));
  EXPECT_EQ(readFile(out).substr(0, 4), "%PDF");
  EXPECT_EQ(fileMode(out), 0644u);

  const std::string text = pdfText(out);
  EXPECT_THAT(text, HasSubstr("Quarterly notes"));
  EXPECT_THAT(text, ::testing::ContainsRegex("Alpha +Beta"));  // table cells side by side
  EXPECT_THAT(text, Not(HasSubstr("|")));
  EXPECT_THAT(text, Not(HasSubstr("hiddenblock")));
  EXPECT_THAT(text, Not(HasSubstr("<div>")));
  auto info = runProgram("pdfinfo", {out});
  EXPECT_THAT(info.out, ::testing::ContainsRegex("Title: +Q&A notes\n"));
  EXPECT_THAT(info.out, HasSubstr("(A4)"));
  // The image beside the Markdown file is in the PDF.
  auto images = runProgram("pdfimages", {"-list", out});
  EXPECT_THAT(images.out, ::testing::ContainsRegex("\n +1 +[0-9]+ image +64 +48 "));
  EXPECT_TRUE(namesWithPrefix(b.tmp.path(), "vandu-pdf-").empty());
}

TEST(PdfCommand, UnknownExtensionsDecksAndTimeouts) {
  if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  PdfBench b;
  // Neither "<html" nor "<!DOCTYPE": converted without the extensions, so the table stays text.
  const std::string weird = b.work.path("table.weird");
  writeFile(weird, kPdfMarkdown);
  auto r = b.cli.run({"pdf", "--in", weird, "--out", b.work.path("weird.pdf"), "--timeout", pdfLimit()});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(pdfText(b.work.path("weird.pdf")), HasSubstr("| Alpha | Beta |"));

  // deck prints its input as HTML, whatever it is: Markdown source stays unconverted.
  const std::string deck = b.work.path("d.md");
  writeFile(deck, "# Slide title\n\n| Alpha | Beta |\n");
  r = b.cli.run({"deck", "--in", deck, "--timeout", deckLimit()});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Wrote " + b.work.path("d.pdf") + "\n");
  const std::string deckText = pdfText(b.work.path("d.pdf"));
  EXPECT_THAT(deckText, HasSubstr("# Slide title"));
  EXPECT_THAT(deckText, HasSubstr("| Alpha | Beta |"));

  // A render past its time-out fails with the browser's error and leaves no temporary page.
  r = b.cli.run({"pdf", "--in", b.work.path("v.md"), "--timeout", "1ms"}, [&](RunOptions&) {});
  EXPECT_EQ(r.exitCode, 1);  // the input is missing: read error first
  EXPECT_THAT(r.err, StartsWith("read " + b.work.path("v.md") + ": open "));
  writeFile(b.work.path("v.md"), "# v\n");
  r = b.cli.run({"pdf", "--in", b.work.path("v.md"), "--timeout", "1ms"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "render timed out after 1ms\n");
  EXPECT_FALSE(fileExists(b.work.path("v.pdf")));
  EXPECT_TRUE(namesWithPrefix(b.tmp.path(), "vandu-pdf-").empty());

  // Arguments and a missing --in are refused before any work.
  r = b.cli.run({"pdf"});
  EXPECT_EQ(r.err, "--in is required (an .html or .md file)\n");
  r = b.cli.run({"deck"});
  EXPECT_EQ(r.err, "--in is required (a slide-deck .html file)\n");
  r = b.cli.run({"pdf", "extra", "--in", deck});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(fileExists(b.work.path("extra.pdf")));
}

// Input that is not text (by its extension or its bytes) is refused before any browser starts,
// naming the formats taken, and no PDF is written.
TEST(PdfCommand, InputThatIsNotTextIsRefused) {
  PdfBench b;
  const char zipBytes[] = "PK\x03\x04\x14\x00\x06\x00\x08\x00\x00\x00!\x00[Content_Types].xml";
  const std::string zip(zipBytes, sizeof zipBytes - 1);
  const std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16);
  const std::string takes =
      "pdf takes HTML (.html, .htm), Markdown (.md, .markdown) or plain text (.txt, or a text file without "
      "extension); convert the file to one of those first (vandu doc extract reads office files and PDFs as text)";
  struct Case {
    std::string command, name, bytes, what;
  };
  const std::vector<Case> cases = {
      {"pdf", "offer.docx", zip, "an office document"},
      {"pdf", "Budget.XLSX", zip, "an office document"},
      {"pdf", "photo.PNG", "any bytes", "an image"},
      {"pdf", "scan.pdf", "%PDF-1.7\n", "already a PDF"},
      {"pdf", "offer", zip, "a zip archive (an office document?)"},
      {"pdf", "picture", png, "an image"},
      {"pdf", "notes.md", std::string("line one\n\0line two\n", 19), "binary content"},
      {"pdf", "page.html", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", "already a PDF"},
      {"deck", "slides.pptx", zip, "an office document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.name);
    const std::string in = b.work.path(c.name);
    writeFile(in, c.bytes);
    const std::string out = b.work.path("out.pdf");
    auto r = b.cli.run({c.command, "--in", in, "--out", out});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, in + " is " + c.what + ", not text: " +
                         (c.command == "pdf" ? takes : "deck takes a slide-deck HTML page (.html)") + "\n");
    EXPECT_FALSE(fileExists(out));
  }
  EXPECT_TRUE(namesWithPrefix(b.tmp.path(), "vandu-pdf-").empty());
}

TEST(PdfCommand, SendDeliversThroughSendFile) {
  VANDU_REQUIRE_SANDBOX();
  if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  CliRunner cli{api};
  cli.options().inSandbox = &box;
  cli.options().env["NO_COLOR"] = "1";
  cli.options().env["VANDU_TELEGRAM_CHAT_ID"] = "";
  cli.options().env["VANDU_SESSION_KEY"] = "";
  cli.options().timeout = std::chrono::seconds(120);
  cli.home().write(".vandu/domain", "box.example.test\n");
  api.on("POST", "/api/v1/my/chat_webhook", 200, nlohmann::json{{"status", "queued"}});
  api.on("POST", "/api/v1/my/file_upload", 200, nlohmann::json{{"url", "https://files.example/page.pdf"}, {"signed_id", "s"}});
  TempDir work{"pdfsend"};
  const std::string page = work.path("page.html");
  writeFile(page, "<!DOCTYPE html><html><body><h1>Delivered page</h1></body></html>");

  // An empty --target lets send-file choose; an empty caption is not passed.
  auto r = cli.run({"pdf", "--in", page, "--send", "--target", "", "--timeout", pdfLimit()});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Wrote " + work.path("page.pdf") + "\n✓ File sent to vanduchat\n");
  auto up = api.last("POST", "/api/v1/my/file_upload");
  ASSERT_NE(up.part("file"), nullptr);
  EXPECT_EQ(up.part("file")->content.substr(0, 4), "%PDF");
  EXPECT_EQ(nlohmann::json::parse(api.last("POST", "/api/v1/my/chat_webhook").body)["content"],
            "[page.pdf](https://files.example/page.pdf)");

  // A failed upload: the PDF is written and announced, and the command still fails.
  api.on("POST", "/api/v1/my/file_upload", 500, nlohmann::json{{"error", "storage down"}});
  r = cli.run(
      {"pdf", "--in", page, "--out", work.path("again.pdf"), "--send", "--caption", "Here", "--timeout", pdfLimit()});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "✓ Wrote " + work.path("again.pdf") + "\n");
  EXPECT_TRUE(fileExists(work.path("again.pdf")));
  EXPECT_THAT(r.err, HasSubstr("deliver rendered PDF: exit status "));
}

}  // namespace
}  // namespace vandu::commands
