// Splitting text into white-space separated fields, as the probe parsers read command output
// (lines: splitLines of base/text).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"  // splitLines

namespace vandu::base {

// Go's strings.Fields: the runs of non-white-space characters (Unicode white space included).
std::vector<std::string> splitFields(std::string_view s);

}  // namespace vandu::base
