// A JSON list printed exactly as PrintJSON prints a std::vector of the same items, but built one
// item at a time, so a command can encode the items of a long listing while it still fetches the
// rest. The text reaches standard output only at print(): a listing that fails half-way prints
// nothing, as PrintJSON does.
//
//   output::JSONListPrinter<api::Instance> list;
//   api::ListAllInstancePages(c, "", false, [&](auto& page) { for (auto& i : page) list.add(i); });
//   list.print();
#pragma once

#include <exception>
#include <ostream>
#include <string>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "output/io.hpp"

namespace vandu::output {

template <class T>
class JSONListPrinter {
 public:
  JSONListPrinter() { writer_.beginArray(); }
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
  }

  // Closes the list and prints it with a line break on standard output.
  void print() {
    writer_.endArray();
    text_ += '\n';
    io().out() << text_;
    io().out().flush();
  }

 private:
  std::string text_;
  base::JsonWriter writer_{text_, base::JsonStyle{.indent = true}};
};

}  // namespace vandu::output
