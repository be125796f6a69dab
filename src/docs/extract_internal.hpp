// The steps of text extraction, one per format, shared between extract.cpp and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vandu::docs::detail {

// How many inflated bytes an extraction may still read from its archive (all parts together).
struct InflateBudget {
  std::int64_t left = 0;
};

// Visits the entries of a zip archive held in memory in the archive's own order. `visit` gets
// each entry's name and returns whether it wants the entry's data; when it does, `take` gets the
// inflated bytes. Inflation stops with "document part <name> exceeds 268435456 bytes
// uncompressed" when the entry, or all entries read so far together, pass the cap. A `visit` that
// returns false for every entry reads no data. Throws ArchiveOpenError when the bytes are not a
// zip archive, and the archive's own error text for a damaged entry.
struct ArchiveOpenError {
  std::string message;
};
void forEachZipEntry(std::string_view data, InflateBudget& budget,
                     const std::function<bool(const std::string& name)>& visit,
                     const std::function<void(const std::string& name, std::string&& bytes)>& take);

// The format that the first deciding entry of a zip archive gives ("docx", "xlsx", "pptx"), or
// "" when the archive does not open or has no such entry. Reads names only.
std::string sniffOOXML(std::string_view data);

// The prose of one WordprocessingML or PresentationML part: text runs, "\n" for breaks and
// paragraph ends, "\t" for tabs. Throws on malformed XML.
std::string readProse(std::string_view xml);

std::string extractPDF(std::string_view data);
std::string extractOOXMLProse(std::string_view data, const std::string& format);
std::string extractXlsx(std::string_view data);

}  // namespace vandu::docs::detail
