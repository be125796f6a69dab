// Office Open XML documents (docx, pptx, xlsx): the zip archive read from memory with libarchive,
// every part inflated under one size cap (a zip bomb is refused while it inflates, whatever sizes
// its headers declare), and each XML part read with expat as a stream of tokens while it
// inflates. Nothing holds a whole part or a tree of it: memory follows the text written out
// (docs/text_cap.hpp), plus the shared strings of a workbook, which cells look up by number.
//
// expat rather than a tree parser: it is a push parser fed with the inflated chunks as they come,
// and Debian ships it as a small static archive of its own (the release executable links every
// library in; libxml2's static archive would bring ICU's data with it). Its own memory is bounded
// here too: nesting depth, the length of one markup token, and the number of distinct names
// (which it keeps in tables for the whole part) have limits far above any office document, and a
// document type declaration, which office documents never carry, is refused.
#include <archive.h>
#include <archive_entry.h>
#include <expat.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <unordered_set>

#include "base/error.hpp"
#include "base/text.hpp"
#include "docs/extract.hpp"
#include "docs/extract_internal.hpp"

namespace vandu::docs::detail {

namespace {

constexpr int kMaxDepth = 1000;
constexpr std::uint64_t kMaxTokenBytes = 16 << 20;
constexpr std::size_t kMaxNames = 10000;
constexpr std::size_t kMaxNameBytes = 1 << 20;

// libarchive may have no text for an error; say so rather than pass a null pointer on.
std::string archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

std::string partTooLarge(const std::string& name) {
  return fmt::format("document part {} exceeds {} bytes uncompressed", name, kMaxPartBytes);
}

// The local name of an element ("w:t" -> "t").
std::string_view localName(std::string_view n) {
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// What a part's reader does with the tokens of the stream.
struct XmlEvents {
  virtual ~XmlEvents() = default;
  // `depth` is the element's own depth (the root element is 1); `atts` are name/value pairs
  // ending in a null pointer.
  virtual void start(std::string_view local, int depth, const char** atts) = 0;
  virtual void end(std::string_view local, int depth) = 0;
  // Character data (entities resolved, line ends normalised) directly inside the element at
  // `depth`.
  virtual void text(std::string_view s, int depth) = 0;
};

// One part parsed by expat, chunk by chunk.
class XmlStream {
 public:
  XmlStream(const std::string& part, XmlEvents& events) : part_(part), events_(events), p_(XML_ParserCreate(nullptr)) {
    if (!p_) throw Error("XML parser: out of memory");
    XML_SetUserData(p_, this);
    XML_SetElementHandler(p_, &XmlStream::onStart, &XmlStream::onEnd);
    XML_SetCharacterDataHandler(p_, &XmlStream::onText);
    XML_SetStartDoctypeDeclHandler(p_, &XmlStream::onDoctype);
    // Comments, processing instructions and the like only move the position on.
    XML_SetDefaultHandlerExpand(p_, &XmlStream::onOther);
  }
  ~XmlStream() { XML_ParserFree(p_); }
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses the next chunk (the last one with `last`); false once the part has failed, error()
  // then tells why.
  bool feed(std::string_view chunk, bool last) {
    if (error_) return false;
    if (XML_Parse(p_, chunk.data(), static_cast<int>(chunk.size()), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (!error_) {
        error_ = fmt::format("XML syntax error at byte {}: {}", XML_GetCurrentByteIndex(p_),
                             XML_ErrorString(XML_GetErrorCode(p_)));
      }
      return false;
    }
    fed_ += chunk.size();
    // A token that never ends (a start tag, comment or attribute value of the whole part) would
    // be buffered whole by the parser.
    if (fed_ - consumed_ > kMaxTokenBytes) {
      error_ = fmt::format("document part {} holds a markup token longer than {} bytes", part_, kMaxTokenBytes);
      return false;
    }
    return true;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  static XmlStream& self(void* u) { return *static_cast<XmlStream*>(u); }

  void moved() {
    const XML_Index at = XML_GetCurrentByteIndex(p_);
    if (at >= 0) consumed_ = std::max<std::uint64_t>(consumed_, static_cast<std::uint64_t>(at) + XML_GetCurrentByteCount(p_));
  }

  void fail(std::string why) {
    if (!error_) error_ = std::move(why);
    XML_StopParser(p_, XML_FALSE);
  }

  // Each name kept in the parser's tables counts once.
  bool newName(const char* name) {
    if (names_.size() >= kMaxNames) return names_.count(name) != 0;
    auto [it, added] = names_.insert(name);
    if (added) nameBytes_ += it->size();
    return nameBytes_ <= kMaxNameBytes;
  }

  static void XMLCALL onStart(void* u, const XML_Char* name, const XML_Char** atts) {
    XmlStream& s = self(u);
    s.moved();
    if (++s.depth_ > kMaxDepth) {
      return s.fail(fmt::format("document part {} nests elements deeper than {} levels", s.part_, kMaxDepth));
    }
    bool ok = s.newName(name);
    for (const XML_Char** a = atts; ok && *a; a += 2) ok = s.newName(*a);
    if (!ok) return s.fail(fmt::format("document part {} uses more than {} distinct names", s.part_, kMaxNames));
    s.events_.start(localName(name), s.depth_, atts);
  }
  static void XMLCALL onEnd(void* u, const XML_Char* name) {
    XmlStream& s = self(u);
    s.moved();
    s.events_.end(localName(name), s.depth_);
    --s.depth_;
  }
  static void XMLCALL onText(void* u, const XML_Char* text, int len) {
    XmlStream& s = self(u);
    s.moved();
    s.events_.text(std::string_view(text, static_cast<std::size_t>(len)), s.depth_);
  }
  static void XMLCALL onDoctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XmlStream& s = self(u);
    s.fail(fmt::format("document part {} has a document type declaration, which office documents never carry", s.part_));
  }
  static void XMLCALL onOther(void* u, const XML_Char*, int) { self(u).moved(); }

  const std::string& part_;
  XmlEvents& events_;
  XML_Parser p_;
  int depth_ = 0;
  std::unordered_set<std::string> names_;
  std::size_t nameBytes_ = 0;
  std::uint64_t fed_ = 0;
  std::uint64_t consumed_ = 0;
  std::optional<std::string> error_;
};

// Reads the current entry of `zip` as XML. On an XML error the rest of the entry is still
// inflated under the budget (not parsed), so that a part too large is reported as such whatever
// it holds; the XML error is returned for the caller to report.
std::optional<std::string> parsePart(ZipReader& zip, InflateBudget& budget, XmlEvents& events) {
  const std::string name = zip.name();
  XmlStream xml(name, events);
  bool ok = true;
  for (;;) {
    std::string_view chunk = zip.read(budget);
    if (ok) ok = xml.feed(chunk, chunk.empty());
    if (chunk.empty()) break;
  }
  return xml.error();
}

// The XML error of a part read without an archive around it, thrown.
void parseWhole(std::string_view xml, XmlEvents& events) {
  const std::string name = "XML";
  XmlStream s(name, events);
  for (std::size_t pos = 0;; pos += 1 << 20) {
    const bool last = pos + (1 << 20) >= xml.size();
    if (!s.feed(xml.substr(std::min(pos, xml.size()), 1 << 20), last)) throw Error(*s.error());
    if (last) return;
  }
}

// The prose of a docx or pptx part (text runs, breaks, tabs and paragraph ends), appended to
// `out` as the tokens come.
template <typename Out>
struct ProseEvents : XmlEvents {
  explicit ProseEvents(Out& o) : out(o) {}
  void start(std::string_view name, int, const char**) override {
    if (name == "t") {
      collecting = true;
    } else if (name == "br" || name == "cr") {
      out.append("\n");
    } else if (name == "tab") {
      out.append("\t");
    }
  }
  void end(std::string_view name, int) override {
    if (name == "t") {
      collecting = false;
    } else if (name == "p") {
      out.append("\n");
    }
  }
  void text(std::string_view s, int) override {
    if (collecting) out.append(s);
  }
  Out& out;
  bool collecting = false;
};

struct StringOut {
  std::string text;
  void append(std::string_view s, Span = Span::Unknown) { text.append(s); }
};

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

// The numbered parts of an archive (slides or worksheets) in their written order: for each
// entry position in the archive, the rank of the part it holds, if any.
struct NumberedParts {
  std::vector<std::optional<std::size_t>> rankOf;  // by entry position
  std::size_t count = 0;
};

NumberedParts findNumberedParts(std::string_view data, std::string_view prefix, const std::string& format) {
  std::vector<std::pair<long long, std::size_t>> found;  // number, entry position
  NumberedParts parts;
  try {
    ZipReader zip(data);
    while (zip.next()) {
      parts.rankOf.emplace_back();
      if (auto n = numberedPart(zip.name(), prefix)) found.emplace_back(*n, zip.index());
    }
  } catch (const ArchiveOpenError& e) {
    throw Error(fmt::format("not a valid {} (zip) file: {}", format, e.message));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t r = 0; r < found.size(); ++r) parts.rankOf[found[r].second] = r;
  parts.count = found.size();
  return parts;
}

// The first XML error among the parts, in the order the text is written (the one of the lowest
// rank wins, as if the parts were read one after the other in that order).
struct FirstError {
  std::optional<std::string> message;
  std::size_t rank = 0;
  bool before(std::size_t r) const { return message && rank <= r; }
  void note(std::size_t r, std::optional<std::string> m) {
    if (m && !before(r)) {
      message = std::move(m);
      rank = r;
    }
  }
};

// ---- Workbooks ----

// One text of a workbook's shared-string table as it streams in: its first bytes (as many as
// the output could show), its length, the tabs at its end and where its last character that is
// not white space ends.
class SharedText {
 public:
  explicit SharedText(std::size_t keep) : keep_(keep) {}
  void append(std::string_view s) {
    if (kept_.size() < keep_) kept_.append(s.substr(0, keep_ - kept_.size()));
    split_.feed(s, [this](std::string_view bytes, bool space) {
      length_ += bytes.size();
      if (!space) lastNonSpaceEnd_ = length_;
      trailingTabs_ = bytes == "\t" ? trailingTabs_ + 1 : 0;
      return true;
    });
  }
  void close() {
    split_.flush([this](std::string_view bytes, bool) {
      length_ += bytes.size();
      lastNonSpaceEnd_ = length_;
      trailingTabs_ = 0;
      return true;
    });
  }
  std::uint64_t length() const { return length_; }

  std::string kept_;
  std::uint64_t length_ = 0;
  std::uint64_t trailingTabs_ = 0;
  std::uint64_t lastNonSpaceEnd_ = 0;

 private:
  std::size_t keep_;
  RuneSplitter split_;
};

// How a shared string is written into a cell: the part before its trailing tabs (`core`, as far
// as it was kept), whether more that is not white space follows what was kept, and its trailing
// tabs, which count as a row's trailing separators.
struct SharedView {
  std::string_view kept;
  std::uint64_t core = 0;
  std::uint64_t trailingTabs = 0;
  bool allSpace = true;
  bool moreNonSpace = false;
};

// The shared-string table, packed: per string a header (varint: kept length, and flags for a
// text longer than kept, trailing tabs, all white space and more text past the kept part), the
// tab count and core length when flagged, then the kept bytes. Every 16th string's offset is
// indexed. A table of millions of empty strings costs a byte each.
class SharedStrings {
 public:
  void add(const SharedText& t) {
    if (count_ % 16 == 0) index_.push_back(pool_.size());
    ++count_;
    const bool cut = t.kept_.size() < t.length_;
    const bool hasTabs = t.trailingTabs_ > 0;
    const bool allSpace = t.lastNonSpaceEnd_ == 0;
    const bool more = t.lastNonSpaceEnd_ > t.kept_.size();
    putVarint(static_cast<std::uint64_t>(t.kept_.size()) << 4 | cut << 3 | hasTabs << 2 | allSpace << 1 | more);
    if (hasTabs) putVarint(t.trailingTabs_);
    if (cut) putVarint(t.length_ - t.trailingTabs_);
    pool_.append(t.kept_);
  }
  std::size_t size() const { return count_; }
  SharedView at(std::size_t i) const {
    std::size_t pos = index_[i / 16];
    for (std::size_t k = i / 16 * 16;; ++k) {
      const std::uint64_t h = getVarint(pos);
      const std::uint64_t tabs = h & 4 ? getVarint(pos) : 0;
      const std::size_t kept = static_cast<std::size_t>(h >> 4);
      const std::uint64_t core = h & 8 ? getVarint(pos) : kept - tabs;
      if (k == i) return {std::string_view(pool_).substr(pos, kept), core, tabs, (h & 2) != 0, (h & 1) != 0};
      pos += kept;
    }
  }

 private:
  void putVarint(std::uint64_t v) {
    while (v >= 0x80) {
      pool_ += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    pool_ += static_cast<char>(v);
  }
  std::uint64_t getVarint(std::size_t& pos) const {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(pool_[pos++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
  }

  std::string pool_;
  std::vector<std::size_t> index_;
  std::size_t count_ = 0;
};

// The shared-string table: each si's own t texts, else the t texts of its rich-text runs.
struct SharedStringEvents : XmlEvents {
  SharedStringEvents(SharedStrings& t, std::size_t keep) : table(t), own(keep), runs(keep), keep(keep) {}
  void start(std::string_view name, int depth, const char**) override {
    if (depth == 1) inSst = name == "sst";
    if (depth == 2 && inSst && name == "si") {
      inSi = true;
      own = SharedText(keep);
      runs = SharedText(keep);
    }
    if (depth == 3 && inSi) {
      if (name == "t") textDepth = 3, into = &own;
      if (name == "r") inRun = true;
    }
    if (depth == 4 && inRun && name == "t") textDepth = 4, into = &runs;
  }
  void end(std::string_view, int depth) override {
    if (depth == textDepth) textDepth = 0, into = nullptr;
    if (depth == 3) inRun = false;
    if (depth == 2 && inSi) {
      inSi = false;
      own.close();
      runs.close();
      table.add(own.length() > 0 ? own : runs);
    }
  }
  void text(std::string_view s, int depth) override {
    if (into && depth == textDepth) into->append(s);
  }

  SharedStrings& table;
  SharedText own, runs;
  std::size_t keep;
  bool inSst = false, inSi = false, inRun = false;
  int textDepth = 0;
  SharedText* into = nullptr;
};

// One row's line: cells joined by tabs, trailing tabs dropped, an empty line left out. Tabs wait
// until something else follows them.
class LineWriter {
 public:
  explicit LineWriter(PieceText& out) : out_(out) {}
  void separator() { ++tabs_; }
  void text(std::string_view s) {
    const auto last = s.find_last_not_of('\t');
    if (last == std::string_view::npos) {
      tabs_ += s.size();
      return;
    }
    flushTabs();
    out_.append(s.substr(0, last + 1));
    any_ = true;
    tabs_ = s.size() - last - 1;
  }
  void shared(const SharedView& v) {
    if (v.core == 0) {
      tabs_ += v.trailingTabs;
      return;
    }
    flushTabs();
    out_.append(v.kept.substr(0, std::min<std::uint64_t>(v.core, v.kept.size())),
                v.allSpace ? Span::AllSpace : Span::HasNonSpace);
    if (v.moreNonSpace && v.core > v.kept.size()) out_.append("x", Span::HasNonSpace);
    any_ = true;
    tabs_ = v.trailingTabs;
  }
  void endRow() {
    if (any_) out_.append("\n");
    any_ = false;
    tabs_ = 0;
  }

 private:
  void flushTabs() {
    static const std::string kTabs(4096, '\t');
    // Past the kept part of the piece, tabs only count as white space.
    while (tabs_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(tabs_, kTabs.size()));
      out_.append(std::string_view(kTabs).substr(0, n), Span::AllSpace);
      tabs_ -= n;
      if (out_.keptAll()) tabs_ = 0;
    }
  }

  PieceText& out_;
  std::uint64_t tabs_ = 0;
  bool any_ = false;
};

// The number of a shared-string cell, as the first 4 KiB of its v text show it: white space
// trimmed, an optional "+", a decimal integer of 64 bits at most, not negative.
class CellIndex {
 public:
  void append(std::string_view s) {
    const std::size_t room = kKeep - text_.size();
    text_.append(s.substr(0, room));
    if (s.size() > room && !overflow_ && !base::trimSpace(s.substr(room)).empty()) overflow_ = true;
  }
  std::optional<std::size_t> value(std::size_t tableSize) const {
    if (overflow_) return std::nullopt;
    std::string_view idx = base::trimSpace(text_);
    if (!idx.empty() && idx.front() == '+') idx.remove_prefix(1);
    long long i = -1;
    auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), i);
    if (idx.empty() || ec != std::errc() || p != idx.data() + idx.size() || i < 0 ||
        static_cast<unsigned long long>(i) >= tableSize) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(i);
  }

 private:
  static constexpr std::size_t kKeep = 4096;
  std::string text_;
  bool overflow_ = false;
};

// One worksheet: the rows of its first sheetData, each a line of its cells' values.
struct SheetEvents : XmlEvents {
  SheetEvents(PieceText& out, const SharedStrings& shared) : line(out), shared(shared) {}
  void start(std::string_view name, int depth, const char** atts) override {
    switch (depth) {
      case 1:
        inSheet = name == "worksheet";
        break;
      case 2:
        if (inSheet && name == "sheetData" && !sawData) inData = sawData = true;
        break;
      case 3:
        if (inData && name == "row") inRow = true, firstCell = true;
        break;
      case 4:
        if (!inRow || name != "c") break;
        inCell = true;
        if (!firstCell) line.separator();
        firstCell = false;
        type.clear();
        for (const char** a = atts; *a; a += 2) {
          if (std::string_view(a[0]) == "t") {
            type = a[1];
            break;
          }
        }
        sawV = sawIs = false;
        index = CellIndex();
        break;
      case 5:
        if (!inCell) break;
        if (name == "v" && !sawV) sawV = inV = true;
        if (name == "is" && !sawIs) sawIs = inIs = true;
        break;
      case 6:
        if (inIs && name == "t") inIsText = true;
        break;
      default:
        break;
    }
  }
  void end(std::string_view, int depth) override {
    switch (depth) {
      case 2:
        inData = false;
        break;
      case 3:
        if (inRow) line.endRow();
        inRow = false;
        break;
      case 4:
        if (inCell && type == "s") {
          if (auto i = index.value(shared.size())) line.shared(shared.at(*i));
        }
        inCell = false;
        break;
      case 5:
        inV = inIs = false;
        break;
      case 6:
        inIsText = false;
        break;
      default:
        break;
    }
  }
  void text(std::string_view s, int depth) override {
    if (depth == 5 && inV) {
      if (type == "s") {
        index.append(s);
      } else if (type != "inlineStr") {
        line.text(s);
      }
    } else if (depth == 6 && inIsText && type == "inlineStr") {
      line.text(s);
    }
  }

  LineWriter line;
  const SharedStrings& shared;
  std::string type;
  CellIndex index;
  bool inSheet = false, sawData = false, inData = false, inRow = false, firstCell = false, inCell = false;
  bool sawV = false, sawIs = false, inV = false, inIs = false, inIsText = false;
};

// How many bytes of a shared string the output could ever show.
std::size_t sharedKeepBytes(int maxChars) {
  const std::size_t all = kMaxTextBytes + 4;
  if (maxChars <= 0) return all;
  return std::min<std::size_t>(all, static_cast<std::size_t>(maxChars) * 4 + 8);
}

}  // namespace

ZipReader::ZipReader(std::string_view data) : a_(archive_read_new()), buf_(64 * 1024) {
  if (!a_) throw Error("archive: out of memory");
  archive_read_support_format_zip(a_);
  if (archive_read_open_memory(a_, data.data(), data.size()) != ARCHIVE_OK) {
    std::string why = archiveError(a_);
    archive_read_free(a_);
    throw ArchiveOpenError{why};
  }
}

ZipReader::~ZipReader() { archive_read_free(a_); }

bool ZipReader::next() {
  archive_entry* entry = nullptr;
  const bool first = !started_;
  if (started_) ++index_;
  started_ = true;
  int rc = archive_read_next_header(a_, &entry);
  if (rc == ARCHIVE_EOF) return false;
  // Bytes that only begin like a zip archive fail at their first entry: not an archive either.
  if (rc < ARCHIVE_WARN && first) throw ArchiveOpenError{archiveError(a_)};
  if (rc < ARCHIVE_WARN) throw Error(archiveError(a_));
  const char* raw = archive_entry_pathname(entry);
  name_ = raw ? raw : "";
  partBytes_ = 0;
  return true;
}

std::string_view ZipReader::read(InflateBudget& budget) {
  la_ssize_t n = archive_read_data(a_, buf_.data(), buf_.size());
  if (n < 0) throw Error(archiveError(a_));
  if (partBytes_ + n > kMaxPartBytes || n > budget.left) throw Error(partTooLarge(name_));
  partBytes_ += n;
  budget.left -= n;
  return std::string_view(buf_.data(), static_cast<std::size_t>(n));
}

std::string sniffOOXML(std::string_view data) {
  std::string found;
  try {
    ZipReader zip(data);
    while (found.empty() && zip.next()) {
      const std::string& name = zip.name();
      if (name == "word/document.xml") {
        found = "docx";
      } else if (name.rfind("xl/", 0) == 0) {
        found = "xlsx";
      } else if (name.rfind("ppt/", 0) == 0) {
        found = "pptx";
      }
    }
  } catch (const ArchiveOpenError&) {
    return "";
  } catch (const Error&) {
    // A damaged entry after the deciding one does not change the decision.
  }
  return found;
}

std::string readProse(std::string_view xml) {
  StringOut out;
  ProseEvents<StringOut> events(out);
  parseWhole(xml, events);
  return std::move(out.text);
}

void extractOOXMLProse(std::string_view data, const std::string& format, CappedText& out, int maxChars) {
  InflateBudget budget{kMaxPartBytes};
  if (format == "docx") {
    bool found = false;
    std::optional<std::string> xmlError;
    try {
      ZipReader zip(data);
      // Every entry is still visited, as a damaged one later on fails the extraction.
      while (zip.next()) {
        if (found || zip.name() != "word/document.xml") continue;
        found = true;
        ProseEvents<CappedText> events(out);
        xmlError = parsePart(zip, budget, events);
      }
    } catch (const ArchiveOpenError& e) {
      throw Error(fmt::format("not a valid {} (zip) file: {}", format, e.message));
    }
    if (!found) throw Error("docx missing word/document.xml");
    if (xmlError) throw Error(*xmlError);
    return;
  }

  const NumberedParts slides = findNumberedParts(data, "ppt/slides/slide", format);
  PieceJoiner joiner(out, "Slide", slides.count, maxChars);
  FirstError failed;
  ZipReader zip(data);
  while (zip.next()) {
    const auto rank = slides.rankOf[zip.index()];
    if (!rank) continue;
    PieceText piece(maxChars);
    ProseEvents<PieceText> events(piece);
    if (failed.before(*rank)) {
      while (!zip.read(budget).empty()) {
      }
      continue;
    }
    failed.note(*rank, parsePart(zip, budget, events));
    if (!failed.message) joiner.add(*rank, std::move(piece));
  }
  if (failed.message) throw Error(*failed.message);
}

void extractXlsx(std::string_view data, CappedText& out, int maxChars) {
  InflateBudget budget{kMaxPartBytes};
  const NumberedParts sheets = findNumberedParts(data, "xl/worksheets/sheet", "xlsx");

  // The shared strings first: cells look them up by number wherever the table lies.
  SharedStrings shared;
  FirstError failed;
  {
    ZipReader zip(data);
    while (zip.next()) {
      if (zip.name() != "xl/sharedStrings.xml") continue;
      SharedStringEvents events(shared, sharedKeepBytes(maxChars));
      if (auto err = parsePart(zip, budget, events)) {
        failed.message = std::move(err);
        failed.rank = 0;
      }
      break;
    }
  }
  const bool sharedFailed = failed.message.has_value();

  PieceJoiner joiner(out, "Sheet", sheets.count, maxChars);
  ZipReader zip(data);
  while (zip.next()) {
    const auto rank = sheets.rankOf[zip.index()];
    if (!rank) continue;
    if (sharedFailed || failed.before(*rank)) {
      while (!zip.read(budget).empty()) {
      }
      continue;
    }
    PieceText piece(maxChars);
    SheetEvents events(piece, shared);
    failed.note(*rank, parsePart(zip, budget, events));
    if (!failed.message) joiner.add(*rank, std::move(piece));
  }
  if (failed.message) throw Error(*failed.message);
}

}  // namespace vandu::docs::detail
