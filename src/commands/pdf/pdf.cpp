// `vandu pdf` and `vandu deck`: a real PDF printed by a headless Chromium from an HTML page, a
// Markdown or text file (converted and laid out on A4), or a slide-deck page; with --send the PDF
// is delivered to the user's chat by the tool's own `send-file`.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "browser/browser.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "docs/extract.hpp"
#include "docs/page.hpp"
#include "output/print.hpp"
#include "output/spinner.hpp"

namespace vandu::commands {

namespace {

struct pdfOptions {
  std::string in;
  std::string out;
  bool send = false;
  std::string target = "auto";
  std::string caption;
  std::chrono::nanoseconds timeout{};
};

enum class pdfKind { Document, Deck };

void runPDF(RunContext& ctx, pdfKind kind, const pdfOptions& o);
void checkPrintableInput(const std::string& in, pdfKind kind);

void addPDFFlags(cli::Command& cmd, pdfOptions& o, pdfKind kind) {
  auto& f = cmd.flags();
  f.stringVar(&o.in, "in", "", "",
              kind == pdfKind::Document ? "Input file (.html/.htm or .md/.markdown/.txt)" : "Input slide-deck .html file");
  f.stringVar(&o.out, "out", "", "", "Output PDF path (default: input name with .pdf)");
  f.boolVar(&o.send, "send", "", false, "Deliver the rendered PDF to the user after rendering");
  f.stringVar(&o.target, "target", "", "auto", "Delivery target for --send: auto|vanduchat|telegram|both");
  f.stringVar(&o.caption, "caption", "", "", "Caption for --send delivery");
  f.durationVar(&o.timeout, "timeout", "", kind == pdfKind::Document ? std::chrono::seconds(60) : std::chrono::seconds(90),
                "Render timeout");
}

}  // namespace

cli::CommandPtr newPDFCmd() {
  auto o = std::make_shared<pdfOptions>();
  auto cmd = cli::Command::make({
      .use = "pdf",
      .short_ = "Render an HTML or Markdown document to a real PDF (Chromium)",
      .long_ = "Render a document to a genuine PDF with a headless Chromium.\n\n"
               "Inputs: .html/.htm pages are printed as they are. Markdown (.md, .markdown), text (.txt) and\n"
               "files without an extension are converted (GitHub-flavoured: tables, strikethrough, links,\n"
               "task lists) and laid out with the default A4 stylesheet. Chromium prints the page with full\n"
               "CSS, web fonts and inline SVG.\n\n"
               "The browser is downloaded on first use (as by `vandu browser ensure`) and always torn down\n"
               "after rendering. --send delivers the PDF the same way as `vandu send-file`.",
      .example = "  vandu pdf --in report.md\n"
                 "  vandu pdf --in page.html --out /tmp/page.pdf --send --caption \"Here is the report\"",
      .args = cli::NoArgs(),
      .run = [o](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runPDF(ctx, pdfKind::Document, *o);
      },
  });
  addPDFFlags(*cmd, *o, pdfKind::Document);
  return cmd;
}

cli::CommandPtr newDeckCmd() {
  auto o = std::make_shared<pdfOptions>();
  auto cmd = cli::Command::make({
      .use = "deck",
      .short_ = "Render a slide-deck HTML to a landscape slide PDF (Chromium)",
      .long_ = "Render a slide-deck HTML page to a PDF with one page per slide.\n\n"
               "The deck sets its own slide size with a CSS page rule, for example\n"
               "  @page { size: 1280px 720px; margin: 0 }\n"
               "for 16:9 slides; each slide becomes one PDF page. Following the default deck theme\n"
               "conventions (action titles, brand colours, inline-SVG charts) gives a polished result.\n"
               "The page is printed as it is, and the output is checked to be a real PDF.",
      .example = "  vandu deck --in /tmp/deck.html --out /tmp/deck.pdf --send",
      .args = cli::NoArgs(),
      .run = [o](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runPDF(ctx, pdfKind::Deck, *o);
      },
  });
  addPDFFlags(*cmd, *o, pdfKind::Deck);
  return cmd;
}

namespace {

// Writes the page to print into the render's own profile folder (0700, removed with the
// profile), so that no copy of the document lies in the shared temporary folder, not even after
// a killed run. Returns its address.
std::string writeRenderPage(const std::string& folder, const std::string& html) {
  const std::string path = folder + "/page.html";
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw Error("create temp html: open " + path + ": " + base::errnoText(errno));
  if (int err = base::writeAll(fd.get(), html)) throw Error("write temp html: write " + path + ": " + base::errnoText(err));
  if (::close(fd.release()) != 0) throw Error("write temp html: close " + path + ": " + base::errnoText(errno));
  return docs::fileURL(path);
}

// The PDF replaces the file at outPath whole (a temporary file beside it renamed over it), so a
// killed run or a full disk leaves the earlier file as it was.
void renderHTMLToPDF(const std::string& html, const std::string& outPath, std::chrono::nanoseconds timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  const std::string pdf =
      browser::RenderPDF(browser::Context::background(), "",
                         browser::PageSource([&html](const std::string& folder) { return writeRenderPage(folder, html); }),
                         ms)
          .Bytes;
  try {
    base::atomicWrite(outPath, pdf, 0644, {.keepExistingMode = true});
  } catch (const std::exception& e) {
    throw Error("write " + outPath + ": " + e.what(), std::current_exception());
  }
}

void sendRenderedFile(RunContext& ctx, const std::string& path, const std::string& target, const std::string& caption) {
  std::string self;
  try {
    self = base::selfExecutable();
  } catch (const std::exception& e) {
    throw Error(std::string("locate vandu binary for --send: ") + e.what(), std::current_exception());
  }
  std::vector<std::string> argv = {self, "send-file", path};
  if (!target.empty()) argv.insert(argv.end(), {"--target", target});
  if (!caption.empty()) argv.insert(argv.end(), {"--caption", caption});
  // The child writes to the same standard streams: what we printed goes out first.
  ctx.io.out().flush();
  ctx.io.err().flush();
  std::cout.flush();
  std::cerr.flush();
  base::RunOptions opts;
  opts.out = base::Stdio::Inherit;
  opts.err = base::Stdio::Inherit;
  base::RunResult r;
  try {
    r = base::run(argv, opts);
  } catch (const std::exception& e) {
    throw Error(std::string("deliver rendered PDF: ") + e.what(), std::current_exception());
  }
  if (!r.ok()) throw Error("deliver rendered PDF: " + r.statusText());
}

void runPDF(RunContext& ctx, pdfKind kind, const pdfOptions& o) {
  if (o.in.empty()) {
    throw Error(kind == pdfKind::Document ? "--in is required (an .html or .md file)"
                                          : "--in is required (a slide-deck .html file)");
  }
  checkPrintableInput(o.in, kind);
  std::string html;
  if (kind == pdfKind::Document) {
    html = docs::loadAsHTML(o.in);
  } else {
    try {
      html = base::readFile(o.in);
    } catch (const std::exception& e) {
      throw Error("read " + o.in + ": " + e.what(), std::current_exception());
    }
  }
  const std::string out = o.out.empty() ? docs::defaultOutPath(o.in) : o.out;
  {
    // Starting the browser and printing take seconds: a progress line on a terminal's standard
    // error meanwhile (nothing in pipes).
    output::Spinner progress(ctx.io, kind == pdfKind::Document ? "Rendering PDF" : "Rendering deck",
                             output::kProgressLine);
    renderHTMLToPDF(html, out, o.timeout);
  }
  output::Success(ctx.io, "Wrote " + out);
  if (o.send) sendRenderedFile(ctx, out, o.target, o.caption);
}

// What a file that is not text is, by its extension or its first bytes; "" for anything else.
std::string nonTextKind(const std::string& in) {
  static const std::set<std::string> office = {".doc", ".docx", ".docm", ".dot", ".dotx", ".odt", ".ott", ".rtf",
                                               ".xls", ".xlsx", ".xlsm", ".ods", ".ppt", ".pptx", ".pptm", ".odp",
                                               ".pages", ".numbers", ".key"};
  static const std::set<std::string> image = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".tif", ".tiff",
                                              ".svg", ".heic", ".heif", ".avif", ".ico"};
  const std::string ext = docs::pathExtension(in);
  if (office.count(ext)) return "an office document";
  if (image.count(ext)) return "an image";
  if (ext == ".pdf") return "already a PDF";

