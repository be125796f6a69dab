// `vandu instance chat-debug`: every layer of an instance's chat pipeline in one report, from the
// service's live diagnosis, with the trace of each chat message through the chat-events log.
#pragma once

#include <string_view>

#include "base/io.hpp"
#include "base/time.hpp"

namespace vandu::commands {

// Prints the report for a live-diagnosis answer on standard output. Never fails: an answer that
// is not a JSON object is printed as PrintRawJSON prints it.
void renderChatDebug(const base::IO& io, std::string_view data);

// Parses an RFC 3339 time ("Z" or an offset, up to nine fraction digits). Throws vandu::Error.
base::Time parseTraceTimestamp(std::string_view text);

}  // namespace vandu::commands
