// The chat relay: the funnel through which the instance's chat traffic reaches the service. Four
// modes, one post each: a raw OpenClaw hook event from standard input, a typed chat event of the
// web-chat plugin (with the "X-Vandu-Event" header), a direct message, and a typing signal. The
// hook and typed-event paths trace themselves in the relay log /tmp/chat-relay.log, whose fixed
// texts ("Hook fired: message:received") the gateway restart logic reads to tell whether a chat
// is in flight; the hook path also writes chat-events entries into the event log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api/chat_relay.hpp"

namespace vandu::api {
class Client;
}

namespace vandu::chat {

// A JSON value in Go's default printed form (%v of a decoded value): a text as it is, a number
// in the shortest general form with an exponent from one million up (123456789 → "1.23456789e+08", 100000 → "100000"), true/false, null as "<nil>", lists as
// "[a b]" and objects as "map[k:v …]" with sorted keys.
std::string goValueText(const nlohmann::json& v);

// The number in Go's %v form for a float64.
std::string goFloatText(double v);

// context[key] as text: a text value as it is, any other present value in its default printed
// form (goValueText); a missing key or a context that is not an object gives "".
std::string stringFromCtx(const nlohmann::json& context, std::string_view key);

// The flags of a typed event, in the command's order.
struct typedEventParams {
  std::string eventType;
  std::string session;
  std::string channel;
  std::string traceID;
  std::string text;
  std::string label;
  bool truncated = false;
  std::int64_t outputTokens = 0;
  std::int64_t maxTokens = 0;
  std::string targetMessageID;
  std::int64_t deliveryCount = -1;  // -1: not reported
  std::int64_t skipCount = 0;
  std::int64_t errorCount = 0;
  std::int64_t elapsedMs = 0;
  bool hadError = false;
  bool silent = false;
};

// The legacy `content` a typed event still carries beside its structured fields
// ("AGENT_ACTIVITY:DISPATCH_END:<trace>", "STREAM_DELTA:<trace>:<text>" …; "" for an unknown type).
std::string legacyContentForEvent(const typedEventParams& p);

// The body of a typed event: role "system", channel (default "vanduchat"), session, trace id,
// domain, legacy content and the structured fields; the four counts only for "dispatch_end" with
// a delivery count of 0 or more.
api::ChatRelayPayload typedEventPayload(const typedEventParams& p, const std::string& instanceDomain);

// What the relay needs from its surroundings; tests replace the writers.
struct RelayEnv {
  api::Client* client = nullptr;
  std::string instanceDomain;
  // One relay-log line (host::chatRelayLog by default).
  std::function<void(std::string_view level, std::string_view message)> relayLog;
  // One chat-events entry: event, session, level and data (host::writeLogEntryTo into
  // /tmp/openclaw, failures ignored, by default).
  std::function<void(const std::string& event, const std::string& session, const std::string& level,
                     const nlohmann::json& data)>
      chatEvent;
  // A new message id (api::GenerateMessageID by default).
  std::function<std::string()> newMessageID;
};

// The environment with the default writers and the given client and domain.
RelayEnv defaultRelayEnv(api::Client* client, std::string instanceDomain);

// The hook path. `input` is standard input as read, or nothing with `readError` set when it could
// not be read. Never fails on its input: unreadable or invalid input and events it does not relay
// are logged and return normally. A failed post is logged (relay log and chat events) and then
// thrown as "relay failed: …" unless `silent`.
void handleHookEvent(const std::optional<std::string>& input, const std::string& readError, bool silent,
                     const RelayEnv& env);

// The typed-event path: one post with the event type as "X-Vandu-Event". Success is logged; a
// failure is logged and swallowed with `silent`, else thrown as "typed event relay failed
// (event=…): …".
void handleTypedEventRelay(const typedEventParams& p, const RelayEnv& env);

// The direct relay's input.
struct directRelayParams {
  std::string content;
  std::string role;
  std::string channel;
  std::string session;
  std::string messageID;
  std::string traceID;
  std::string from;
  std::string to;
};

// The direct relay's success line, or nothing when the answer is not a JSON object:
// "Relayed <role> message (id=<first 8>, status=<status>)" or "Relayed <role> message (status=…)".
std::optional<std::string> directRelaySuccessLine(const std::string& role, const std::string& answer);

// Posts one message (content and role must be set; the id is made when empty) and returns the
// raw answer. Errors of the post are thrown as they come.
std::string postDirectRelay(const directRelayParams& p, const RelayEnv& env);

}  // namespace vandu::chat
