// The one table layout of the tool: no borders or separator lines, every cell left-aligned and
// padded to its column's width in display columns (escape sequences count as nothing), two blanks
// after every cell, header texts in capitals, cells wider than 30 columns wrapped at blanks.
//
//   output::Table t(ctx.io, {"name", "status"});
//   t.append({"alpha", output::StatusIcon("running")});
//   t.render();
#pragma once

#include <string>
#include <vector>

namespace vandu::base {
class IO;
}

namespace vandu::output {

using base::IO;

class Table {
 public:
  // A table bound to the standard output of `io` (a command passes ctx.io).
  Table(const IO& io, std::vector<std::string> headers);
  // A table bound to standard output of the process-wide IO.
  explicit Table(std::vector<std::string> headers);

  // Adds one row of cell texts. A row with fewer cells than columns gets empty cells.
  void append(std::vector<std::string> row);

  // Prints the table: the header line (also when there are no rows), then every row.
  void render();

  // The widest a cell may be before it is wrapped.
  static constexpr std::size_t kWrapWidth = 30;

 private:
  const IO* io_;
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

// The header form of a text: "_" becomes a blank, "." too unless each neighbour it has is a
// digit or a blank; then trimmed and in capitals ("api_url" -> "API URL", "v1.2" -> "V1.2").
std::string tableHeader(const std::string& text);

// A cell's lines: line breaks become blanks; a cell wider than `limit` columns is wrapped at
// blanks into lines of at most `limit` columns with the least ragged right edge, and a word wider
// than `limit` stays whole (the limit then grows to that word's width).
std::vector<std::string> wrapCell(const std::string& text, std::size_t limit);

}  // namespace vandu::output
