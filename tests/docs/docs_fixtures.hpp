// Small office documents built in memory for the extraction tests: a zip writer over libarchive,
// the XML skeletons of docx, pptx and xlsx parts, and a PDF writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vandu::docs::fixtures {

// A zip archive (Deflate) held in a string. Entries are added in order; a "zeros" entry streams
// that many zero bytes (a zip bomb of a few hundred kilobytes).
class ZipBuilder {
 public:
  ZipBuilder() : a_(archive_write_new(), archive_write_free) {
    archive_write_set_format_zip(a_.get());
    archive_write_zip_set_compression_deflate(a_.get());
    // The fastest level: bombs of hundreds of megabytes of zeros are made in a moment.
    archive_write_set_format_option(a_.get(), "zip", "compression-level", "1");
    archive_write_set_bytes_in_last_block(a_.get(), 1);
    if (archive_write_open2(a_.get(), &out_, nullptr, &ZipBuilder::write, nullptr, nullptr) != ARCHIVE_OK) {
      throw std::runtime_error("zip open failed");
    }
  }

  ZipBuilder& add(const std::string& name, const std::string& content) {
    header(name, static_cast<std::int64_t>(content.size()));
    if (!content.empty()) archive_write_data(a_.get(), content.data(), content.size());
    return *this;
  }

  ZipBuilder& addZeros(const std::string& name, std::int64_t size) {
    header(name, size);
    const std::string chunk(1 << 20, '\0');
    for (std::int64_t left = size; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size()));
      archive_write_data(a_.get(), chunk.data(), n);
      left -= static_cast<std::int64_t>(n);
    }
    return *this;
  }

  // An entry of `head`, then `unit` `count` times, then `tail`, streamed (a part of hundreds of
  // megabytes that compresses to a few hundred kilobytes).
  ZipBuilder& addRepeated(const std::string& name, const std::string& head, const std::string& unit, std::int64_t count,
                          const std::string& tail) {
    header(name, static_cast<std::int64_t>(head.size() + tail.size()) + count * static_cast<std::int64_t>(unit.size()));
    archive_write_data(a_.get(), head.data(), head.size());
    std::string chunk;
    const std::int64_t perChunk = std::max<std::int64_t>(1, (1 << 20) / std::max<std::size_t>(1, unit.size()));
    for (std::int64_t i = 0; i < perChunk; ++i) chunk += unit;
    for (std::int64_t left = count; left > 0;) {
      const std::int64_t n = std::min(left, perChunk);
      archive_write_data(a_.get(), chunk.data(), static_cast<std::size_t>(n) * unit.size());
      left -= n;
    }
    archive_write_data(a_.get(), tail.data(), tail.size());
    return *this;
  }

  std::string finish() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) throw std::runtime_error("zip close failed");
    return std::move(out_);
  }

 private:
  void header(const std::string& name, std::int64_t size) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), size);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) throw std::runtime_error("zip header failed");
  }
  static la_ssize_t write(archive*, void* self, const void* buf, size_t n) {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }

  std::string out_;
  std::unique_ptr<archive, int (*)(archive*)> a_;
};

// word/document.xml around the given body XML (w: namespace).
inline std::string docxBody(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

// One slide whose paragraphs hold the given texts (a:t runs).
inline std::string slideXML(const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) body += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  return R"(<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
         R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody>)" +
         body + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// A worksheet around the given sheetData rows.
inline std::string sheetXML(const std::string& rows) {
  return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" + rows +
         "</sheetData></worksheet>";
}

// A PDF written object by object, numbered from 1 in the order they are added (object 1 is the
// catalog the trailer names), with a correct cross-reference table.
class PdfBuilder {
 public:
  // Adds an object (its body between "obj" and "endobj"); returns its number.
  std::size_t add(const std::string& body) {
    offsets_.push_back(out_.size());
    out_ += std::to_string(offsets_.size()) + " 0 obj\n" + body + "\nendobj\n";
    return offsets_.size();
  }
  // A stream object of `data` with the dictionary entries `entries` and its /Length.
  std::size_t addStream(const std::string& entries, const std::string& data) {
    return add("<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
  }
  std::string finish() const {
    std::string out = out_;
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets_) {
      char line[32];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
      out += line;
    }
    return out + "trailer\n<< /Size " + std::to_string(offsets_.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
  }

 private:
  std::string out_ = "%PDF-1.4\n";
  std::vector<std::size_t> offsets_;
};

}  // namespace vandu::docs::fixtures
