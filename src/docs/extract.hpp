// Plain text out of the bytes of an office document (docx, pptx, xlsx), a PDF or a text file, so
// that the agent never reads a binary format raw. Everything happens in memory: no files, no
// network, no state between calls (calls may run in parallel).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vandu::base {
class MappedFile;
}

namespace vandu::docs {

// The outcome of one extraction.
struct Result {
  std::string Text;        // trimmed, possibly cut to the character limit
  bool Truncated = false;  // Text was cut
  std::string Format;      // "pdf", "docx", "pptx", "xlsx" or "text"
};

// Detects the format (content type, then the file name's extension, then the leading bytes),
// extracts the text, trims white space from both ends and cuts it to `maxChars` code points (0 or
// less: no limit; an invalid byte counts as one and comes out as U+FFFD in a cut text). The text
// is cut while it is built, so what the cut drops is never held; without a limit (or with one of
// more than about eight million) a text of more than 33554432 bytes is refused. Throws
// vandu::Error ("unsupported document format (content-type=\"…\", file=\"…\")", "not a valid docx
// (zip) file: …", "docx missing word/document.xml", "not a valid pdf: …", "document part %s exceeds
// 268435456 bytes uncompressed", "extracted text exceeds 33554432 bytes", "document part %s nests
// elements deeper than 1000 levels" and the other bounds of the XML reader (docs/ooxml.cpp), "pdf
// stream at byte %d exceeds 268435456 bytes uncompressed", "pdf text extraction exceeds 20
// seconds of processing time" and the memory bound of the PDF reader (docs/pdf_text.cpp), or the
// archive's or XML parser's own error).
Result Extract(std::string_view data, std::string_view contentType, std::string_view filename, int maxChars);
// Extract of a file's bytes (its view). A large PDF's reading then holds few of the file's pages
// in memory at a time: the stream scan lets the pages it has read go as it goes on, and the
// reader lets go what it read every few pages.
Result Extract(const base::MappedFile& file, std::string_view contentType, std::string_view filename, int maxChars);

// The most an archive part may inflate to, and all parts read by one extraction together: a
// compressed document that claims or expands beyond it is refused while it is being inflated.
inline constexpr std::int64_t kMaxPartBytes = 268435456;

// The format name for the data, or "" when no rule decides.
std::string detectFormat(std::string_view data, std::string_view contentType, std::string_view filename);

// The content type without parameters (from the first ";") and without surrounding blanks.
std::string normalizeMIME(std::string_view ct);

// The lower-cased extension of a slash-separated path: from the last "." after the last "/"
// (".pdf"), or "" when there is none.
std::string pathExtension(std::string_view path);

// The first `maxChars` code points of `text` (invalid bytes count one each and become U+FFFD),
// and whether it was cut; maxChars <= 0 keeps everything.
std::pair<std::string, bool> cutToChars(std::string text, int maxChars);

}  // namespace vandu::docs
