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

#include "base/io.hpp"
#include "base/json_record.hpp"

namespace vandu::commands {

struct inlineAiRequest {
  std::int64_t StatusCode = 0;
  std::string Model{};
  std::optional<std::int64_t> LatencyMs{};
  std::optional<std::string> ErrorDetails{};
  std::optional<std::int64_t> MessageCount{};
  std::string CreatedAt{};
};
VANDU_JSON_RECORD(inlineAiRequest, field(&inlineAiRequest::StatusCode, "status_code"),
                  field(&inlineAiRequest::Model, "model"),
                  field(&inlineAiRequest::LatencyMs, "latency_ms"),
                  field(&inlineAiRequest::ErrorDetails, "error_details"),
                  field(&inlineAiRequest::MessageCount, "message_count"),
                  field(&inlineAiRequest::CreatedAt, "created_at"))

struct chatMessage {
  std::string ID{};
  std::string Role{};
  std::string Content{};
  std::optional<double> Duration{};
  std::optional<std::map<std::string, nlohmann::json>> Metadata{};
  std::string CreatedAt{};
  std::optional<inlineAiRequest> AiRequest{};
};
VANDU_JSON_RECORD(chatMessage, field(&chatMessage::ID, "id"), field(&chatMessage::Role, "role"),
                  field(&chatMessage::Content, "content"), field(&chatMessage::Duration, "duration"),
                  field(&chatMessage::Metadata, "metadata"),
                  field(&chatMessage::CreatedAt, "created_at"),
                  field(&chatMessage::AiRequest, "ai_request"))

struct chatMessagesResult {
  std::vector<chatMessage> Messages{};
  std::int64_t Total = 0;
  bool HasMore = false;
};
VANDU_JSON_RECORD(chatMessagesResult, field(&chatMessagesResult::Messages, "messages"),
                  field(&chatMessagesResult::Total, "total"),
                  field(&chatMessagesResult::HasMore, "has_more"))

// Prints the message list of a chat-messages answer; withAi adds the AI-request lines under user
// messages. An answer that does not decode is printed as PrintRawJSON prints it.
void renderChatMessages(const base::IO& io, std::string_view data, bool withAi);

// The "└─ AI request: …" line printed under a user message.
void printAiRequestLine(const base::IO& io, const inlineAiRequest& request);

// The role in five columns, coloured by role when color is on; an unknown role unchanged and plain.
std::string formatRole(std::string_view role, bool color);

}  // namespace vandu::commands
