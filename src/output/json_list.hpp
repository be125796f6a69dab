// A JSON list printed exactly as PrintJSON prints a std::vector of the same items, but built one
// item at a time, so a command can encode the items of a long listing while it still fetches the
// rest. The text reaches standard output only at print(): a listing that fails half-way prints
// nothing, as PrintJSON does. The text is kept in chunks of a few megabytes, so a listing of
// many megabytes is never copied as a whole while it grows; printed on the process's standard
// output, the chunks go straight to its descriptor, one write each, past the stream's buffer.
//
//   output::JSONListPrinter<api::Instance> list(ctx.io);
//   api::ListAllInstancePages(c, "", false, [&](auto& page) { for (auto& i : page) list.add(i); });
//   list.print();
#pragma once

#include <exception>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json_record.hpp"
#include "output/io.hpp"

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

  // Closes the list and prints it with a line break on standard output.
  void print() {
    writer_.endArray();
    text_ += '\n';
    std::ostream& out = io_->out();
    if (&out == &std::cout) {
      // What the stream holds goes first; a failed write leaves the stream failed, as a failed
      // write through it would.
      out.flush();
      bool written = true;
      for (const std::string& chunk : chunks_) written = written && base::writeAll(1, chunk) == 0;
      written = written && base::writeAll(1, text_) == 0;
      if (!written) out.setstate(std::ios::badbit);
      return;
    }
    for (const std::string& chunk : chunks_) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    out.flush();
  }

 private:
  static constexpr std::size_t kChunkBytes = std::size_t{4} << 20;
  const IO* io_;
  std::vector<std::string> chunks_;
  std::string text_;
  base::JsonWriter writer_{text_, base::JsonStyle{.indent = true}};
};

}  // namespace vandu::output
