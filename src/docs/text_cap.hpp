// The text of one extraction, built as the document is read and bounded by what the caller can
// be given: the character limit of the cut (or, without one, a fixed number of bytes). Whatever a
// document repeats or nests, memory follows the output, not the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace vandu::docs::detail {

// The most bytes an extraction's text may hold before it is cut; a text that would be longer
// (only possible without a character limit, or with one above about eight million) is refused
// with "extracted text exceeds 33554432 bytes".
inline constexpr std::size_t kMaxTextBytes = 33554432;

// What a caller knows of a chunk before it is looked at: nothing, that it is all white space, or
// that it holds some character that is not. A hint lets a chunk repeated many times (a shared
// string of a workbook) cost nothing once it can no longer change the text.
enum class Span { Unknown, AllSpace, HasNonSpace };

// Complete UTF-8 characters out of chunks that may split one: the bytes of a character cut at
// the end of a chunk wait for the next one.
class RuneSplitter {
 public:
  // Calls fn(bytes, isSpace) for every character of `carried + s` that is complete; stops early
  // when fn returns false (the rest is dropped).
  template <typename Fn>
  void feed(std::string_view s, Fn&& fn);
  // Calls fn for what is left over: a cut character, one invalid byte at a time.
  template <typename Fn>
  void flush(Fn&& fn);
  bool empty() const { return carry_.empty(); }

 private:
  std::string carry_;
};

// The finished text: white space trimmed from both ends, then cut to `maxChars` code points
// (invalid bytes count one each and become U+FFFD in a cut text). Characters past the cut are
// only looked at until one that is not white space shows the text was cut.
class CappedText {
 public:
  explicit CappedText(int maxChars) : max_(maxChars > 0 ? static_cast<std::size_t>(maxChars) : 0) {}

  void append(std::string_view s, Span hint = Span::Unknown);
  // Nothing appended from now on can change the result.
  bool full() const { return truncated_; }
  // The character limit (0: none).
  std::size_t maxChars() const { return max_; }
  // The text and whether it was cut.
  std::pair<std::string, bool> finish();

 private:
  bool rune(std::string_view bytes, bool space);
  bool asciiRun(std::string_view run);
  bool atLimit() const { return max_ > 0 && count_ == max_; }

  std::size_t max_;
  RuneSplitter split_;
  bool started_ = false;        // a character that is not white space was kept
  std::string text_;            // kept, up to the last character that is not white space
  std::string pending_;         // white space after it (trimmed if nothing else follows)
  bool pendingDropped_ = false; // white space past the byte limit was not kept
  std::size_t count_ = 0;       // characters in text_ and pending_
  bool truncated_ = false;
};

// The text of one slide or sheet, kept as far as the output can show it (its first `maxChars`
// characters, or kMaxTextBytes bytes), with whether it holds anything but white space and
// whether such characters follow what was kept.
class PieceText {
 public:
  explicit PieceText(int maxChars) : max_(maxChars > 0 ? static_cast<std::size_t>(maxChars) : 0) {}

  void append(std::string_view s, Span hint = Span::Unknown);
  bool nonEmpty() const { return nonEmpty_; }
  std::size_t keptChars() const { return chars_; }
  std::size_t keptBytes() const { return kept_.size(); }
  // The limit was reached: nothing more is kept.
  bool keptAll() const { return keptAll_; }
  // Ends the piece: a character cut at its very end counts as the invalid bytes it is.
  void close();
  // Forgets the kept text (when text before it already fills the output).
  void drop();
  // Appends the kept text to `out`, and a character that is not white space when more followed.
  void writeTo(CappedText& out) const;

 private:
  bool rune(std::string_view bytes, bool space);

  std::size_t max_;
  RuneSplitter split_;
  std::string kept_;
  std::size_t chars_ = 0;
  bool keptAll_ = false;  // the limit was reached: later characters are not kept
  bool nonEmpty_ = false;
  bool more_ = false;  // a character that is not white space was not kept
};

// Slides or sheets written in their sorted order ("--- <label> N ---\n<text>", the empty ones
// left out but counted, "\n\n" between them) although the archive may hand them over in any
// order. Those that arrive early wait, and their kept text is dropped once the text of the ones
// before them fills the output.
class PieceJoiner {
 public:
  PieceJoiner(CappedText& out, std::string label, std::size_t count, int maxChars);
  void add(std::size_t rank, PieceText piece);

 private:
  void write(std::size_t rank, const PieceText& piece);
  void boundWaiting();

  CappedText& out_;
  std::string label_;
  std::size_t max_;
  std::vector<PieceText> waiting_;
  std::vector<bool> arrived_;
  std::size_t next_ = 0;
  bool wrote_ = false;
};

// ---- RuneSplitter ----

namespace cap_internal {
// Whether `t` (shorter than four bytes) is the start of a valid character cut short.
inline bool cutCharacter(std::string_view t) {
  const auto c0 = static_cast<unsigned char>(t[0]);
  const std::size_t need = c0 >= 0xC2 && c0 <= 0xDF ? 2 : c0 >= 0xE0 && c0 <= 0xEF ? 3 : c0 >= 0xF0 && c0 <= 0xF4 ? 4 : 1;
  if (t.size() >= need) return false;
  for (std::size_t i = 1; i < t.size(); ++i) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1 && c0 == 0xE0) lo = 0xA0;
    if (i == 1 && c0 == 0xED) hi = 0x9F;
    if (i == 1 && c0 == 0xF0) lo = 0x90;
    if (i == 1 && c0 == 0xF4) hi = 0x8F;
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < lo || c > hi) return false;
  }
  return true;
}
}  // namespace cap_internal

template <typename Fn>
void RuneSplitter::feed(std::string_view s, Fn&& fn) {
  std::string joined;
  std::string_view data = s;
  if (!carry_.empty()) {
    joined = carry_;
    joined.append(s);
    carry_.clear();
    data = joined;
  }
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto c = static_cast<unsigned char>(data[pos]);
    if (c < 0x80) {
      if (!fn(data.substr(pos, 1), c == ' ' || (c >= '\t' && c <= '\r'))) return;
      ++pos;
      continue;
    }
    const base::Rune r = base::decodeRune(data, pos);
    if (r.size == 1 && data.size() - pos < 4 && cap_internal::cutCharacter(data.substr(pos))) {
      carry_.assign(data.substr(pos));
      return;
    }
    if (!fn(data.substr(pos, r.size), base::isSpaceRune(r.value))) return;
    pos += r.size;
  }
}

template <typename Fn>
void RuneSplitter::flush(Fn&& fn) {
  const std::string left = std::move(carry_);
  carry_.clear();
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!fn(std::string_view(left).substr(i, 1), false)) return;
  }
}

}  // namespace vandu::docs::detail
