// Small helpers shared by the chat views of an instance (chat-debug, chat-timeline,
// chat-messages, chat-search, chat-tail): printing to standard output with text from the
// service made safe for a terminal, and cuts of text that never split a UTF-8 character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/io.hpp"

namespace vandu::commands::chatview {

// Writes `text` to the current standard output. On a terminal, control characters other than
// newline, tab and colour sequences are removed first (texts from the service and the instance
// must not move the cursor or retitle the window); to a pipe or file the bytes go unchanged.
void emit(const base::IO& io, std::string_view text);

// Characters [from, from+count) of s, counted in code points, so no character is split.
std::string runeSlice(std::string_view s, std::size_t from, std::size_t count);

// s when it has at most maxBytes bytes; otherwise its longest prefix of at most maxBytes bytes
// that ends on a character boundary, followed by `ellipsis`.
std::string cutBytesWithEllipsis(std::string_view s, std::size_t maxBytes,
                                 std::string_view ellipsis = "...");

// s when it has at most maxRunes characters; otherwise its first maxRunes-1 characters and "…".
std::string cutRunesWithEllipsis(std::string_view s, std::size_t maxRunes);

// Every occurrence of `from` in s replaced by `to`.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace vandu::commands::chatview
