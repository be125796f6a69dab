// `vandu instance chat-timeline`: the chat lifecycle events that the service recorded for an
// instance's web chat, in the order received, grouped under headings by chat session.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api/instance_chat.hpp"
#include "base/io.hpp"

namespace vandu::commands {

// Prints the timeline of a chat-events answer on standard output; an answer that does not
// decode is printed as PrintRawJSON prints it.
void renderChatTimeline(const base::IO& io, std::string_view data);

// The coloured one-character icon of an event type (plain when color is off).
std::string timelineIcon(std::string_view eventType, bool color);
// "[clt]" for the source "client", else "[srv]", in gray.
std::string sourceTag(std::string_view source, bool color);
// The clock time (HH:MM:SS) of an RFC 3339 time in its own offset, in gray; a text that is not a
// time shows its first 19 characters.
std::string formatEventTime(std::string_view isoTime, bool color);
// "— " and the event's details by type, or the empty text when there are none.
std::string formatEventDetail(const api::ChatEvent& event, bool color);

}  // namespace vandu::commands
