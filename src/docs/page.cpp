// Pages for `pdf`: input choice by extension, Markdown through cmark-gfm in its safe mode, and the
// fixed A4 page design.
#include "docs/page.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "docs/extract.hpp"

namespace vandu::docs {

namespace {

// Body margin is 0 because the @page margins already set the white space around the text. The "pre
// code" rule undoes the inline code background and padding, so that a code block isn't boxed
// twice.
const char* kStylesheet = R"(@page { size: A4; margin: 22mm 20mm; }
:root { --ink: #23201c; --muted: #5f574c; --cyan: #2e7d9e; --amber: #b9824a; --line: #e4dccd; }
* { box-sizing: border-box; }
body { font-family: "Iowan Old Style", Palatino, Georgia, serif; color: var(--ink); font-size: 12pt; line-height: 1.55; margin: 0; }
h1, h2, h3 { font-family: "Helvetica Neue", Arial, sans-serif; line-height: 1.2; color: var(--ink); }
h1 { font-size: 26pt; margin: 0 0 .3em; border-bottom: 3px solid var(--cyan); padding-bottom: .2em; }
h2 { font-size: 17pt; margin: 1.4em 0 .4em; color: var(--cyan); }
h3 { font-size: 13pt; margin: 1.1em 0 .3em; color: var(--amber); }
p { margin: 0 0 .8em; }
a { color: var(--cyan); }
code { font-family: "SF Mono", ui-monospace, Menlo, monospace; font-size: 10.5pt; background: #f5f0e6; padding: .1em .35em; border-radius: 4px; }
pre { background: #f5f0e6; padding: 14px 16px; border-radius: 8px; overflow: auto; border: 1px solid var(--line); }
pre code { background: none; padding: 0; }
blockquote { margin: 1em 0; padding: .3em 1em; border-left: 4px solid var(--amber); color: var(--muted); }
table { border-collapse: collapse; width: 100%; margin: 1em 0; font-size: 11pt; }
th, td { border: 1px solid var(--line); padding: 8px 10px; text-align: left; }
th { background: #f5f0e6; color: var(--cyan); }
ul, ol { margin: 0 0 .8em 1.2em; }
img { max-width: 100%; }
hr { border: none; border-top: 1px solid var(--line); margin: 1.5em 0; }
)";

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct CharFree {
  void operator()(char* s) const { std::free(s); }
};

// The file name without folder and without the extension found by pathExtension.
std::string titleOf(std::string_view in) {
  // Only the length of the extension is used, to cut that many characters off the end:
  // "a/Notes.md" gives "Notes.md", then 8 - 3 = 5 characters, "Notes". The subtraction is
  // unsigned, so the extension must never be longer than the base name.
  auto slash = in.rfind('/');
  std::string_view base = slash == std::string_view::npos ? in : in.substr(slash + 1);
  std::string ext = pathExtension(in);
  return std::string(base.substr(0, base.size() - ext.size()));
}

// The absolute folder of `in` as a file URL ending in "/".
std::string folderURL(const std::string& in) {
  std::string dir = base::dirName(in);
  if (dir.empty() || dir[0] != '/') {
    // With a null buffer getcwd allocates the result itself, hence the release through free. On
    // failure the URL is empty and wrapPage then leaves out the base element.
    std::unique_ptr<char, CharFree> cwd(::getcwd(nullptr, 0));
    if (!cwd) return "";
    dir = dir == "." ? std::string(cwd.get()) : std::string(cwd.get()) + "/" + dir;
  }
  // Without the final slash a browser would resolve relative links against the parent folder.
  if (dir.back() != '/') dir += '/';
  return fileURL(dir);
}

}  // namespace

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string defaultOutPath(std::string_view in) {
  auto slash = in.rfind('/');
  auto dot = in.rfind('.');
  // A dot counts only after the last slash: "a.b/notes" becomes "a.b/notes.pdf", while
  // "x/report.md" becomes "x/report.pdf".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) in = in.substr(0, dot);
  return std::string(in) + ".pdf";
}

std::string fileURL(std::string_view absPath) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII ones. Each
  // byte of a UTF-8 sequence is encoded by itself: "é" (C3 A9) becomes "%C3%A9", and a space
  // "%20".
  for (unsigned char c : absPath) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string markdownToHTML(std::string_view markdown, bool gfm) {
  static std::once_flag once;
  // The extension registry is global to the process, so it is filled once, even with concurrent
  // callers, and before the lookup by name below.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // CMARK_OPT_DEFAULT is the safe mode: raw HTML and dangerous link targets are left out.
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) throw Error("out of memory");
  if (gfm) {
    // Extensions must be attached before any text is fed, as they take part in the parsing itself.
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
      cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
      if (!ext || !cmark_parser_attach_syntax_extension(parser.get(), ext)) {
        throw Error(fmt::format("extension {} unavailable", name));
      }
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) throw Error("out of memory");
  // The renderer needs the parser's extension list to write nodes such as tables, so the parser
  // has to stay alive until this call is done.
  std::unique_ptr<char, CharFree> html(
      cmark_render_html(doc.get(), CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser.get())));
  if (!html) throw Error("out of memory");
  return html.get();
}

// The body goes in as it stands and must already be HTML; title and base address are escaped here.
std::string wrapPage(std::string_view title, std::string_view body, std::string_view baseHref) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  if (!baseHref.empty()) out += fmt::format("<base href=\"{}\">\n", htmlEscape(baseHref));
  // The stylesheet is passed as an argument, not as part of the format string, where its braces
  // would be read as replacement fields.
  out += fmt::format("<title>{}</title>\n<style>\n{}</style>\n</head>\n<body>\n", htmlEscape(title), kStylesheet);
  out += body;
  out += "</body>\n</html>\n";
  return out;
}

std::string loadAsHTML(const std::string& in) {
  std::string data;
  try {
    data = base::readFile(in);
  } catch (const std::exception& e) {
    throw Error("read " + in + ": " + e.what(), std::current_exception());
  }
  const std::string ext = pathExtension(in);
  if (ext == ".html" || ext == ".htm") return data;
  bool gfm = ext == ".md" || ext == ".markdown" || ext == ".txt" || ext.empty();
  // Only files with other extensions are searched for HTML markers, anywhere in the text and in
  // exactly this case. A Markdown file that quotes "<html" in an example is therefore still
  // converted.
  if (!gfm && (data.find("<html") != std::string::npos || data.find("<!DOCTYPE") != std::string::npos)) return data;
  std::string body;
  try {
    body = markdownToHTML(data, gfm);
  } catch (const std::exception& e) {
    throw Error(std::string(gfm ? "convert markdown: " : "convert input: ") + e.what(), std::current_exception());
  }
  // The base address is the input's own folder, so relative images and links in the text still
  // resolve from the generated page.
  return wrapPage(titleOf(in), body, folderURL(in));
}

}  // namespace vandu::docs
