#include "output/prompt.hpp"

#include <istream>
#include <ostream>

#include "base/text.hpp"
#include "output/io.hpp"

namespace vandu::output {

std::string readLine() {
  IO& current = io();
  // What was printed so far (the question) must be visible before waiting for the answer.
  current.out().flush();
  current.err().flush();
  std::string line;
  std::istream& in = current.in();
  char c;
  while (in.get(c)) {
    line += c;
    if (c == '\n') break;
  }
  in.clear();
  return line;
}

bool isYes(std::string_view answer) {
  const std::string lowered = base::toLower(answer);
  const std::string_view trimmed = base::trimSpace(lowered);
  return trimmed == "y" || trimmed == "yes";
}

bool readYes() { return isYes(readLine()); }

}  // namespace vandu::output
