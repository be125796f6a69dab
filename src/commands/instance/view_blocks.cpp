// Block titles shared by the diagnostic views.
#include "commands/instance/view_blocks.hpp"

#include "output/io.hpp"
#include "output/style.hpp"

namespace vandu::commands {

// Width counts copies, not bytes: 3 copies of "─" take 9 bytes in UTF-8. Zero or a negative width
// gives an empty string.
std::string ruleLine(int width, std::string_view ch) {
  std::string out;
  for (int i = 0; i < width; ++i) out += ch;
  return out;
}

// The line breaks stay outside the styled parts.
std::string blockTitle(std::string_view title, int width, bool color) {
  return "\n" + output::Bold.render(title, color) + "\n" + output::Gray.render(ruleLine(width), color) + "\n";
}

void printBlockTitle(const base::IO& io, std::string_view title, int width) {
  io.out() << blockTitle(title, width, io.color());
}

}  // namespace vandu::commands
