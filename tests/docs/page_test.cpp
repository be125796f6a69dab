// Pages for `pdf`: output paths, escaping, the input's treatment by extension, Markdown with and
// without the GitHub extensions, raw HTML left out, and the wrapped page's title and base.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "docs/page.hpp"
#include "support/temp_home.hpp"

namespace vandu::docs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PagePaths, DefaultOutPathAndEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"notes.md", "notes.pdf"},
      {"notes", "notes.pdf"},
      {"/srv/v1.2/notes", "/srv/v1.2/notes.pdf"},
      {"dir/Report.HTML", "dir/Report.pdf"},
      {"archive.tar.gz", "archive.tar.pdf"},
      {".hidden", ".pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultOutPath(c.in), c.want) << c.in;
  EXPECT_EQ(htmlEscape(R"(a & <b> "c" 'd')"), R"(a &amp; &lt;b&gt; "c" 'd')");
  EXPECT_EQ(fileURL("/tmp/my notes/ä#1"), "file:///tmp/my%20notes/%C3%A4%231");
}

TEST(PageMarkdown, ExtensionsAndRawHTML) {
  const std::string md = "| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~ www.example.com\n\n- [x] done\n\n"
                         "<div>hidden</div>\n\ntext <span>inline</span>\n";
  const std::string gfm = markdownToHTML(md, true);
  EXPECT_THAT(gfm, HasSubstr("<table>"));
  EXPECT_THAT(gfm, HasSubstr("<del>gone</del>"));
  EXPECT_THAT(gfm, HasSubstr("<a href=\"http://www.example.com\">"));
  EXPECT_THAT(gfm, HasSubstr("type=\"checkbox\""));
  // Raw HTML, as a block and inline, is replaced by a comment.
  EXPECT_THAT(gfm, Not(HasSubstr("hidden")));
  EXPECT_THAT(gfm, Not(HasSubstr("<span>")));
  EXPECT_THAT(gfm, HasSubstr("<!-- raw HTML omitted -->"));

  const std::string plain = markdownToHTML(md, false);
  EXPECT_THAT(plain, Not(HasSubstr("<table>")));
  EXPECT_THAT(plain, HasSubstr("| a | b |"));
  EXPECT_THAT(plain, Not(HasSubstr("<del>")));
  EXPECT_THAT(plain, Not(HasSubstr("hidden")));
}

TEST(PageLoad, TreatmentByExtension) {
  bench::TempDir dir("page");
  const std::string md = "# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
  const std::string page = "<!DOCTYPE html><html><body><p>as is</p></body></html>";
  struct Case {
    std::string name, content;
    bool wrapped, table;
  } cases[] = {
      {"notes", md, true, true},
      {"notes.MD", md, true, true},
      {"notes.txt", md, true, true},
      {"page.htm", md, false, false},  // HTML by name: printed byte for byte, even Markdown text
      {"page.weird", page, false, false},
      {"doc.weird", md, true, false},  // neither marker: converted without the extensions
  };
  for (const auto& c : cases) {
    const std::string path = dir.path(c.name);
    bench::writeFile(path, c.content);
    const std::string html = loadAsHTML(path);
    if (!c.wrapped) {
      EXPECT_EQ(html, c.content) << c.name;
      continue;
    }
    EXPECT_THAT(html, ::testing::StartsWith("<!DOCTYPE html>\n<html lang=\"en\">")) << c.name;
    EXPECT_THAT(html, HasSubstr("<meta charset=\"utf-8\">")) << c.name;
    EXPECT_THAT(html, HasSubstr("size: A4")) << c.name;
    EXPECT_EQ(html.find("<table>") != std::string::npos, c.table) << c.name;
    // Relative references resolve against the input's folder.
    EXPECT_THAT(html, HasSubstr("<base href=\"" + fileURL(dir.path() + "/") + "\">")) << c.name;
  }

  // The title is the file name without folder and extension, escaped.
  const std::string amp = dir.path("Q&A <draft>.md");
  bench::writeFile(amp, "x");
  EXPECT_THAT(loadAsHTML(amp), HasSubstr("<title>Q&amp;A &lt;draft&gt;</title>"));

  try {
    loadAsHTML(dir.path("missing.md"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "read " + dir.path("missing.md") + ": open " + dir.path("missing.md") + ": no such file or directory");
  }
}

}  // namespace
}  // namespace vandu::docs
