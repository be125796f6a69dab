// The instance's chat channel into the user's chat: relay posts of messages and typed chat
// events, the typing signal, and the two plain helpers every sender on an instance uses
// (GenerateMessageID).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// The body of a chat relay post: one chat message or one typed chat event.
struct ChatRelayPayload {
  std::string ActionType{};  // "sent" (from the agent) or "received"; filled in when empty
  std::string Content{};
  std::string Role{};  // "ai" for the agent, else the sender's role
  std::string ChannelID{};
  std::string SessionKey{};
  std::string MessageID{};
  std::string TraceID{};
  std::string InstanceDomain{};
  std::string Timestamp{};  // RFC 3339; filled in when empty
  std::string From{};
  std::string To{};
  std::string Text{};   // text of "stream_delta", "reasoning_delta", "voice_transcribed"
  std::string Label{};  // label of "agent_activity"
  bool Truncated = false;
  std::int64_t OutputTokens = 0;
  std::int64_t MaxTokens = 0;
  std::string TargetMessageID{};
  std::optional<std::int64_t> DeliveryCount{};
  std::optional<std::int64_t> SkipCount{};
  std::optional<std::int64_t> ErrorCount{};
  std::optional<std::int64_t> ElapsedMs{};
  bool HadError = false;
  std::vector<double> Waveform{};  // peak levels of a voice message
  std::int64_t Duration = 0;     // seconds of a voice message
};
VANDU_JSON_RECORD(ChatRelayPayload, field(&ChatRelayPayload::ActionType, "action_type"),
                  field(&ChatRelayPayload::Content, "content"),
                  field(&ChatRelayPayload::Role, "role"),
                  field(&ChatRelayPayload::ChannelID, "channel_id", omitEmpty),
                  field(&ChatRelayPayload::SessionKey, "session_key", omitEmpty),
                  field(&ChatRelayPayload::MessageID, "message_id", omitEmpty),
                  field(&ChatRelayPayload::TraceID, "trace_id", omitEmpty),
                  field(&ChatRelayPayload::InstanceDomain, "instance_domain", omitEmpty),
                  field(&ChatRelayPayload::Timestamp, "timestamp", omitEmpty),
                  field(&ChatRelayPayload::From, "from", omitEmpty),
                  field(&ChatRelayPayload::To, "to", omitEmpty),
                  field(&ChatRelayPayload::Text, "text", omitEmpty),
                  field(&ChatRelayPayload::Label, "label", omitEmpty),
                  field(&ChatRelayPayload::Truncated, "truncated", omitEmpty),
                  field(&ChatRelayPayload::OutputTokens, "output_tokens", omitEmpty),
                  field(&ChatRelayPayload::MaxTokens, "max_tokens", omitEmpty),
                  field(&ChatRelayPayload::TargetMessageID, "target_message_id", omitEmpty),
                  field(&ChatRelayPayload::DeliveryCount, "delivery_count", omitEmpty),
                  field(&ChatRelayPayload::SkipCount, "skip_count", omitEmpty),
                  field(&ChatRelayPayload::ErrorCount, "error_count", omitEmpty),
                  field(&ChatRelayPayload::ElapsedMs, "elapsed_ms", omitEmpty),
                  field(&ChatRelayPayload::HadError, "had_error", omitEmpty),
                  field(&ChatRelayPayload::Waveform, "waveform", omitEmpty),
                  field(&ChatRelayPayload::Duration, "duration", omitEmpty))

// The body of a typing signal.
struct ChatTypingPayload {
  std::string ChannelID{};
  std::string SessionKey{};
  std::string TraceID{};
  std::string InstanceDomain{};
  std::string Role{};      // "ai" when left empty
  std::string Activity{};  // what the agent is doing, e.g. "Writing code"
};
VANDU_JSON_RECORD(ChatTypingPayload, field(&ChatTypingPayload::ChannelID, "channel_id", omitEmpty),
                  field(&ChatTypingPayload::SessionKey, "session_key", omitEmpty),
                  field(&ChatTypingPayload::TraceID, "trace_id", omitEmpty),
                  field(&ChatTypingPayload::InstanceDomain, "instance_domain", omitEmpty),
                  field(&ChatTypingPayload::Role, "role"),
                  field(&ChatTypingPayload::Activity, "activity", omitEmpty))

// POST a chat message. A copy of `p` goes out with an empty timestamp set to the current UTC
// time (RFC 3339, whole seconds) and an empty action type set to "sent" for role "ai", else
// "received"; the caller's record stays as it was. The answer comes back raw.
std::string PostChatRelay(Client& c, const ChatRelayPayload& p);
// The same carrying the header "X-Vandu-Event" with `eventType` when it is not empty
// ("stream_delta", "dispatch_end", …).
std::string PostChatRelayWithEvent(Client& c, const ChatRelayPayload& p,
                                   std::string_view eventType);
// POST a typing signal (role "ai" when empty); the answer comes back raw.
std::string PostChatTyping(Client& c, const ChatTypingPayload& p);

// A new chat message id: "vd-", the Unix time in milliseconds, "-" and six lower-case hex digits
// from a cryptographic random source, so ids made in the same instant still differ.
std::string GenerateMessageID();

}  // namespace vandu::api
