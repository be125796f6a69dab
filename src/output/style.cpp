/*
 * Builds a style's escape sequence from its properties and wraps text in it line by line.
 */
#include "output/style.hpp"

#include <fmt/format.h>

#include "output/io.hpp"

namespace vandu::output {

std::string Style::sequence() const {
  std::string params;
  const auto add = [&](const std::string& p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  // ownStyleParameters in print.cpp accepts only this order (bold, faint, colour), so a change
  // here must be made there too.
  if (bold_) add("1");
  if (faint_) add("2");
  if (fg_ >= 0) {
    // The first sixteen palette entries have their own short codes (30-37, 90-97), which every
    // colour terminal knows; the rest use the 256-colour form.
    if (fg_ < 8) {
      add(std::to_string(30 + fg_));
    } else if (fg_ < 16) {
      // Red is entry 9 and gives 90 + 9 - 8 = 91.
      add(std::to_string(90 + fg_ - 8));
    } else {
      add(fmt::format("38;5;{}", fg_));
    }
  }
  // render relies on the empty result to leave the text unwrapped.
  if (params.empty()) return "";
  return "\x1b[" + params + "m";
}

std::string Style::render(std::string_view text, bool color) const {
  const std::string seq = sequence();
  if (!color || seq.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += seq;
    out += line;
    out += "\x1b[0m";
    // Tested after the line is written, so text ending in a line break gets one more, empty,
    // styled line.
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace vandu::output
