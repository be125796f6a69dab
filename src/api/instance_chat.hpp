// The chat history of an instance as the service stores it: the messages (GetChatMessages) and
// the events of its web chat (GetChatTimeline), both in api/instances.hpp. Their metadata is free
// JSON, so a file that holds these records needs nlohmann/json.hpp (through base/json.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_record.hpp"

namespace vandu::api {

// The outcome of the AI request that answered a user message (GetChatMessages with AI requests).
struct ChatAiRequest {
  std::int64_t StatusCode = 0;
  std::string Model{};
  std::optional<std::int64_t> LatencyMs{};
  std::optional<std::string> ErrorDetails{};
  std::optional<std::int64_t> MessageCount{};
  std::string CreatedAt{};
};
VANDU_JSON_RECORD(ChatAiRequest, field(&ChatAiRequest::StatusCode, "status_code"),
                  field(&ChatAiRequest::Model, "model"), field(&ChatAiRequest::LatencyMs, "latency_ms"),
                  field(&ChatAiRequest::ErrorDetails, "error_details"),
                  field(&ChatAiRequest::MessageCount, "message_count"),
                  field(&ChatAiRequest::CreatedAt, "created_at"))

// One stored chat message.
struct ChatMessage {
  std::string ID{};
  std::string Role{};
  std::string Content{};
  std::optional<double> Duration{};
  std::optional<std::map<std::string, nlohmann::json>> Metadata{};
  std::string CreatedAt{};
  std::optional<ChatAiRequest> AiRequest{};
};
VANDU_JSON_RECORD(ChatMessage, field(&ChatMessage::ID, "id"), field(&ChatMessage::Role, "role"),
                  field(&ChatMessage::Content, "content"), field(&ChatMessage::Duration, "duration"),
                  field(&ChatMessage::Metadata, "metadata"), field(&ChatMessage::CreatedAt, "created_at"),
                  field(&ChatMessage::AiRequest, "ai_request"))

// The answer of GetChatMessages.
struct ChatMessages {
  std::vector<ChatMessage> Messages{};
  std::int64_t Total = 0;
  bool HasMore = false;
};
VANDU_JSON_RECORD(ChatMessages, field(&ChatMessages::Messages, "messages"),
                  field(&ChatMessages::Total, "total"), field(&ChatMessages::HasMore, "has_more"))

// One recorded event of an instance's web chat.
struct ChatEvent {
  std::string ID{};
  std::string EventType{};
  std::string Source{};
  std::string SessionID{};
  std::map<std::string, nlohmann::json> Metadata{};
  std::string CreatedAt{};
};
VANDU_JSON_RECORD(ChatEvent, field(&ChatEvent::ID, "id"), field(&ChatEvent::EventType, "event_type"),
                  field(&ChatEvent::Source, "source"), field(&ChatEvent::SessionID, "session_id"),
                  field(&ChatEvent::Metadata, "metadata"), field(&ChatEvent::CreatedAt, "created_at"))

// The answer of GetChatTimeline.
struct ChatTimeline {
  std::vector<ChatEvent> Events{};
  std::int64_t Total = 0;
};
VANDU_JSON_RECORD(ChatTimeline, field(&ChatTimeline::Events, "events"), field(&ChatTimeline::Total, "total"))

// The answers decoded leniently (see base/json_record.hpp) from a parsed tree, so the caller can
// clean their texts first; a tree that does not decode throws the decoding error unchanged.
ChatMessages decodeChatMessages(const nlohmann::json& tree);
ChatTimeline decodeChatTimeline(const nlohmann::json& tree);

}  // namespace vandu::api
