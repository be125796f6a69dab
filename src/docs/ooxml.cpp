// Office Open XML documents (docx, pptx, xlsx): the zip archive read from memory with libarchive,
// every part inflated under one size cap (a zip bomb is refused while it inflates, whatever sizes
// its headers declare), and the XML parts read with pugixml.
#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "docs/extract.hpp"
#include "docs/extract_internal.hpp"

namespace vandu::docs::detail {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// libarchive may have no text for an error; say so rather than pass a null pointer on.
std::string archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

std::string partTooLarge(const std::string& name) {
  return fmt::format("document part {} exceeds {} bytes uncompressed", name, kMaxPartBytes);
}

// The local name of an element ("w:t" -> "t").
std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The character data directly inside an element (nested elements skipped).
std::string directText(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Keeps blank character data, turns \r\n into \n and resolves entities, as a streaming XML reader
// reports character data.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

pugi::xml_document parseXML(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), kParseOptions, pugi::encoding_auto);
  if (!res) throw Error(fmt::format("XML syntax error at byte {}: {}", res.offset, res.description()));
  return doc;
}

// The first child element with this local name.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return {};
}

// The number in a part name like "ppt/slides/slide12.xml" for the given prefix, or none.
std::optional<long long> numberedPart(const std::string& name, std::string_view prefix) {
  if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (name.compare(name.size() - 4, 4, ".xml") != 0) return std::nullopt;
  std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - 4);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc()) n = 0;  // beyond 64 bits: sorted first, like an unreadable number
  return n;
}

struct NumberedPart {
  long long n;
  std::string bytes;
};

// Writes the non-empty pieces as "--- <label> %d ---\n<text>" with their 1-based position among
// all pieces, separated by a blank line.
std::string joinNumbered(const std::vector<std::string>& pieces, std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (base::trimSpace(pieces[i]).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += fmt::format("--- {} {} ---\n", label, i + 1);
    out += pieces[i];
  }
  return out;
}

}  // namespace

void forEachZipEntry(std::string_view data, InflateBudget& budget,
                     const std::function<bool(const std::string& name)>& visit,
                     const std::function<void(const std::string& name, std::string&& bytes)>& take) {
  ArchivePtr a(archive_read_new());
  if (!a) throw Error("archive: out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    throw ArchiveOpenError{archiveError(a.get())};
  }
  archive_entry* entry = nullptr;
  char buf[64 * 1024];
  for (bool first = true;; first = false) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return;
    // Bytes that only begin like a zip archive fail at their first entry: not an archive either.
    if (rc < ARCHIVE_WARN && first) throw ArchiveOpenError{archiveError(a.get())};
    if (rc < ARCHIVE_WARN) throw Error(archiveError(a.get()));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (!visit(name)) continue;
    std::string bytes;
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) throw Error(archiveError(a.get()));
      if (n == 0) break;
      if (static_cast<std::int64_t>(bytes.size()) + n > kMaxPartBytes || n > budget.left) {
        throw Error(partTooLarge(name));
      }
      budget.left -= n;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    take(name, std::move(bytes));
  }
}

std::string sniffOOXML(std::string_view data) {
  InflateBudget budget{0};
  std::string found;
  try {
    forEachZipEntry(
        data, budget,
        [&](const std::string& name) {
          if (!found.empty()) return false;
          if (name == "word/document.xml") {
            found = "docx";
          } else if (name.rfind("xl/", 0) == 0) {
            found = "xlsx";
          } else if (name.rfind("ppt/", 0) == 0) {
            found = "pptx";
          }
          return false;
        },
        [](const std::string&, std::string&&) {});
  } catch (const ArchiveOpenError&) {
    return "";
  } catch (const Error&) {
    // A damaged entry after the deciding one does not change the decision.
  }
  return found;
}

std::string readProse(std::string_view xml) {
  pugi::xml_document doc = parseXML(xml);
  std::string out;
  bool collecting = false;
  // Walks the tree in document order, acting on each element's start and end as a token
  // reader would see them.
  std::function<void(const pugi::xml_node&)> walk = [&](const pugi::xml_node& n) {
    for (auto c : n.children()) {
      switch (c.type()) {
        case pugi::node_element: {
          std::string_view name = localName(c.name());
          if (name == "t") collecting = true;
          if (name == "br" || name == "cr") out += '\n';
          if (name == "tab") out += '\t';
          walk(c);
          if (name == "t") collecting = false;
          if (name == "p") out += '\n';
          break;
        }
        case pugi::node_pcdata:
        case pugi::node_cdata:
          if (collecting) out += c.value();
          break;
        default:
          break;
      }
    }
  };
  walk(doc);
  return out;
}

