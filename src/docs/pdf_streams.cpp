// The stream budget of a PDF, checked before the document reaches the PDF reader: the streams of
// the file are decoded here through the filters their dictionaries name (Flate with zlib, LZW,
// ASCIIHex, ASCII85, RunLength), and all of them together may give at most a fixed number of
// bytes. A few kilobytes that inflate to a gigabyte are refused in the time it takes to inflate
// the budget, instead of being handed to the reader, which would parse every byte of them.
//
// The scan looks at the raw bytes, not at the reader's object graph: every "stream" keyword
// counts, also one the reader would never visit. Each stream is decoded from its first byte to
// where the reader ends it: its /Length when "endstream" follows there, else the next
// "endstream" (a /Length that claims a few bytes does not hide the rest); with a /Length given by
// reference, until its filter's data ends. Streams may overlap (a keyword inside another stream's
// data), so the bytes that decoders read from the file are bounded: twice the file's size for
// all streams, then once more for streams that begin past every byte read so far. The scan's
// work follows the file, whatever it repeats. Images are left
// out: the text reader never decodes them. What the scan cannot see (a filter it does not decode,
// a stream that is encrypted, a decoder more lenient than zlib, streams past the allowance, a
// stream that claims to be an image but is drawn as something else) is left to the time and
// memory limits of the reader's own process (pdf_text.cpp). The scan reads every byte of the file:
// a file is read through a few windows of its own (ScanBytes), so that it is never held whole.
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "docs/extract_internal.hpp"

