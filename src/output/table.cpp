/*
 * Lays out text cells as a borderless table and writes it to an output stream. Adding a row only
 * stores it; rendering takes each cell through wrapping into a list of lines, measures those lines
 * to get the column widths, then pads and joins them. Header texts are rewritten before they are
 * wrapped. The wrapping splits a cell at blanks and raises the limit to its widest word, a
 * condition the line-breaking search relies on.
 */
#include "output/table.hpp"

#include <algorithm>
#include <limits>
#include <ostream>

#include "base/text.hpp"
#include "output/io.hpp"
#include "output/print.hpp"

namespace vandu::output {

namespace {

// Only ASCII digits and the blanks listed here count, so a dot beside any other character, a
// letter for instance, becomes a blank in a header.
bool isDigitOrSpace(char32_t r) {
  return (r >= '0' && r <= '9') || r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' ||
         r == 0x85 || r == 0xA0 || r == 0x3000;
}

// Splits the cell's words at single blanks, so runs of blanks survive as empty words.
std::vector<std::string> splitBlanks(const std::string& s) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sp = s.find(' ', start);
    // Runs at least once, so even an empty string gives one empty word and the result is never an
    // empty list.
    words.push_back(s.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return words;
}

// Breaks words into lines of at most `limit` columns, minimising the sum of the squared gaps at
// the right edge of every line but the last.
std::vector<std::string> wrapWords(const std::vector<std::string>& words, std::size_t limit) {
  const std::size_t n = words.size();
  std::vector<long long> width(n);
  for (std::size_t i = 0; i < n; ++i) width[i] = static_cast<long long>(base::displayWidth(words[i]));
  const auto lineWidth = [&](std::size_t from, std::size_t to) {  // words[from..to], inclusive
    long long w = 0;
    for (std::size_t k = from; k <= to; ++k) w += width[k] + (k > from ? 1 : 0);
    return w;
  };
  const auto lim = static_cast<long long>(limit);
  constexpr long long kOverlong = 100000;
  std::vector<long long> cost(n, std::numeric_limits<long long>::max());
  std::vector<std::size_t> next(n, n);
  // Goes from the last word to the first, because cost[ii] builds on the finished cost[j] of later
  // words. With limit 6 and word widths 3, 2, 2, 5, the best costs are 0 for the last word, 16, 1,
  // and then 10: breaking after the first word costs 9 + 1, filling the first line costs 0 + 16.
  for (std::size_t ii = n; ii-- > 0;) {
    if (lineWidth(ii, n - 1) <= lim) {
      cost[ii] = 0;
      next[ii] = n;
      continue;
    }
    // Needs every word to fit the limit, as wrapCell ensures; a last word that is too wide would
    // leave its cost at the maximum, and adding to that overflows.
    for (std::size_t j = ii + 1; j < n; ++j) {
      const long long w = lineWidth(ii, j - 1);
      const long long gap = lim - w;
      long long c = gap * gap + cost[j];
      if (w > lim) c += kOverlong;
      // The strict comparison gives a tie to the earlier break.
      if (c < cost[ii]) {
        cost[ii] = c;
        next[ii] = j;
      }
    }
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n;) {
    std::string line;
    for (std::size_t k = i; k < next[i]; ++k) {
      if (k > i) line += ' ';
      line += words[k];
    }
    lines.push_back(std::move(line));
    i = next[i];
  }
  return lines;
}

}  // namespace

std::string tableHeader(const std::string& text) {
  std::vector<char32_t> runes;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < text.size();) {
    const base::Rune r = base::decodeRune(text, i);
    runes.push_back(r.value);
    pieces.push_back(text.substr(i, r.size));
    i += r.size;
  }
  std::string replaced;
  for (std::size_t i = 0; i < runes.size(); ++i) {
    // Neighbours are looked up in the original runes, so in "a_.5" the dot still sees "_" and
    // becomes a blank. A dot with no neighbours stays.
    if (runes[i] == '_') {
      replaced += ' ';
    } else if (runes[i] == '.' && ((i != 0 && !isDigitOrSpace(runes[i - 1])) ||
                                   (i + 1 != runes.size() && !isDigitOrSpace(runes[i + 1])))) {
      replaced += ' ';
    } else {
      replaced += pieces[i];
    }
  }
  const std::string_view trimmed = base::trimSpace(replaced);
  // A header made of blanks keeps one, so its column stays visible.
  if (trimmed.empty() && !text.empty()) return std::string(1, ' ');
  return base::toUpper(trimmed);
}

std::vector<std::string> wrapCell(const std::string& text, std::size_t limit) {
  std::string flat = text;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  if (base::displayWidth(flat) <= limit) return {flat};
  const std::vector<std::string> words = splitBlanks(flat);
  // Widening to the longest word here gives wrapWords at least one fitting line for each word.
  for (const auto& w : words) limit = std::max(limit, base::displayWidth(w));
  return wrapWords(words, limit);
}

Table::Table(std::vector<std::string> headers) : Table(io(), std::move(headers)) {}

// Keeps only the address, so the IO must outlive the table.
Table::Table(const IO& io, std::vector<std::string> headers) : io_(&io), headers_(std::move(headers)) {}

void Table::append(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

void Table::render() {
  const bool terminal = io_->outIsTerminal();
  std::size_t columns = headers_.size();
  // A row longer than the header list adds columns, whose header cells are empty.
  for (const auto& row : rows_) columns = std::max(columns, row.size());

  // Every line of every cell, header first.
  using Cell = std::vector<std::string>;
  std::vector<std::vector<Cell>> lines;
  const auto cellLines = [&](const std::string& text) {
    return wrapCell(terminal ? terminalSafe(text) : text, kWrapWidth);
  };
  std::vector<Cell> header;
  for (std::size_t c = 0; c < columns; ++c) {
    header.push_back(cellLines(c < headers_.size() ? tableHeader(headers_[c]) : std::string()));
  }
  lines.push_back(std::move(header));
  for (const auto& row : rows_) {
    std::vector<Cell> cells;
    for (std::size_t c = 0; c < columns; ++c) cells.push_back(cellLines(c < row.size() ? row[c] : std::string()));
    lines.push_back(std::move(cells));
  }

  std::vector<std::size_t> widths(columns, 0);
  for (const auto& row : lines) {
    for (std::size_t c = 0; c < columns; ++c) {
      for (const auto& l : row[c]) widths[c] = std::max(widths[c], base::displayWidth(l));
    }
  }

  std::string out;
  for (const auto& row : lines) {
    std::size_t height = 0;
    // Each cell has at least one line, so a row of empty cells still prints a line; with no
    // columns at all nothing is printed.
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (std::size_t h = 0; h < height; ++h) {
      for (std::size_t c = 0; c < columns; ++c) {
        const std::string& text = h < row[c].size() ? row[c][h] : std::string();
        out += text;
        // Cannot wrap below zero, since widths[c] is the maximum over these same lines. Text of
        // width 5 in a column of 10 gets 7 blanks.
        out.append(widths[c] - base::displayWidth(text) + 2, ' ');
      }
      out += '\n';
    }
  }
  io_->out() << out;
  io_->out().flush();
}

}  // namespace vandu::output