std::string extractOOXMLProse(std::string_view data, const std::string& format) {
  InflateBudget budget{kMaxPartBytes};
  if (format == "docx") {
    std::optional<std::string> part;
    try {
      forEachZipEntry(
          data, budget, [&](const std::string& name) { return !part && name == "word/document.xml"; },
          [&](const std::string&, std::string&& bytes) { part = std::move(bytes); });
    } catch (const ArchiveOpenError& e) {
      throw Error(fmt::format("not a valid {} (zip) file: {}", format, e.message));
    }
    if (!part) throw Error("docx missing word/document.xml");
    return readProse(*part);
  }

  std::vector<NumberedPart> slides;
  try {
    forEachZipEntry(
        data, budget, [&](const std::string& name) { return numberedPart(name, "ppt/slides/slide").has_value(); },
        [&](const std::string& name, std::string&& bytes) {
          slides.push_back({*numberedPart(name, "ppt/slides/slide"), std::move(bytes)});
        });
  } catch (const ArchiveOpenError& e) {
    throw Error(fmt::format("not a valid {} (zip) file: {}", format, e.message));
  }
  std::stable_sort(slides.begin(), slides.end(), [](const auto& a, const auto& b) { return a.n < b.n; });
  std::vector<std::string> texts;
  for (auto& s : slides) {
    texts.push_back(readProse(s.bytes));
    std::string().swap(s.bytes);
  }
  return joinNumbered(texts, "Slide");
}

std::string extractXlsx(std::string_view data) {
  InflateBudget budget{kMaxPartBytes};
  std::optional<std::string> sstPart;
  std::vector<NumberedPart> sheets;
  try {
    forEachZipEntry(
        data, budget,
        [&](const std::string& name) {
          if (name == "xl/sharedStrings.xml") return !sstPart.has_value();
          return numberedPart(name, "xl/worksheets/sheet").has_value();
        },
        [&](const std::string& name, std::string&& bytes) {
          if (name == "xl/sharedStrings.xml") {
            sstPart = std::move(bytes);
          } else {
            sheets.push_back({*numberedPart(name, "xl/worksheets/sheet"), std::move(bytes)});
          }
        });
  } catch (const ArchiveOpenError& e) {
    throw Error("not a valid xlsx (zip) file: " + e.message);
  }

  // The shared-string table: each si's own t, else the t of its rich-text runs joined.
  std::vector<std::string> shared;
  if (sstPart) {
    pugi::xml_document doc = parseXML(*sstPart);
    std::string().swap(*sstPart);
    for (auto si : child(doc, "sst").children()) {
      if (si.type() != pugi::node_element || localName(si.name()) != "si") continue;
      std::string t, r;
      for (auto c : si.children()) {
        if (c.type() != pugi::node_element) continue;
        if (localName(c.name()) == "t") t += directText(c);
        if (localName(c.name()) == "r") {
          for (auto rt : c.children()) {
            if (rt.type() == pugi::node_element && localName(rt.name()) == "t") r += directText(rt);
          }
        }
      }
      shared.push_back(t.empty() ? r : t);
    }
  }

  std::stable_sort(sheets.begin(), sheets.end(), [](const auto& a, const auto& b) { return a.n < b.n; });
  std::vector<std::string> texts;
  for (auto& sheet : sheets) {
    pugi::xml_document doc = parseXML(sheet.bytes);
    std::string().swap(sheet.bytes);
    std::string text;
    for (auto row : child(child(doc, "worksheet"), "sheetData").children()) {
      if (row.type() != pugi::node_element || localName(row.name()) != "row") continue;
      std::string line;
      bool first = true;
      for (auto c : row.children()) {
        if (c.type() != pugi::node_element || localName(c.name()) != "c") continue;
        const std::string type = c.attribute("t").value();
        std::string value;
        if (type == "s") {
          std::string v = directText(child(c, "v"));
          std::string_view idx = base::trimSpace(v);
          if (!idx.empty() && idx.front() == '+') idx.remove_prefix(1);
          long long i = -1;
          auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), i);
          if (!idx.empty() && ec == std::errc() && p == idx.data() + idx.size() && i >= 0 &&
              static_cast<unsigned long long>(i) < shared.size()) {
            value = shared[static_cast<std::size_t>(i)];
          }
        } else if (type == "inlineStr") {
          for (auto t : child(c, "is").children()) {
            if (t.type() == pugi::node_element && localName(t.name()) == "t") value += directText(t);
          }
        } else {
          value = directText(child(c, "v"));
        }
        if (!first) line += '\t';
        line += value;
        first = false;
      }
      while (!line.empty() && line.back() == '\t') line.pop_back();
      if (line.empty()) continue;
      text += line;
      text += '\n';
    }
    texts.push_back(std::move(text));
  }
  return joinNumbered(texts, "Sheet");
}

}  // namespace vandu::docs::detail
