// The chat history records of an instance.
#include "api/instance_chat.hpp"

#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in instance_chat.hpp.
VANDU_JSON_CODEC(ChatAiRequest)
VANDU_JSON_CODEC(ChatMessage)
VANDU_JSON_CODEC(ChatMessages)
VANDU_JSON_CODEC(ChatEvent)
VANDU_JSON_CODEC(ChatTimeline)

ChatMessages decodeChatMessages(const nlohmann::json& tree) { return base::fromJSON<ChatMessages>(tree); }

ChatTimeline decodeChatTimeline(const nlohmann::json& tree) { return base::fromJSON<ChatTimeline>(tree); }

}  // namespace vandu::api
