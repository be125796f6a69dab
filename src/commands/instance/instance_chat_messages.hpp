// `vandu instance chat-messages`: the chat messages the service stores for an instance, with the
// source of each and, on request, the outcome of the AI request that answered a user message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/instance_chat.hpp"
#include "base/io.hpp"

namespace vandu::commands {

// Prints the message list of a chat-messages answer; withAi adds the AI-request lines under user
// messages. An answer that does not decode is printed as PrintRawJSON prints it.
void renderChatMessages(const base::IO& io, std::string_view data, bool withAi);

// The "└─ AI request: …" line printed under a user message.
void printAiRequestLine(const base::IO& io, const api::ChatAiRequest& request);

// The role in five columns, coloured by role when color is on; an unknown role unchanged and plain.
std::string formatRole(std::string_view role, bool color);

}  // namespace vandu::commands
