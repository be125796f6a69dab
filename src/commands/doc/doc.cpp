// `vandu doc extract`: the readable text of an office document, PDF or text file from a local path
// or an http(s) address. The text goes to standard output, a one-line summary to standard error;
// -o json prints one compact object instead.
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "docs/extract.hpp"
#include "output/json.hpp"

namespace vandu::commands {

namespace {

struct docExtractOptions {
  int maxChars = 200000;
  std::string contentType;
};

void runDocExtract(RunContext& ctx, const std::string& src, const docExtractOptions& o);

}  // namespace

cli::CommandPtr newDocExtractCmd() {
  auto o = std::make_shared<docExtractOptions>();
  auto cmd = cli::Command::make({
      .use = "extract <path-or-url>",
      .short_ = "Extract plain text from a document (docx/xlsx/pptx/pdf/text)",
      .long_ = "Extract the readable text of a document so it can be read without its raw bytes.\n\n"
               "Sources: a local path, or an http:// or https:// address (such as the link of a file\n"
               "attachment in the web chat; the server's content type helps the detection).\n"
               "Formats: Word (.docx), PowerPoint (.pptx), Excel (.xlsx), PDF and plain text (.txt, .md,\n"
               ".csv, .json, .html …). Documents of up to 25 MiB are read.\n\n"
               "Standard output carries only the extracted text; standard error gets a one-line summary.\n"
               "With -o json the output is one object with text, format, truncated and chars.",
      .example = "  vandu doc extract ~/inbox/report.docx\n"
                 "  vandu doc extract https://example.com/files/abc --max-chars 50000\n"
                 "  vandu doc extract ./upload --content-type application/pdf -o json",
      .args = cli::ExactArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runDocExtract(ctx, args[0], *o);
      },
  });
  auto& f = cmd->flags();
  f.intVar(&o->maxChars, "max-chars", "", 200000, "cap extracted text to this many characters (0 = no limit)");
  f.stringVar(&o->contentType, "content-type", "", "",
              "override the document content type (e.g. for extensionless paths)");
  return cmd;
}

cli::CommandPtr newDocCmd() {
  auto cmd = cli::Command::make({
      .use = "doc",
      .short_ = "Read documents (extract their text)",
      .long_ = "Read documents that users send. Office files (docx, xlsx, pptx) and PDFs are not plain text:\n"
               "reading their raw bytes wastes context and shows nothing useful. `vandu doc extract` turns\n"
               "them into plain text first.",
  });
  cmd->addCommand(newDocExtractCmd());
  return cmd;
}

namespace {

constexpr std::int64_t kMaxDocumentBytes = 26214400;

// Thrown by the download's sink once the body passes the limit.
struct documentTooLarge {};

// A document's bytes: a download held in memory, or a local file mapped (or read, when it cannot
// be mapped).
struct loadedDocument {
  std::string data;
  std::unique_ptr<base::MappedFile> file;
  std::string contentType;
  std::string name;
  std::string_view bytes() const { return file ? file->view() : std::string_view(data); }
};

// The last element of a slash-separated path, trailing slashes ignored.
std::string lastElement(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  if (s == "/") return "/";
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string tooLargeText() { return fmt::format("document exceeds {} bytes", kMaxDocumentBytes); }

loadedDocument loadDocument(const std::string& src, const std::string& ctOverride) {
  loadedDocument doc;
  doc.name = lastElement(src);
  if (src.rfind("http://", 0) == 0 || src.rfind("https://", 0) == 0) {
    base::HttpGetOptions opts;
    opts.timeout = std::chrono::seconds(30);
    opts.followRedirects = true;
    opts.sink = [&doc](std::string_view chunk) {
      const std::size_t room = static_cast<std::size_t>(kMaxDocumentBytes + 1) - doc.data.size();
      doc.data.append(chunk.substr(0, room));
      if (doc.data.size() > static_cast<std::size_t>(kMaxDocumentBytes)) throw documentTooLarge{};
    };
    base::HttpResponse resp;
    try {
      resp = base::httpGet(src, opts);
    } catch (const documentTooLarge&) {
      throw Error(tooLargeText());
    } catch (const std::exception& e) {
      throw Error("download " + src + ": " + e.what(), std::current_exception());
    }
    if (resp.status != 200) throw Error(fmt::format("download {}: HTTP {}", src, resp.status));
    doc.contentType = ctOverride.empty() ? resp.header("Content-Type") : ctOverride;
    return doc;
  }

  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) throw Error("open " + src + ": stat " + src + ": " + base::errnoText(errno));
  if (st.st_size > kMaxDocumentBytes) throw Error(tooLargeText());
  try {
    doc.file = std::make_unique<base::MappedFile>(src, static_cast<std::size_t>(kMaxDocumentBytes));
  } catch (const std::exception& e) {
    throw Error("read " + src + ": " + e.what(), std::current_exception());
  }
  // A file that grew after it was examined (or a stream without a size) is held to the same limit.
  if (doc.file->size() > static_cast<std::uint64_t>(kMaxDocumentBytes)) throw Error(tooLargeText());
  doc.contentType = ctOverride;
  return doc;
}

void runDocExtract(RunContext& ctx, const std::string& src, const docExtractOptions& o) {
  loadedDocument doc = loadDocument(src, o.contentType);
  // What was read of a file that shrank meanwhile is not the document, whatever came of it.
  auto refuseShrunkFile = [&] {
    if (doc.file && doc.file->changed()) throw Error("read " + src + ": the file shrank while it was read");
  };
  docs::Result res;
  try {
    res = doc.file ? docs::Extract(*doc.file, doc.contentType, doc.name, o.maxChars)
                   : docs::Extract(doc.data, doc.contentType, doc.name, o.maxChars);
  } catch (const std::exception& e) {
    refuseShrunkFile();
    throw Error(std::string("doc extract: ") + e.what(), std::current_exception());
  }
  refuseShrunkFile();
  std::string().swap(doc.data);
  doc.file.reset();
  const std::size_t chars = base::runeCount(res.Text);
  if (ctx.json) {
    nlohmann::json out = {{"chars", chars}, {"format", res.Format}, {"text", res.Text}, {"truncated", res.Truncated}};
    output::PrintJSONText(ctx.io, base::toJSONText(out, base::JsonStyle{.indent = false, .escapeHTML = false}) + "\n");
    return;
  }
  // On a terminal the document's control characters are neutralised; pipes get the bytes.
  // (Without a copy of the text for a pipe.)
  if (ctx.io.outIsTerminal()) {
    ctx.io.out() << base::sanitizeTerminal(res.Text);
  } else {
    ctx.io.out() << res.Text;
  }
  if (res.Text.empty() || res.Text.back() != '\n') ctx.io.out() << "\n";
  ctx.io.out().flush();
  std::string summary = fmt::format("vandu doc extract: {}, {} chars", res.Format, chars);
  if (res.Truncated) summary += fmt::format(" (truncated to {})", o.maxChars);
  ctx.io.err() << summary << "\n";
}

}  // namespace

}  // namespace vandu::commands
