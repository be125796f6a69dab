// JSON on standard output of the IO given: PrintJSON writes any value (record, list, tree) indented by two spaces
// with Go's encoding rules (base/json.hpp); PrintRawJSON re-prints JSON bytes from the API with the
// keys of every object sorted, or the bytes as they came when they are not JSON.
//
// On a terminal the C1 control characters (U+0080-U+009F) in strings are written as \u0080 …
// \u009f, since a terminal may act on them (U+009B starts a control sequence as ESC [ does); the
// encoder escapes the C0 ones anyway. A pipe or file gets the encoder's bytes unchanged.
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
// Prints encoded JSON text as it is, with the C1 characters of its strings escaped when standard
// output is a terminal (see above). PrintJSON and the list printer end here.
void PrintJSONText(const IO& io, std::string text);

// The encoded JSON text with every C1 character (U+0080-U+009F, the bytes C2 80 … C2 9F, which in
// JSON text only occur inside strings) written as a \u escape.
std::string escapeC1(std::string text);

template <class T>
void PrintJSON(const IO& io, const T& value) {
  std::string text;
  try {
    text = base::toJSONText(value, base::JsonStyle{.indent = true});
  } catch (const std::exception& e) {
    throw vandu::Error(std::string("Error formatting JSON: ") + e.what(), std::current_exception());
  }
  text += '\n';
  PrintJSONText(io, std::move(text));
}

// Decodes `data` as JSON (numbers as doubles, as Go's decoder does for `any`) and prints it with
// PrintJSON, so object keys come out sorted and the layout re-indented. Bytes that are not JSON
// are printed unchanged and followed by a line break (on a terminal without control characters
// other than newline and tab).
void PrintRawJSON(const IO& io, std::string_view data);

}  // namespace vandu::output
