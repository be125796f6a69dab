/*
 * Prints, cuts and replaces text for the chat views, handing results back as new strings that
 * outlive the viewed input.
 */
#include "commands/instance/chat_view_util.hpp"

#include "base/text.hpp"
#include "output/io.hpp"
#include "output/print.hpp"

namespace vandu::commands::chatview {

void emit(const base::IO& io, std::string_view text) {
  auto& out = io;
  if (out.outIsTerminal()) {
    out.out() << output::terminalSafe(text);
  } else {
    out.out() << text;
  }
}

std::string runeSlice(std::string_view s, std::size_t from, std::size_t count) {
  std::string_view head = base::cutRunes(s, from);
  // The head's byte length is the slice's start: in "héllo" with from = 2 the head takes 3 bytes,
  // leaving "llo".
  std::string_view rest = s.substr(head.size());
  return std::string(base::cutRunes(rest, count));
}

std::string cutBytesWithEllipsis(std::string_view s, std::size_t maxBytes,
                                 std::string_view ellipsis) {
  if (s.size() <= maxBytes) return std::string(s);
  std::string out(base::cutBytes(s, maxBytes));
  out += ellipsis;
  return out;
}

std::string cutRunesWithEllipsis(std::string_view s, std::size_t maxRunes) {
  // A limit of 0 means no cut, which also keeps maxRunes - 1 from wrapping around.
  if (maxRunes == 0 || base::runeCount(s) <= maxRunes) return std::string(s);
  std::string out(base::cutRunes(s, maxRunes - 1));
  out += "\u2026";
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` would match without moving pos, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace vandu::commands::chatview
