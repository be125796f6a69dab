// Splitting text into lines and into white-space separated fields, as the probe parsers read
// command output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vandu::base {

// Go's strings.Fields: the runs of non-white-space characters (Unicode white space included).
std::vector<std::string> splitFields(std::string_view s);
// Splits on "\n" (every piece kept, also the empty ones).
std::vector<std::string> splitLines(std::string_view s);

}  // namespace vandu::base
