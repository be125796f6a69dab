// JSON on standard output of the IO given: PrintJSON writes any value (record, list, tree) indented by two spaces
// with Go's encoding rules (base/json.hpp); PrintRawJSON re-prints JSON bytes from the API with the
// keys of every object sorted, or the bytes as they came when they are not JSON.
#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "output/io.hpp"

namespace vandu::output {

// Prints `value` as two-space indented JSON and a line break on standard output. When the value
// cannot be encoded (a NaN or infinite number), nothing reaches standard output and the error
// "Error formatting JSON: <reason>" is thrown, so the command fails instead of ending with exit
// code 0 and no output.
template <class T>
void PrintJSON(const IO& io, const T& value) {
  std::string text;
  try {
    text = base::toJSONText(value, base::JsonStyle{.indent = true});
  } catch (const std::exception& e) {
    throw vandu::Error(std::string("Error formatting JSON: ") + e.what(), std::current_exception());
  }
  text += '\n';
  io.out() << text;
  io.out().flush();
}

// Decodes `data` as JSON (numbers as doubles, as Go's decoder does for `any`) and prints it with
// PrintJSON, so object keys come out sorted and the layout re-indented. Bytes that are not JSON
// are printed unchanged and followed by a line break (on a terminal without control characters
// other than newline and tab).
void PrintRawJSON(const IO& io, std::string_view data);

}  // namespace vandu::output
