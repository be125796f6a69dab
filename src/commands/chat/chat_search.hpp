// `vandu chat-search` and `vandu chat-tail`: the caller's chat history across their instances,
// as a compact table for people or the service's answer unchanged for programs.
#pragma once

#include <string>
#include <string_view>

#include "api/chat_search.hpp"
#include "base/io.hpp"

namespace vandu::commands {

void renderChatSearchTable(const base::IO& io, const api::ChatSearchResponse& answer);
void renderChatTailTable(const base::IO& io, const api::ChatTailResponse& answer);

// An RFC 3339 time as "YYYY-MM-DD HH:MM" in the machine's local zone; other text unchanged.
std::string formatCreatedAt(std::string_view text);

// A message text flattened for one table cell: line breaks as blanks, "**" removed.
std::string cleanSnippet(std::string_view text);
std::string cleanChatBody(std::string_view text);

}  // namespace vandu::commands
