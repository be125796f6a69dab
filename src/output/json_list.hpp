// A JSON list printed exactly as PrintJSON prints a std::vector of the same items, but built one
// item at a time, so a command can encode the items of a long listing while it still fetches the
// rest. The text reaches standard output only at print(): a listing that fails half-way prints
// nothing, as PrintJSON does. The text is kept in chunks of about a megabyte, so a listing of
// many megabytes is never copied as a whole while it grows.
//
//   output::JSONListPrinter<api::Instance> list(ctx.io);
//   api::ListAllInstancePages(c, "", false, [&](auto& page) { for (auto& i : page) list.add(i); });
//   list.print();
#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "output/io.hpp"
#include "output/json.hpp"

namespace vandu::output {

template <class T>
class JSONListPrinter {
 public:
  // A list printed on the standard output of `io` (the process-wide IO when none is given).
  explicit JSONListPrinter(const IO& io) : io_(&io) {
    text_.reserve(kChunkBytes + kChunkBytes / 4);
    writer_.beginArray();
  }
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
    if (text_.size() >= kChunkBytes) {
      // The writer keeps appending to text_; the full chunk moves out and text_ starts afresh.
      chunks_.push_back(std::move(text_));
      text_ = std::string();
      text_.reserve(kChunkBytes + kChunkBytes / 4);
    }
  }

  // Closes the list and prints it with a line break on standard output (C1 characters escaped on
  // a terminal, as PrintJSON does).
  void print() {
    writer_.endArray();
    text_ += '\n';
    // A chunk ends after a whole item, so a character never spans two chunks.
    const bool terminal = io_->outIsTerminal();
    std::ostream& out = io_->out();
    for (std::string& chunk : chunks_) {
      if (terminal) chunk = escapeC1(std::move(chunk));
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    if (terminal) text_ = escapeC1(std::move(text_));
    out.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    out.flush();
  }

 private:
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  const IO* io_;
  std::vector<std::string> chunks_;
  std::string text_;
  base::JsonWriter writer_{text_, base::JsonStyle{.indent = true}};
};

}  // namespace vandu::output
