// The chat relay's text log /tmp/chat-relay.log: one line "<UTC time> [<level>] <message>" per
// event. The gateway restart service writes its failed chat notices there and reads the file to
// tell whether a chat is in flight; the web-chat plugin and the chat commands write to it too.
#pragma once

#include <string>
#include <string_view>

#include "base/time.hpp"

namespace vandu::host {

inline constexpr std::string_view kChatRelayLogPath = "/tmp/chat-relay.log";

// The line chatRelayLog writes: RFC 3339 UTC time with up to nine fractional digits, " [",
// level, "] ", message, line feed.
std::string chatRelayLogLine(const base::Time& t, std::string_view level, std::string_view message);

// Appends one line to /tmp/chat-relay.log (created 0600, append mode, one write, opened through
// openSharedTmpFile, so a planted link or a file of another account is refused). A file that
// cannot be opened or written gets nothing and nothing is reported. Never fails its caller.
void chatRelayLog(std::string_view level, std::string_view message);

// The same into another file at another time (for tests and tools).
void chatRelayLogTo(const std::string& path, const base::Time& t, std::string_view level, std::string_view message);

}  // namespace vandu::host
