/*
 * Writes JSON text to an IO, escaping C1 control characters when a terminal reads it. Raw bytes
 * are re-encoded through PrintJSON if they parse, and otherwise pass through OutsideText.
 */
#include "output/json.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "output/print.hpp"

namespace vandu::output {

std::string escapeC1(std::string text) {
  if (text.find('\xc2') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (text[i] == '\xc2' && next >= 0x80 && next <= 0x9f) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void PrintJSONText(const IO& io, std::string text) {
  if (io.outIsTerminal()) text = escapeC1(std::move(text));
  io.out() << text;
  io.out().flush();
}

void PrintRawJSON(const IO& io, std::string_view data) {
  if (auto tree = base::tryParseJSON(data)) {
    PrintJSON(io, *tree);
    return;
  }
  io.out() << OutsideText(io, data) << '\n';
  io.out().flush();
}


}  // namespace vandu::output
