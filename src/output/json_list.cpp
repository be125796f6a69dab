// The store under JSONListPrinter (output/json_list.hpp): the items' text, held line by line as
// what differs from the same line of the item before.
//
// An item is held as its number of lines and then steps, each either "the next n lines are those
// of the item before" or one line given as the length of its common start with the same line of
// the item before and the rest of its bytes. Numbers are written in 7-bit groups, low first.
#include "output/json_list.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vandu::output::json_list_detail {

namespace {

// Writes n in 7-bit groups at p; returns the end.
char* putCount(char* p, std::size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  return p;
}

std::size_t takeCount(const std::string& in, std::size_t& at) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(in[at++]);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (b < 0x80) return n;
  }
}

// The length of the common start of a and b.
std::size_t commonPrefix(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Where the lines of `text` start and end (line breaks excluded; the last line may be empty).
void splitLines(std::string_view text, std::vector<LineDeltaStore::Line>& lines) {
  lines.clear();
  std::size_t start = 0;
  while (true) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    if (!nl) break;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    lines.push_back({start, end});
    start = end + 1;
  }
  lines.push_back({start, text.size()});
}

}  // namespace

void LineDeltaStore::add(std::string_view itemText) {
  splitLines(itemText, lines_);
  if (pieces_.empty() || pieces_.back().size() >= kPieceBytes) {
    pieces_.emplace_back();
    pieces_.back().reserve(kPieceBytes + kPieceBytes / 4);
  }
  std::string& out = pieces_.back();
  char head[32];
  out.append(head, static_cast<std::size_t>(putCount(head, lines_.size()) - head));
  std::size_t same = 0;  // lines just passed that equal the item before's
  for (std::size_t j = 0; j < lines_.size(); ++j) {
    const Line& line = lines_[j];
    const std::size_t size = line.end - line.start;
    std::size_t common = 0;
    if (j < previous_.size()) {
      const Line& before = previous_[j];
      const std::size_t beforeSize = before.end - before.start;
      common = commonPrefix(itemText.data() + line.start, previousText_.data() + before.start,
                            std::min(size, beforeSize));
      if (common == size && size == beforeSize) {
        ++same;
        continue;
      }
    }
    char* p = head;
    if (same > 0) p = putCount(p, same << 1);
    same = 0;
    p = putCount(p, (common << 1) | 1);
    p = putCount(p, size - common);
    out.append(head, static_cast<std::size_t>(p - head));
    out.append(itemText.data() + line.start + common, size - common);
  }
  if (same > 0) out.append(head, static_cast<std::size_t>(putCount(head, same << 1) - head));
  // This item is what the next one is compared with.
  previousText_.assign(itemText);
  previous_.swap(lines_);
}

void LineDeltaStore::replay(const std::function<void(std::string_view item)>& onItem) const {
  std::string item, before;
  std::vector<Line> lines, beforeLines;
  for (const std::string& piece : pieces_) {
    std::size_t at = 0;
    while (at < piece.size()) {
      const std::size_t count = takeCount(piece, at);
      item.clear();
      lines.clear();
      while (lines.size() < count) {
        if (!lines.empty()) item.push_back('\n');
        const std::size_t step = takeCount(piece, at);
        if ((step & 1) == 0) {
          // Lines j … j+n-1 of the item before, one stretch of its text.
          const std::size_t j = lines.size(), n = step >> 1;
          const std::size_t from = beforeLines[j].start, to = beforeLines[j + n - 1].end;
          const std::size_t offset = item.size() - from;
          item.append(before, from, to - from);
          for (std::size_t k = j; k < j + n; ++k) {
            lines.push_back({beforeLines[k].start + offset, beforeLines[k].end + offset});
          }
          continue;
        }
        const std::size_t common = step >> 1;
        const std::size_t rest = takeCount(piece, at);
        const std::size_t start = item.size();
        if (common > 0) item.append(before, beforeLines[lines.size()].start, common);
        item.append(piece, at, rest);
        at += rest;
        lines.push_back({start, item.size()});
      }
      onItem(item);
      item.swap(before);
      lines.swap(beforeLines);
    }
  }
}

}  // namespace vandu::output::json_list_detail
