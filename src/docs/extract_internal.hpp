// The steps of text extraction, one per format, shared between extract.cpp and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "docs/extract.hpp"
#include "docs/text_cap.hpp"

struct archive;

namespace vandu::base {
class MappedFile;
}

namespace vandu::docs::detail {

// How many inflated bytes an extraction may still read from its archive (all parts together).
struct InflateBudget {
  std::int64_t left = 0;
};

// Thrown when the bytes are not a zip archive at all.
struct ArchiveOpenError {
  std::string message;
};

// The entries of a zip archive held in memory, in the archive's own order, each inflated on
// demand chunk by chunk. Inflation stops with "document part <name> exceeds 268435456 bytes
// uncompressed" when the entry, or all entries read so far together, pass the cap. The
// constructor, and next() at the first entry, throw ArchiveOpenError when the bytes are not a
// zip archive; a damaged entry later throws the archive's own error text.
class ZipReader {
 public:
  explicit ZipReader(std::string_view data);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Moves to the next entry; false after the last one.
  bool next();
  const std::string& name() const { return name_; }
  // The entry's position in the archive, from 0.
  std::size_t index() const { return index_; }
  // The next inflated chunk of the current entry; empty at its end.
  std::string_view read(InflateBudget& budget);

 private:
  archive* a_ = nullptr;
  std::string name_;
  std::size_t index_ = 0;
  bool started_ = false;
  std::int64_t partBytes_ = 0;
  std::vector<char> buf_;
};

// The format that the first deciding entry of a zip archive gives ("docx", "xlsx", "pptx"), or
// "" when the archive does not open or has no such entry. Reads names only.
std::string sniffOOXML(std::string_view data);

// The prose of one WordprocessingML or PresentationML part: text runs, "\n" for breaks and
// paragraph ends, "\t" for tabs. Throws on malformed XML.
std::string readProse(std::string_view xml);

// What reading one PDF may cost: the bytes all its streams decode to together (checked before
// the reader starts), and the processor time, wall-clock time and address space (beyond what
// this process holds) of the reader's own process.
struct PdfLimits {
  std::int64_t maxStreamBytes = kMaxPartBytes;
  std::chrono::seconds cpu{20};
  std::chrono::seconds wall{60};
  std::uint64_t memoryBytes = std::uint64_t{2} << 30;
};

// What one stream scan did: the bytes of the file read by the first filter of a stream (all
// streams together at most three times the file's size), and the bytes the filters gave.
struct StreamScan {
  std::int64_t inputBytes = 0;
  std::int64_t decodedBytes = 0;
};

// Decodes the streams of the PDF through the filters their dictionaries name (Flate, LZW,
// ASCIIHex, ASCII85, RunLength; the first other filter ends a chain), each from its first byte to
// its end as the reader finds it (its /Length when "endstream" follows there, else the next
// "endstream"; with a /Length given by reference, where its filter's data ends), and throws
// vandu::Error "pdf stream at byte <offset> exceeds <maxBytes> bytes uncompressed" once all of them
// together give more than `maxBytes` bytes. Images (a /Subtype of /Image), which the text reader
// never decodes, are left out. Work: first filters read at most twice the file's bytes, then
// only streams that begin past every byte read so far (streams that overlap are decoded until that
// allowance is spent); memory: one stage of one stream's chain at most `maxBytes`.
StreamScan checkPDFStreams(std::string_view data, std::int64_t maxBytes);
// The same scan of the first `size` bytes of the file `fd`, read through a few windows of about
// `windowBytes` each rather than held or mapped (a file that shrank reads as zeros past its end).
// 64 KiB: the heap serves that from memory it already holds, where a larger window would be a
// mapping of its own whose pages each fault in on the first read into it.
inline constexpr std::size_t kPdfScanWindowBytes = std::size_t{1} << 16;
StreamScan checkPDFStreams(int fd, std::size_t size, std::int64_t maxBytes, std::size_t windowBytes = kPdfScanWindowBytes);

// Each format's text, appended to `out` (which bounds it).
void extractPDF(std::string_view data, CappedText& out);
// What one reading of a PDF did (for tests and benchmarks): the stream scan, and the pieces of
// text the reader's process handed over.
struct PdfReadStats {
  StreamScan scan;
  std::size_t pieces = 0;
};
// extractPDF within `limits`: beyond them it throws "pdf stream at byte …", "pdf text
// extraction exceeds <cpu> seconds of processing time" or "pdf text extraction exceeds <bytes>
// bytes of memory" (also when the reader aborts for want of memory).
// When `data` is the view of a large `file` (4 MiB or more), the scan lets the pages of the file
// go as it goes on and before the reader starts, and the reader lets go what it read every few
// pages, so that neither process holds the file in its memory.
void extractPDF(std::string_view data, CappedText& out, const PdfLimits& limits, PdfReadStats* stats = nullptr,
                const base::MappedFile* file = nullptr);
void extractOOXMLProse(std::string_view data, const std::string& format, CappedText& out, int maxChars);
void extractXlsx(std::string_view data, CappedText& out, int maxChars);

}  // namespace vandu::docs::detail