  // The first bytes: the signatures of zip-based office files, PDFs and common images, and
  // otherwise a NUL byte, which no text file holds (old office files and most binaries have them).
  std::ifstream file(in, std::ios::binary);
  if (!file) return "";  // the reader names the problem
  std::string head(8192, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));
  if (head.starts_with("PK\x03\x04")) return "a zip archive (an office document?)";
  if (head.starts_with("%PDF-")) return "already a PDF";
  if (head.starts_with("\x89PNG") || head.starts_with("\xff\xd8\xff") || head.starts_with("GIF8")) return "an image";
  if (head.find('\0') != std::string::npos) return "binary content";
  return "";
}

// Chromium would print the raw bytes of an office file, image or other binary input as a page of
// gibberish and the command would report success, so such input is refused before anything runs.
void checkPrintableInput(const std::string& in, pdfKind kind) {
  const std::string what = nonTextKind(in);
  if (what.empty()) return;
  throw Error(fmt::format("{} is {}, not text: {}", in, what,
                          kind == pdfKind::Document
                              ? "pdf takes HTML (.html, .htm), Markdown (.md, .markdown) or plain text (.txt, or a "
                                "text file without extension); convert the file to one of those first (vandu doc "
                                "extract reads office files and PDFs as text)"
                              : "deck takes a slide-deck HTML page (.html)"));
}

}  // namespace

}  // namespace vandu::commands