namespace vandu::docs::detail {

namespace {

bool pdfSpace(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool pdfDelimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
bool pdfRegular(unsigned char c) { return !pdfSpace(c) && !pdfDelimiter(c); }

// Where decoded bytes go: kept for the next filter of the chain, or (for the last one) only
// counted. Either way no more than `limit` bytes are taken.
class StageOut {
 public:
  StageOut(std::int64_t limit, bool keep) : limit_(limit), keep_(keep) {}
  // False once the limit is passed.
  bool put(const char* p, std::size_t n) {
    if (static_cast<std::int64_t>(n) > limit_ - count_) {
      count_ = limit_ + 1;
      return false;
    }
    count_ += static_cast<std::int64_t>(n);
    if (keep_) data_.append(p, n);
    return true;
  }
  bool put(char c) { return put(&c, 1); }
  bool over() const { return count_ > limit_; }
  std::int64_t count() const { return count_; }
  std::string take() { return std::move(data_); }

 private:
  std::int64_t limit_;
  bool keep_;
  std::int64_t count_ = 0;
  std::string data_;
};

// The bytes one filter reads: a stretch of the document handed over a piece at a time (from memory
// or read from the file), taken byte by byte or a piece at once. Counts what was taken.
class Input {
 public:
  // The pieces of [from, from + size) of the document.
  using Pieces = std::function<std::string_view(std::size_t from, std::size_t left)>;
  Input(Pieces pieces, std::size_t from, std::size_t size) : pieces_(std::move(pieces)), next_(from), left_(size), size_(size) {}
  // Bytes kept in memory (a stage of a chain).
  explicit Input(std::string_view bytes) : piece_(bytes), size_(bytes.size()) {}

  std::size_t size() const { return size_; }
  std::size_t taken() const { return taken_; }
  // What is left of the current piece (the next one once it is used up); empty at the end.
  std::string_view peek() {
    if (piece_.empty() && left_ > 0) {
      piece_ = pieces_(next_, left_).substr(0, left_);
      next_ += piece_.size();
      left_ -= piece_.size();
    }
    return piece_;
  }
  void skip(std::size_t n) {
    piece_.remove_prefix(n);
    taken_ += n;
  }
  // The next byte, or -1 at the end.
  int get() {
    if (piece_.empty() && peek().empty()) return -1;
    const auto c = static_cast<unsigned char>(piece_[0]);
    skip(1);
    return c;
  }

 private:
  Pieces pieces_;
  std::string_view piece_;
  std::size_t next_ = 0, left_ = 0;
  std::size_t size_ = 0, taken_ = 0;
};

// One z_stream for every Flate stream of a document: most candidates fail at their header, the
// others reuse its memory.
class FlateDecoder {
 public:
  FlateDecoder() {
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw Error("zlib: out of memory");
  }
  ~FlateDecoder() { inflateEnd(&z_); }
  FlateDecoder(const FlateDecoder&) = delete;
  FlateDecoder& operator=(const FlateDecoder&) = delete;

  // Inflates `in` (a zlib stream) into `out` until it ends, breaks or passes the limit; returns
  // the bytes of `in` read.
  std::size_t run(Input& in, StageOut& out) {
    // The header is checked as a PDF reader checks it: method 8, check bits, no preset
    // dictionary. Data that fails it inflates to nothing there either.
    if (in.size() < 2) return in.size();
    const auto cmf = static_cast<unsigned>(in.get()), flg = static_cast<unsigned>(in.get());
    if ((cmf & 0x0f) != 8 || ((cmf << 8) + flg) % 31 != 0 || (flg & 0x20) != 0) return 2;
    if (inflateReset(&z_) != Z_OK) return 2;
    // A window already full (of zeros): a reader that copies from before the start of the data
    // instead of stopping still counts here with every byte it gives.
    static const std::array<Bytef, 32768> zeros{};
    inflateSetDictionary(&z_, zeros.data(), static_cast<uInt>(zeros.size()));
    std::array<char, 65536> buf;
    for (;;) {
      // zlib reads a piece as it comes: how the input is cut changes nothing of what it gives.
      const std::string_view piece = in.peek();
      const uInt chunk = static_cast<uInt>(std::min<std::size_t>(piece.size(), 1u << 30));
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z_.avail_in = chunk;
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(buf.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      in.skip(chunk - z_.avail_in);
      const std::size_t got = buf.size() - z_.avail_out;
      if (got > 0 && !out.put(buf.data(), got)) return in.taken();
      if (rc != Z_OK || (got == 0 && z_.avail_in == 0 && in.taken() == in.size())) return in.taken();
    }
  }

 private:
  z_stream z_{};
};

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each decoder returns the bytes of `in` it read.
std::size_t decodeASCIIHex(Input& in, StageOut& out) {
  int high = -1;
  for (int ci; (ci = in.get()) >= 0;) {
    const auto c = static_cast<unsigned char>(ci);
    if (c == '>') break;
    const int v = hexValue(c);
    if (v < 0) {
      if (pdfSpace(c)) continue;
      break;
    }
    if (high < 0) {
      high = v;
    } else {
      if (!out.put(static_cast<char>(high * 16 + v))) return in.taken();
      high = -1;
    }
  }
  if (high >= 0) out.put(static_cast<char>(high * 16));
  return in.taken();
}

std::size_t decodeASCII85(Input& in, StageOut& out) {
  std::uint32_t group = 0;
  int n = 0;
  for (int ci; (ci = in.get()) >= 0;) {
    const auto c = static_cast<unsigned char>(ci);
    if (c == '~') break;
    if (pdfSpace(c)) continue;
    if (c == 'z' && n == 0) {
      if (!out.put("\0\0\0\0", 4)) return in.taken();
      continue;
    }
    if (c < '!' || c > 'u') break;
    group = group * 85 + (c - '!');
    if (++n == 5) {
      const char b[4] = {static_cast<char>(group >> 24), static_cast<char>(group >> 16), static_cast<char>(group >> 8),
                         static_cast<char>(group)};
      if (!out.put(b, 4)) return in.taken();
      group = 0;
      n = 0;
    }
  }
  if (n > 1) {
    for (int k = n; k < 5; ++k) group = group * 85 + 84;
    const char b[4] = {static_cast<char>(group >> 24), static_cast<char>(group >> 16), static_cast<char>(group >> 8),
                       static_cast<char>(group)};
    out.put(b, static_cast<std::size_t>(n - 1));
  }
  return in.taken();
}

std::size_t decodeRunLength(Input& in, StageOut& out) {
  for (int ci; (ci = in.get()) >= 0;) {
    const auto len = static_cast<unsigned char>(ci);
    if (len == 128) return in.taken();
    if (len < 128) {
      // A literal run: up to len + 1 bytes, as many as there are; all of them are read even when
      // the limit stops the output.
      bool over = false;
      for (std::size_t n = len + 1u; n > 0;) {
        const std::string_view piece = in.peek();
        if (piece.empty()) break;
        const std::size_t k = std::min(n, piece.size());
        if (!over && !out.put(piece.data(), k)) over = true;
        in.skip(k);
        n -= k;
      }
      if (over) return in.taken();
    } else {
      const int c = in.get();
      if (c < 0) return in.taken();
      const std::string run(257 - len, static_cast<char>(c));
      if (!out.put(run.data(), run.size())) return in.taken();
    }
  }
  return in.taken();
}

// LZW as PDF writes it: codes of 9 to 12 bits, 256 clears the table, 257 ends the data; with
// `earlyChange` the code width grows one code early. A table that fills without a clear code
// starts again, as a lenient reader does, rather than ending the data.
std::size_t decodeLZW(Input& in, StageOut& out, bool earlyChange) {
  struct Entry {
    int prefix;
    unsigned char last;
    int length;
  };
  std::vector<Entry> table(4097);
  for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = {-1, static_cast<unsigned char>(i), 1};
  int nextCode = 258, width = 9, prev = -1;
  std::uint32_t bits = 0;
  int have = 0;
  std::string word;
  auto spell = [&](int code) {
    word.resize(static_cast<std::size_t>(table[static_cast<std::size_t>(code)].length));
    for (int c = code, k = static_cast<int>(word.size()) - 1; c >= 0 && k >= 0; c = table[static_cast<std::size_t>(c)].prefix, --k) {
      word[static_cast<std::size_t>(k)] = static_cast<char>(table[static_cast<std::size_t>(c)].last);
    }
  };
  for (;;) {
    while (have < width) {
      const int c = in.get();
      if (c < 0) break;
      bits = bits << 8 | static_cast<unsigned>(c);
      have += 8;
    }
    if (have < width) return in.taken();
    const int code = static_cast<int>((bits >> (have - width)) & ((1u << width) - 1));
    have -= width;
    if (code == 257) return in.taken();
    if (code == 256 || nextCode >= 4097) {
      nextCode = 258;
      width = 9;
      prev = -1;
      if (code == 256) continue;
    }
    if (prev < 0) {
      if (code > 255) return in.taken();
      if (!out.put(static_cast<char>(code))) return in.taken();
      prev = code;
      continue;
    }
    if (code > nextCode) return in.taken();
    unsigned char first;
    if (code < nextCode) {
      spell(code);
      first = static_cast<unsigned char>(word[0]);
    } else {
      spell(prev);
      first = static_cast<unsigned char>(word[0]);
      word.push_back(static_cast<char>(first));
    }
    if (!out.put(word.data(), word.size())) return in.taken();
    table[static_cast<std::size_t>(nextCode)] = {prev, first, table[static_cast<std::size_t>(prev)].length + 1};
    ++nextCode;
    const int grow = nextCode + (earlyChange ? 1 : 0);
    width = grow < 512 ? 9 : grow < 1024 ? 10 : grow < 2048 ? 11 : 12;
    prev = code;
  }
}

// A filter name of the dictionary, its abbreviation resolved.
std::string filterName(std::string_view n) {
  if (n == "Fl") return "FlateDecode";
  if (n == "AHx") return "ASCIIHexDecode";
  if (n == "A85") return "ASCII85Decode";
  if (n == "RL") return "RunLengthDecode";
  if (n == "LZW") return "LZWDecode";
  return std::string(n);
}

// What the scan reads of a stream's dictionary text ("<< … >>"), at its top level only: the
// filters (/Filter with a name or an array of names), the /Length when it is a plain number, and
// whether the stream is an image (one /Subtype key, whose value is /Image). Nested dictionaries,
// strings and comments are skipped.
constexpr std::int64_t kNoLength = -1, kOtherLength = -2;
struct StreamDict {
  std::vector<std::string> filters;
  std::int64_t length = kNoLength;  // or a plain number, or kOtherLength (a reference, say)
  bool image = false;
};

StreamDict readStreamDict(std::string_view dict) {
  StreamDict out;
  int depth = 0, arrays = 0;  // dictionaries, arrays
  bool afterFilterKey = false, inFilterArray = false;
  // The top-level key whose value comes next ("" once that value was read).
  std::string_view key;
  int subtypeKeys = 0;
  bool subtypeImage = false;
  std::size_t i = 0;
  auto readName = [&]() {
    std::size_t start = ++i;
    while (i < dict.size() && pdfRegular(static_cast<unsigned char>(dict[i]))) ++i;
    return dict.substr(start, i - start);
  };
  while (i < dict.size()) {
    const auto c = static_cast<unsigned char>(dict[i]);
    if (pdfSpace(c)) {
      ++i;
      continue;
    }
    if (c == '%') {
      while (i < dict.size() && dict[i] != '\n' && dict[i] != '\r') ++i;
      continue;
    }
    // A top-level key stands where no value is awaited; anything else is a value (or part of one).
    const bool topLevel = depth == 1 && arrays == 0;
    const bool valueOfKey = topLevel && !key.empty();
    const std::string_view valueKey = key;
    if (valueOfKey) key = {};
    if (c == '(') {
      int nest = 0;
      for (; i < dict.size(); ++i) {
        if (dict[i] == '\\') {
          ++i;
        } else if (dict[i] == '(') {
          ++nest;
        } else if (dict[i] == ')' && --nest == 0) {
          ++i;
          break;
        }
      }
      afterFilterKey = false;
    } else if (c == '<' && i + 1 < dict.size() && dict[i + 1] == '<') {
      ++depth;
      i += 2;
      afterFilterKey = false;
    } else if (c == '>' && i + 1 < dict.size() && dict[i + 1] == '>') {
      --depth;
      i += 2;
      afterFilterKey = false;
    } else if (c == '<') {
      while (i < dict.size() && dict[i] != '>') ++i;
      ++i;
      afterFilterKey = false;
    } else if (c == '[') {
      ++i;
      if (afterFilterKey && topLevel) inFilterArray = true;
      ++arrays;
      afterFilterKey = false;
    } else if (c == ']') {
      ++i;
      if (arrays > 0) --arrays;
      if (arrays == 0) inFilterArray = false;
    } else if (c == '/') {
      const std::string_view name = readName();
      if ((depth == 1 && arrays == 1 && inFilterArray) || (topLevel && afterFilterKey)) {
        out.filters.push_back(filterName(name));
        afterFilterKey = false;
      } else if (topLevel && !valueOfKey) {
        key = name;
        if (name == "Filter") {
          out.filters.clear();
          afterFilterKey = true;
        } else if (name == "Subtype") {
          ++subtypeKeys;
        }
      } else {
        if (valueOfKey && valueKey == "Subtype") subtypeImage = name == "Image";
        afterFilterKey = false;
      }
    } else if (pdfRegular(c)) {
      const std::size_t start = i;
      while (i < dict.size() && pdfRegular(static_cast<unsigned char>(dict[i]))) ++i;
      if (valueOfKey && valueKey == "Length") {
        // A plain number, unless a generation number and "R" follow (a reference).
        const std::string_view word = dict.substr(start, i - start);
        std::int64_t v = 0;
        bool digits = !word.empty() && word.size() <= 15;
        for (std::size_t k = 0; digits && k < word.size(); ++k) {
          const char d = word[k];
          if (d < '0' || d > '9') digits = false;
          else v = v * 10 + (d - '0');
        }
        std::size_t j = i;
        while (j < dict.size() && pdfSpace(static_cast<unsigned char>(dict[j]))) ++j;
        const bool reference = j < dict.size() && dict[j] >= '0' && dict[j] <= '9';
        out.length = digits && !reference ? v : kOtherLength;
      }
      afterFilterKey = false;
    } else {
      ++i;  // a stray delimiter
      afterFilterKey = false;
    }
  }
  out.image = subtypeKeys == 1 && subtypeImage;
  return out;
}

// The dictionary that ends `text`, the text right before a "stream" keyword (from the end of what
// the scan already passed, or from the last "obj" keyword), found by reading it forward: from its
// last top-level "<<" to its closing ">>", or "" when the text does not end in a dictionary.
std::string_view dictBefore(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && pdfSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  if (end < 2 || text[end - 1] != '>' || text[end - 2] != '>') return {};
  // The outermost "<<" whose dictionary closes at `end`: depth counted forward, strings and
  // comments skipped.
  std::size_t start = std::string_view::npos;
  int depth = 0;
  for (std::size_t i = 0; i < end;) {
    const char c = text[i];
    if (c == '(') {
      int nest = 0;
      for (; i < end; ++i) {
        if (text[i] == '\\') {
          ++i;
        } else if (text[i] == '(') {
          ++nest;
        } else if (text[i] == ')' && --nest == 0) {
          ++i;
          break;
        }
      }
    } else if (c == '%') {
      while (i < end && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (c == '<' && i + 1 < end && text[i + 1] == '<') {
      if (depth == 0) start = i;
      ++depth;
      i += 2;
    } else if (c == '>' && i + 1 < end && text[i + 1] == '>') {
      if (depth > 0) --depth;
      i += 2;
    } else {
      ++i;
    }
  }
  if (start == std::string_view::npos || depth != 0) return {};
  return text.substr(start, end - start);
}

// The bytes of the document the scan reads: held in memory, or read from the file into a few
// windows of their own (one for each place the scan reads at: its search, the text around a
// keyword, the search for "endstream" ahead, a filter's input), so that the scan holds no more of
// a file than those windows, whatever its size. Reading a file through a mapping instead would
// cost a page fault for each few pages read and keep them in this process's memory. A view
// returned stays valid until the next read into the same window. A file that shrank while it is
// read reads as zeros past its end, as its mapping does.
class ScanBytes {
 public:
  struct Window {
    explicit Window(std::size_t bytes) : capacity(bytes) {}
    std::size_t capacity;
    std::unique_ptr<char[]> buf;  // not cleared first: every byte handed out was read (or zeroed)
    std::size_t bufBytes = 0;
    std::size_t from = 0, len = 0;
  };

  explicit ScanBytes(std::string_view data) : data_(data), size_(data.size()) {}
  ScanBytes(int fd, std::size_t size) : fd_(fd), size_(size) {}

  std::size_t size() const { return size_; }
  bool inMemory() const { return fd_ < 0; }

  // The bytes from `from` on, at least `atLeast` of them where the document has them: all the
  // rest in memory, else what `w` holds from there (read anew when it holds fewer: a window's
  // worth, or `upTo` bytes when the caller needs no more).
  std::string_view some(Window& w, std::size_t from, std::size_t atLeast, std::size_t upTo = std::string_view::npos) {
    if (from >= size_) return {};
    if (fd_ < 0) return data_.substr(from);
    atLeast = std::min(atLeast, size_ - from);
    // The search's window mostly holds what is read around it already.
    if (main_ != nullptr && main_ != &w) {
      const std::string_view v = held(*main_, from);
      if (v.size() >= atLeast) return v;
    }
    if (from < w.from || from + atLeast > w.from + w.len) fill(w, from, std::max(atLeast, std::min(w.capacity, upTo)));
    return held(w, from);
  }
  // Reads into other windows look into `w` first (which only reads into it fill).
  void preferring(const Window& w) { main_ = &w; }
  // What `w` holds from `from` on (nothing when it does not hold `from`).
  static std::string_view held(const Window& w, std::size_t from) {
    if (from < w.from || from >= w.from + w.len) return {};
    return std::string_view(w.buf.get() + (from - w.from), w.len - (from - w.from));
  }
  // [from, from + len), cut at the end of the document.
  std::string_view view(Window& w, std::size_t from, std::size_t len) { return some(w, from, len).substr(0, len); }
  unsigned char byte(Window& w, std::size_t at) { return static_cast<unsigned char>(some(w, at, 1)[0]); }

  // The first `word` at or after `from`, or npos.
  std::size_t find(Window& w, std::string_view word, std::size_t from) {
    for (;;) {
      const std::string_view v = some(w, from, word.size());
      if (v.size() < word.size()) return std::string_view::npos;
      const std::size_t at = v.find(word);
      if (at != std::string_view::npos) return from + at;
      if (from + v.size() >= size_) return std::string_view::npos;
      from += v.size() - (word.size() - 1);  // a match may begin in the last bytes
    }
  }
  // The first end of line (CR or LF) at or after `from`, or the document's end.
  std::size_t lineEnd(Window& w, std::size_t from) {
    while (from < size_) {
      const std::string_view v = some(w, from, 1);
      const std::size_t at = v.find_first_of("\r\n");
      if (at != std::string_view::npos) return from + at;
      from += v.size();
    }
    return size_;
  }
  // The last `word` that lies whole in [from, to) and passes `accept`, or npos; read backwards in
  // stretches that grow from a few kilobytes, as the word mostly stands close before `to`.
  template <class Accept>
  std::size_t rfind(Window& w, std::string_view word, std::size_t from, std::size_t to, Accept accept) {
    std::size_t stretch = fd_ < 0 ? to : std::min<std::size_t>(4096, w.capacity);
    while (to >= from + word.size()) {
      const std::size_t lo = to - from > stretch ? to - stretch : from;
      const std::string_view v = view(w, lo, to - lo);
      for (std::size_t o = v.rfind(word); o != std::string_view::npos; o = v.rfind(word, o - 1)) {
        if (accept(lo + o)) return lo + o;
        if (o == 0) break;
      }
      if (lo == from) break;
      to = lo + word.size() - 1;  // a word that ends past `lo` is whole in the next stretch
      stretch = std::min(2 * stretch, w.capacity);
    }
    return std::string_view::npos;
  }

  // The pieces of the document from a position on, for a filter's input, read into `w`.
  Input::Pieces pieces(Window& w) {
    return [this, &w](std::size_t from, std::size_t left) { return some(w, from, 1, left); };
  }

 private:
  void fill(Window& w, std::size_t from, std::size_t len) {
    len = std::min(len, size_ - from);
    if (w.bufBytes < len) {
      w.buf.reset(new char[len]);
      w.bufBytes = len;
    }
    std::size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd_, w.buf.get() + got, len - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error("not a valid pdf: read: " + base::errnoText(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::memset(w.buf.get() + got, 0, len - got);
    w.from = from;
    w.len = len;
  }

  std::string_view data_;
  int fd_ = -1;
  std::size_t size_;
  const Window* main_ = nullptr;
};

// The window for the bytes around a keyword (the search's window is kPdfScanWindowBytes).
constexpr std::size_t kScanNearWindow = std::size_t{1} << 12;

// Whether the keyword `word` stands at `at` as a token of its own.
bool keywordAt(ScanBytes& bytes, ScanBytes::Window& w, std::size_t at, std::string_view word) {
  if (bytes.view(w, at, word.size()) != word) return false;
  if (at > 0 && pdfRegular(bytes.byte(w, at - 1))) return false;
  const std::size_t after = at + word.size();
  return after >= bytes.size() || !pdfRegular(bytes.byte(w, after));
}

StreamScan scanStreams(ScanBytes& bytes, std::int64_t maxBytes, std::size_t searchWindow) {
  const std::size_t size = bytes.size();
  const std::size_t nearWindow = std::min(searchWindow, kScanNearWindow);
  ScanBytes::Window search(searchWindow), near(nearWindow), ahead(std::max(nearWindow, searchWindow / 4)),
      input(searchWindow);
  bytes.preferring(search);
  FlateDecoder flate;
  StreamScan scan;
  std::int64_t used = 0;
  // The bytes of the file that first filters may still read: twice the file (a document whose
  // streams do not overlap needs it once). Once it is spent, only streams that begin past all
  // the bytes read so far are decoded, which reads each byte once more at most.
  std::int64_t allowance = 2 * static_cast<std::int64_t>(size);
  std::size_t readUpTo = 0;
  std::size_t scanned = 0;  // the dictionary of the next stream starts no earlier
  std::size_t lastObj = 0;
  // Where the "endstream" keywords of the file are, in order: found as far as the scan has asked
  // (it asks from where it is, so the file is searched once, with the streams, instead of in a
  // pass of its own).
  std::vector<std::size_t> endstreams;
  std::size_t endstreamsSearchedTo = 0;
  bool endstreamsAll = false;
  auto endstreamFrom = [&](std::size_t from) {
    while (!endstreamsAll && (endstreams.empty() || endstreams.back() < from)) {
      const std::size_t e = bytes.find(ahead, "endstream", endstreamsSearchedTo);
      if (e == std::string_view::npos) {
        endstreamsAll = true;
      } else {
        endstreams.push_back(e);
        endstreamsSearchedTo = e + 9;
      }
    }
    const auto it = std::lower_bound(endstreams.begin(), endstreams.end(), from);
    return it == endstreams.end() ? size : *it;
  };
  std::size_t pos = 0;
  while ((pos = bytes.find(search, "stream", pos)) != std::string_view::npos) {
    const std::size_t at = pos;
    pos += 6;
    if (at < scanned || !keywordAt(bytes, near, at, "stream")) continue;
    // The dictionary of a stream begins after its object's "obj" keyword: the last one between
    // the text already passed and this keyword (each stretch of the file is searched once).
    const std::size_t o = bytes.rfind(search, "obj", scanned, at,
                                      [&](std::size_t k) { return keywordAt(bytes, near, k, "obj"); });
    if (o != std::string_view::npos) lastObj = o + 3;
    const std::size_t dictFrom = std::max(scanned, lastObj);
    const std::string_view dict = dictBefore(bytes.view(search, dictFrom, at - dictFrom));
    // The data begins after the end of the keyword's line.
    std::size_t begin = bytes.lineEnd(near, at + 6);
    if (begin < size && bytes.byte(near, begin) == '\r') ++begin;
    if (begin < size && bytes.byte(near, begin) == '\n') ++begin;
    // A stream's data may hold the keyword of another one (a file embedded unfiltered): the
    // search goes on from its first byte, and the allowance bounds what overlaps.
    scanned = begin;
    if (dict.empty()) continue;
    const StreamDict sd = readStreamDict(dict);
    // The text reader never decodes an image: what its data would give does not count.
    if (sd.image || sd.filters.empty()) continue;
    // /EarlyChange 0 anywhere in the dictionary: the later width change of LZW (a misread only
    // changes what is counted for a document that is malformed anyway).
    const bool lateChange = dict.find("/EarlyChange 0") != std::string_view::npos;
    if (allowance <= 0 && begin < readUpTo) continue;
    // The data ends where the reader ends it: at its /Length when "endstream" follows there,
    // else at the first "endstream" from there on; without a /Length at the first "endstream". A
    // /Length the scan cannot read (a reference) leaves the end to the filter: it runs until its
    // data ends, within the allowance.
    std::size_t end = size;
    if (sd.length == kNoLength) {
      end = endstreamFrom(begin);
    } else if (sd.length >= 0) {
      const std::size_t byLength =
          static_cast<std::size_t>(std::min<std::int64_t>(sd.length, static_cast<std::int64_t>(size - begin))) + begin;
      std::size_t k = byLength;
      while (k < size && k - byLength < 32 && pdfSpace(bytes.byte(near, k))) ++k;
      end = bytes.view(near, k, 9) == "endstream" ? byLength : endstreamFrom(byLength);
    }
    std::string kept;
    for (std::size_t k = 0; k < sd.filters.size(); ++k) {
      const std::string& f = sd.filters[k];
      const bool last = k + 1 == sd.filters.size();
      StageOut out(maxBytes - used, !last);
      // The first filter reads the file's bytes, as many as the allowance still gives.
      std::size_t firstBytes = end - begin;
      if (k == 0 && allowance > 0) firstBytes = std::min(firstBytes, static_cast<std::size_t>(allowance));
      Input in = k == 0 ? Input(bytes.pieces(input), begin, firstBytes) : Input(kept);
      std::size_t read = 0;
      if (f == "FlateDecode") {
        read = flate.run(in, out);
      } else if (f == "ASCIIHexDecode") {
        read = decodeASCIIHex(in, out);
      } else if (f == "ASCII85Decode") {
        read = decodeASCII85(in, out);
      } else if (f == "RunLengthDecode") {
        read = decodeRunLength(in, out);
      } else if (f == "LZWDecode") {
        read = decodeLZW(in, out, !lateChange);
      } else {
        break;  // an image codec, or a filter the reader decodes by itself
      }
      if (k == 0) {
        allowance -= static_cast<std::int64_t>(read);
        scan.inputBytes += static_cast<std::int64_t>(read);
        readUpTo = std::max(readUpTo, begin + read);
      }
      used += std::min(out.count(), maxBytes - used);
      scan.decodedBytes = used;
      if (out.over()) {
        throw Error(fmt::format("pdf stream at byte {} exceeds {} bytes uncompressed", at, maxBytes));
      }
      if (last) break;
      kept = out.take();
    }
  }
  return scan;
}

}  // namespace

StreamScan checkPDFStreams(std::string_view data, std::int64_t maxBytes) {
  ScanBytes bytes(data);
  return scanStreams(bytes, maxBytes, kPdfScanWindowBytes);
}

StreamScan checkPDFStreams(int fd, std::size_t size, std::int64_t maxBytes, std::size_t windowBytes) {
  ScanBytes bytes(fd, size);
  return scanStreams(bytes, maxBytes, std::max<std::size_t>(windowBytes, 16));
}

}  // namespace vandu::docs::detail
