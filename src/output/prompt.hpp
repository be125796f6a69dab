// Reading the answer to a y/N question from standard input of the current IO.
#pragma once

#include <string>
#include <string_view>

namespace vandu::output {

// Reads one line from standard input, up to and including the line break. At the end of the
// input whatever was read counts (possibly nothing); a read error is not reported.
std::string readLine();

// True when the answer, lower-cased and trimmed of white space, is "y" or "yes".
bool isYes(std::string_view answer);

// readLine() judged by isYes(): the answer to "Continue? [y/N] ".
bool readYes();

}  // namespace vandu::output
