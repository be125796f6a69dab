// The store under JSONListPrinter (output/json_list.hpp): the items' text, held line by line as
// the part that differs from the same line of the item before.
#include "output/json_list.hpp"

#include <cstring>

namespace vandu::output::json_list_detail {

namespace {

void putCount(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

std::size_t takeCount(std::string_view in, std::size_t& at) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(in[at++]);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (b < 0x80) return n;
  }
}

// The length of the common start of a and b.
std::size_t commonPrefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Splits `text` at its line breaks: the lines without them (the last one may be empty).
void splitLines(std::string_view text, std::vector<std::string_view>& lines) {
  lines.clear();
  std::size_t start = 0;
  while (true) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    if (!nl) break;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines.push_back(text.substr(start));
}

// How large a piece of the store grows before the next one starts, so the store is never copied
// as a whole while it grows.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

}  // namespace

void LineDeltaStore::add(std::string_view itemText) {
  splitLines(itemText, lines_);
  if (pieces_.empty() || pieces_.back().size() >= kPieceBytes) {
    pieces_.emplace_back();
    pieces_.back().reserve(kPieceBytes + kPieceBytes / 4);
  }
  std::string& out = pieces_.back();
  putCount(out, lines_.size());
  for (std::size_t j = 0; j < lines_.size(); ++j) {
    const std::size_t same = j < previous_.size() ? commonPrefix(lines_[j], previous_[j]) : 0;
    putCount(out, same);
    putCount(out, lines_[j].size() - same);
    out.append(lines_[j].data() + same, lines_[j].size() - same);
  }
  // The lines of this item are what the next one is compared with.
  previousText_.assign(itemText);
  splitLines(previousText_, previous_);
}

void LineDeltaStore::replay(const std::function<void(std::string_view item)>& onItem) const {
  std::string item, before;
  std::vector<std::size_t> ends, beforeEnds;  // where each line of the item ends (its break excluded)
  for (const std::string& piece : pieces_) {
    std::size_t at = 0;
    while (at < piece.size()) {
      const std::size_t count = takeCount(piece, at);
      item.clear();
      ends.clear();
      for (std::size_t j = 0; j < count; ++j) {
        if (j > 0) item.push_back('\n');
        const std::size_t same = takeCount(piece, at);
        const std::size_t rest = takeCount(piece, at);
        if (same > 0) {
          const std::size_t from = j == 0 ? 0 : beforeEnds[j - 1] + 1;
          item.append(before, from, same);
        }
        item.append(piece, at, rest);
        at += rest;
        ends.push_back(item.size());
      }
      onItem(item);
      item.swap(before);
      ends.swap(beforeEnds);
    }
  }
}

}  // namespace vandu::output::json_list_detail
