// A JSON list printed exactly as PrintJSON prints a std::vector of the same items, but built one
// item at a time, so a command can encode the items of a long listing while it still fetches the
// rest. The text reaches standard output only at print(): a listing that fails half-way prints
// nothing, as PrintJSON does. Until then the text is held line by line as the part of each line
// that differs from the same line of the item before (the items of a listing share their keys
// and layout), so a listing of a hundred megabytes of text holds a small part of that in memory;
// print() puts the text together again piece by piece as it writes it.
//
//   output::JSONListPrinter<api::Instance> list(ctx.io);
//   api::ListAllInstancePages(c, "", false, [&](auto& page) { for (auto& i : page) list.add(i); });
//   list.print();
#pragma once

#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "output/io.hpp"
#include "output/json.hpp"

namespace vandu::output {

namespace json_list_detail {

// The size of the pieces the held text is kept in and printed in: about a megabyte, so the text
// is never copied as a whole while it grows and goes out in large writes.
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// Texts of items, each held as its lines, and each line as what differs from the same line of
// the item before (see json_list.cpp).
class LineDeltaStore {
 public:
  void add(std::string_view itemText);
  // Calls onItem with the text of each item in order.
  void replay(const std::function<void(std::string_view item)>& onItem) const;

  struct Line {
    std::size_t start, end;  // offsets in the item's text, the line break excluded
  };

 private:
  std::vector<std::string> pieces_;  // the items held, in pieces of about a megabyte
  std::string previousText_;         // the item before, and its lines
  std::vector<Line> previous_;
  std::vector<Line> lines_;  // scratch: the lines of the item being added
};

}  // namespace json_list_detail

template <class T>
class JSONListPrinter {
 public:
  // A list printed on the standard output of `io` (the process-wide IO when none is given).
  explicit JSONListPrinter(const IO& io) : io_(&io) { writer_.beginArray(); }
  JSONListPrinter() : JSONListPrinter(io()) {}
  JSONListPrinter(const JSONListPrinter&) = delete;
  JSONListPrinter& operator=(const JSONListPrinter&) = delete;

  // Encodes one item. Throws "Error formatting JSON: <reason>" (as PrintJSON does) when it
  // cannot be encoded.
  void add(const T& item) {
    try {
      base::writeJSON(writer_, item);
    } catch (const std::exception& e) {
      throw vandu::Error(std::string("Error formatting JSON: ") + e.what(), std::current_exception());
    }
    // text_ holds this item's text (the first one's with the list's "[" before it).
    held_.add(text_);
    text_.clear();
  }

  // Closes the list and prints it with a line break on standard output (C1 characters escaped on
  // a terminal, as PrintJSON does).
  void print() {
    writer_.endArray();
    text_ += '\n';
    // The text goes out in pieces of about a megabyte, each ending after a whole item, so a
    // character never spans two pieces.
    const bool terminal = io_->outIsTerminal();
    std::ostream& out = io_->out();
    std::string piece;
    piece.reserve(json_list_detail::kPieceBytes + json_list_detail::kPieceBytes / 4);
    const auto flush = [&] {
      if (terminal) piece = escapeC1(std::move(piece));
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      piece.clear();
    };
    held_.replay([&](std::string_view item) {
      piece.append(item);
      if (piece.size() >= json_list_detail::kPieceBytes) flush();
    });
    piece += text_;
    flush();
    out.flush();
  }

 private:
  const IO* io_;
  json_list_detail::LineDeltaStore held_;
  std::string text_;
  base::JsonWriter writer_{text_, base::JsonStyle{.indent = true}};
};

}  // namespace vandu::output
