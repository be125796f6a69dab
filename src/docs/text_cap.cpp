// The extraction's text under its cap (docs/text_cap.hpp).
#include "docs/text_cap.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.hpp"

namespace vandu::docs::detail {

namespace {

[[noreturn]] void tooMuchText() { throw Error(fmt::format("extracted text exceeds {} bytes", kMaxTextBytes)); }

// White space among ASCII characters, as the splitter tells it.
bool capAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

void CappedText::append(std::string_view s, Span hint) {
  if (truncated_ || s.empty()) return;
  if (split_.empty()) {
    // White space that cannot show: before the text starts, past the cut, or past the byte limit.
    if (hint == Span::AllSpace && (!started_ || atLimit() || pendingDropped_)) return;
    if (hint == Span::HasNonSpace && started_ && atLimit()) {
      truncated_ = true;
      return;
    }
  }
  // Runs of plain ASCII (most of any text) are taken in blocks; the other bytes go through the
  // splitter one character at a time, each stretch of them with the ASCII byte that follows, so
  // that the splitter never holds a cut character while a block is taken.
  auto feedRunes = [this](std::string_view bytes) {
    split_.feed(bytes, [this](std::string_view r, bool space) { return rune(r, space); });
  };
  std::size_t i = 0;
  if (!split_.empty()) {
    // A character cut at the end of the last chunk: its bytes and the stretch after them.
    std::size_t j = 0;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    i = std::min(j + 1, s.size());
    feedRunes(s.substr(0, i));
  }
  while (i < s.size() && !truncated_) {
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i && !asciiRun(s.substr(i, j - i))) return;
    if (j == s.size()) return;
    std::size_t k = j;
    while (k < s.size() && static_cast<unsigned char>(s[k]) >= 0x80) ++k;
    const std::size_t end = std::min(k + 1, s.size());
    feedRunes(s.substr(j, end - j));
    i = end;
  }
}

// What rune() does for each byte of `run` (ASCII only), a block at a time.
bool CappedText::asciiRun(std::string_view run) {
  std::size_t i = 0;
  const std::size_t n = run.size();
  while (i < n) {
    if (!started_) {
      while (i < n && capAsciiSpace(run[i])) ++i;
      if (i == n) return true;
      started_ = true;
    }
    if (atLimit()) {
      while (i < n && capAsciiSpace(run[i])) ++i;
      if (i == n) return true;
      truncated_ = true;
      return false;
    }
    const std::size_t take = max_ > 0 ? std::min(max_ - count_, n - i) : n - i;
    const std::string_view block = run.substr(i, take);
    if (pendingDropped_ || text_.size() + pending_.size() + block.size() > kMaxTextBytes) {
      // Near the byte limit: character by character.
      for (char c : block) {
        if (!rune(std::string_view(&c, 1), capAsciiSpace(c))) return false;
      }
      i += take;
      continue;
    }
    std::size_t last = block.size();
    while (last > 0 && capAsciiSpace(block[last - 1])) --last;
    if (last == 0) {
      pending_.append(block);
    } else {
      text_.append(pending_);
      std::string().swap(pending_);
      text_.append(block.substr(0, last));
      pending_.append(block.substr(last));
    }
    count_ += block.size();
    i += take;
  }
  return true;
}

bool CappedText::rune(std::string_view bytes, bool space) {
  if (!started_) {
    if (space) return true;
    started_ = true;
  }
  if (atLimit()) {
    if (space) return true;
    truncated_ = true;
    return false;
  }
  if (space) {
    if (pendingDropped_) return true;
    if (text_.size() + pending_.size() + bytes.size() > kMaxTextBytes) {
      pendingDropped_ = true;
      return true;
    }
    pending_.append(bytes);
  } else {
    if (pendingDropped_ || text_.size() + pending_.size() + bytes.size() > kMaxTextBytes) tooMuchText();
    text_.append(pending_);
    std::string().swap(pending_);
    text_.append(bytes);
  }
  ++count_;
  return true;
}

std::pair<std::string, bool> CappedText::finish() {
  split_.flush([this](std::string_view bytes, bool space) { return rune(bytes, space); });
  if (!truncated_) return {std::move(text_), false};
  // A cut text is written out again character by character, so invalid bytes become U+FFFD.
  const std::string kept = text_ + pending_;
  std::string out;
  out.reserve(kept.size());
  for (std::size_t pos = 0; pos < kept.size();) {
    const base::Rune r = base::decodeRune(kept, pos);
    base::appendRune(out, r.value);
    pos += r.size;
  }
  return {std::move(out), true};
}

void PieceText::append(std::string_view s, Span hint) {
  if (s.empty()) return;
  if (split_.empty() && keptAll_) {
    if (hint == Span::AllSpace) return;
    if (hint == Span::HasNonSpace) {
      nonEmpty_ = more_ = true;
      return;
    }
  }
  if (keptAll_ && more_) return;
  split_.feed(s, [this](std::string_view bytes, bool space) { return rune(bytes, space); });
}

bool PieceText::rune(std::string_view bytes, bool space) {
  if (!space) nonEmpty_ = true;
  if (keptAll_) {
    if (!space) {
      more_ = true;
      return false;
    }
    return true;
  }
  kept_.append(bytes);
  ++chars_;
  if ((max_ > 0 && chars_ == max_) || kept_.size() > kMaxTextBytes) keptAll_ = true;
  return true;
}

void PieceText::close() {
  split_.flush([this](std::string_view bytes, bool space) { return rune(bytes, space); });
}

void PieceText::drop() {
  close();
  std::string().swap(kept_);
  chars_ = 0;
  keptAll_ = true;
  more_ = nonEmpty_;
}

void PieceText::writeTo(CappedText& out) const {
  out.append(kept_);
  if (more_) out.append("x", Span::HasNonSpace);
}

PieceJoiner::PieceJoiner(CappedText& out, std::string label, std::size_t count, int maxChars)
    : out_(out),
      label_(std::move(label)),
      max_(maxChars > 0 ? static_cast<std::size_t>(maxChars) : 0),
      waiting_(count, PieceText(maxChars)),
      arrived_(count, false) {}

void PieceJoiner::add(std::size_t rank, PieceText piece) {
  piece.close();
  waiting_[rank] = std::move(piece);
  arrived_[rank] = true;
  while (next_ < arrived_.size() && arrived_[next_]) {
    write(next_, waiting_[next_]);
    waiting_[next_] = PieceText(0);
    ++next_;
  }
  boundWaiting();
}

void PieceJoiner::write(std::size_t rank, const PieceText& piece) {
  if (!piece.nonEmpty()) return;
  if (out_.full()) return;
  if (wrote_) out_.append("\n\n");
  out_.append(fmt::format("--- {} {} ---\n", label_, rank + 1));
  piece.writeTo(out_);
  wrote_ = true;
}

// Pieces that wait for an earlier one keep at most what the output could still show: once the
// waiting pieces before one hold the whole character limit, its own text can never appear (the
// output is cut before it), and without a limit, waiting text past the byte limit can only end
// in the error for too much text.
void PieceJoiner::boundWaiting() {
  std::size_t chars = 0, bytes = 0;
  for (std::size_t r = next_; r < arrived_.size(); ++r) {
    if (!arrived_[r]) continue;
    PieceText& p = waiting_[r];
    if (!p.nonEmpty()) {
      p.drop();
      continue;
    }
    if (max_ > 0 && chars >= max_) {
      p.drop();
      continue;
    }
    chars += p.keptChars();
    bytes += p.keptBytes();
    if (bytes > kMaxTextBytes) tooMuchText();
  }
}

}  // namespace vandu::docs::detail
