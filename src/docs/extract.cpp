// Format detection and the finishing of an extraction (trim and cut); the formats themselves are
// in ooxml.cpp and pdf_text.cpp.
#include "docs/extract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "docs/extract_internal.hpp"

namespace vandu::docs {

namespace {

// substr clamps to the length of s, so an s shorter than p compares unequal and needs no check of
// its own.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// "text/html; charset=utf-8" becomes "text/html". Letter case is kept, so the comparisons in
// detectFormat are case-sensitive.
std::string normalizeMIME(std::string_view ct) {
  if (auto semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
  return std::string(base::trimSpace(ct));
}

std::string pathExtension(std::string_view path) {
  auto slash = path.rfind('/');
  // Dropping the folders first keeps a dot in a folder name from counting: "v1.2/readme" gives "",
  // while "a/b.tar.gz" gives ".gz".
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 0x7F can be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// The first rule that matches wins, so a declared PDF or office type overrides both the name and
// the bytes. A type not listed here, such as application/octet-stream, falls through to the
// extension.
std::string detectFormat(std::string_view data, std::string_view contentType, std::string_view filename) {
  const std::string mime = normalizeMIME(contentType);
  if (mime == "application/pdf") return "pdf";
  if (mime == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet") return "xlsx";
  if (mime == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") return "docx";
  if (mime == "application/vnd.openxmlformats-officedocument.presentationml.presentation") return "pptx";
  if (startsWith(contentType, "text/") || contentType == "application/json" || contentType == "application/xml") {
    return "text";
  }
  const std::string ext = pathExtension(filename);
  if (ext == ".pdf") return "pdf";
  if (ext == ".docx") return "docx";
  if (ext == ".pptx") return "pptx";
  if (ext == ".xlsx") return "xlsx";
  for (const char* t : {".txt", ".md", ".markdown", ".csv", ".log", ".json", ".xml", ".yml", ".yaml", ".htm", ".html"}) {
    if (ext == t) return "text";
  }
  if (data.size() >= 4 && startsWith(data, "%PDF")) return "pdf";
  // Docx, pptx and xlsx are all zip archives with the same leading bytes, so only the entry names
  // can tell them apart.
  if (startsWith(data, std::string_view("PK\x03\x04", 4))) return detail::sniffOOXML(data);
  return "";
}

std::pair<std::string, bool> cutToChars(std::string text, int maxChars) {
  if (maxChars <= 0) return {std::move(text), false};
  std::string out;
  std::size_t pos = 0;
  int n = 0;
  while (pos < text.size()) {
    // Tested only while bytes remain, so a text of exactly maxChars code points is not cut: "abc"
    // with limit 3 leaves the loop and comes back whole, with limit 2 it gives "ab" and true.
    if (n == maxChars) {
      // Cut here: the kept characters are written out again, so invalid bytes become U+FFFD.
      return {std::move(out), true};
    }
    base::Rune r = base::decodeRune(text, pos);
    base::appendRune(out, r.value);
    // Advances by the bytes consumed, not by those written: an invalid byte moves pos by one
    // though its U+FFFD takes three bytes in out.
    pos += r.size;
    ++n;
  }
  return {std::move(text), false};
}

namespace {

// Shared body of both Extract overloads. The file pointer is null when the caller has only bytes,
// and only the PDF branch uses it; otherwise data must be that file's view.
Result extractFrom(std::string_view data, const base::MappedFile* file, std::string_view contentType,
                   std::string_view filename, int maxChars) {
  const std::string format = detectFormat(data, contentType, filename);
  // The text is trimmed and cut while it is built: what the cut drops is never held.
  detail::CappedText text(maxChars);
  if (format.empty()) {
    throw Error(fmt::format("unsupported document format (content-type={}, file={})", base::quote(contentType),
                            base::quote(filename)));
  } else if (format == "text") {
    text.append(data);
  } else if (format == "pdf") {
    detail::extractPDF(data, text, detail::PdfLimits{}, nullptr, file);
  } else if (format == "xlsx") {
    detail::extractXlsx(data, text, maxChars);
  } else {
    // Only docx and pptx reach this branch, so the format is passed on to tell them apart.
    detail::extractOOXMLProse(data, format, text, maxChars);
  }
  Result r;
  std::tie(r.Text, r.Truncated) = text.finish();
  r.Format = format;
  return r;
}

}  // namespace

Result Extract(std::string_view data, std::string_view contentType, std::string_view filename, int maxChars) {
  return extractFrom(data, nullptr, contentType, filename, maxChars);
}

Result Extract(const base::MappedFile& file, std::string_view contentType, std::string_view filename, int maxChars) {
  return extractFrom(file.view(), &file, contentType, filename, maxChars);
}

}  // namespace vandu::docs
