// The chat relay's four paths (see chat_relay.hpp).
#include "chat/chat_relay.hpp"

#include <charconv>
#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "host/chat_relay_log.hpp"
#include "host/event_log.hpp"

namespace vandu::chat {

namespace {

// The event the OpenClaw hook passes on standard input.
struct hookEvent {
  // The three texts stay empty when the key is absent or null, so the handler tells a missing type
  // apart only by its failing the "message" test.
  std::string type;
  std::string action;
  std::string sessionKey;
  nlohmann::json context;  // an object, or null when absent
};

// Decodes the hook's JSON as Go would decode it into the record: the three texts must be texts
// (or null), the context an object (or null); unknown keys are ignored.
hookEvent decodeHookEvent(const std::string& input) {
  nlohmann::json j = nlohmann::json::parse(input);  // throws parse_error
  hookEvent e;
  // A bare null is valid input: it gives an event with an empty type, which handleHookEvent then
  // logs as a non-message event instead of as invalid JSON.
  if (j.is_null()) return e;
  if (!j.is_object()) throw Error(fmt::format("cannot unmarshal {} into a hook event", j.type_name()));
  // Returning early leaves the field at its empty default. A value of another kind, such as a
  // number for "action", throws, and handleHookEvent turns that into one "Invalid hook event JSON"
  // log line.
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw Error(fmt::format("cannot unmarshal {} into field {} of type string", it->type_name(), key));
    out = it->get<std::string>();
  };
  text("type", e.type);
  text("action", e.action);
  text("sessionKey", e.sessionKey);
  if (auto it = j.find("context"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw Error(fmt::format("cannot unmarshal {} into field context of type object", it->type_name()));
    e.context = *it;
  }
  return e;
}

// Counts bytes, not characters, and serves only the log lines. The caller puts the result through
// base::quote before it is logged.
std::string preview80(const std::string& content) { return content.substr(0, std::min<std::size_t>(80, content.size())); }

// The text of an error for the logs: the exception's message.
std::string errorText(std::exception_ptr ep) {
  // An exception_ptr cannot be looked into directly, so it is thrown again here and caught by
  // type. Something thrown that is not a std::exception has no message and gets the fixed text.
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// ---- Go's %v ------------------------------------------------------------------------------------

std::string goFloatText(double v) {
  // NaN and the infinities must leave here: their printed form has no exponent part, and the
  // std::stoi below would throw on it.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest digits that read back to v, as "d.ddde±x".
  char buf[64];
  // The longest shortest-form double in scientific notation takes 24 characters (sign, 17 digits,
  // point, "e-308"), so 64 bytes hold any value and the error code needs no test.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // std::stoi accepts the sign and leading zeros: 123456789 prints as "1.23456789e+08", which
  // gives the mantissa "1.23456789" and the exponent 8.
  const int exp = std::stoi(sci.substr(e + 1));
  bool neg = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    neg = true;
    mantissa.erase(0, 1);
  }
  // From here the number is its bare digits plus the power of ten of the first digit. The three
  // layouts below only decide where the point and the zeros go.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // %v uses %g with the shortest precision; the exponent form is chosen as if the precision were
  // six: below 1e-4 and from 1e6 up (1e21 in JSON output, but not here).
  std::string out = neg ? "-" : "";
  // 1234567 has the digits "1234567" and exponent 6, so it becomes "1.234567e+06"; 999999 has
  // exponent 5 and stays plain. The exponent is padded to at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += "0";
    out += std::to_string(ae);
    return out;
  }
  // 0.00012 has the digits "12" and exponent -4: three zeros go after the point, giving "0.00012".
  if (exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    return out;
  }
  // The integer part has exp + 1 digits. 100000 has the single digit "1" and intLen 6, so five
  // zeros are appended; 12.5 has the digits "125" and intLen 2, so the point falls after "12".
  const auto intLen = static_cast<std::size_t>(exp + 1);
  if (digits.size() <= intLen) {
    out += digits + std::string(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen) + "." + digits.substr(intLen);
  }
  return out;
}

// Recurses into lists and objects, so a nested value such as {"a":[1,true]} comes out as "map[a:[1
// true]]". Texts are put in without quotes, also inside lists, so the result cannot be parsed
// back.
std::string goValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers take the same way through double as fractions do. A numeric id of 123456789
      // therefore becomes "1.23456789e+08", and integers beyond 2^53 may lose their last digits.
      return goFloatText(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += " ";
        first = false;
        out += goValueText(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann keeps object keys sorted, like Go's %v
        if (!first) out += " ";
        first = false;
        out += k + ":" + goValueText(e);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

std::string stringFromCtx(const nlohmann::json& context, std::string_view key) {
  // An event without a context carries a null here, so this test is also what makes every lookup
  // on such an event give an empty text.
  if (!context.is_object()) return "";
  auto it = context.find(std::string(key));
  if (it == context.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A key that is present with null ends here and gives "<nil>", not an empty text. The callers'
  // empty() tests therefore stand for a missing key or an empty text, not for null.
  return goValueText(*it);
}

// ---- Typed events -------------------------------------------------------------------------------

std::string legacyContentForEvent(const typedEventParams& p) {
  // Types are matched exactly, case included. Where a text is carried it stands last, so colons
  // inside it do not shift the trace or message id before it.
  const std::string& t = p.eventType;
  if (t == "dispatch_end") {
    // With trace "t1", 900 output tokens and a maximum of 800 the content is
    // "AGENT_ACTIVITY:DISPATCH_END:t1:truncated=1:output=900:max=800". The token numbers appear in
    // the content only for a truncated end.
    if (p.truncated) {
      return fmt::format("AGENT_ACTIVITY:DISPATCH_END:{}:truncated=1:output={}:max={}", p.traceID, p.outputTokens,
                         p.maxTokens);
    }
    return "AGENT_ACTIVITY:DISPATCH_END:" + p.traceID;
  }
  if (t == "stream_delta") return fmt::format("STREAM_DELTA:{}:{}", p.traceID, p.text);
  if (t == "stream_reset") return "STREAM_RESET:" + p.traceID;
  if (t == "reasoning_delta") return fmt::format("REASONING_DELTA:{}:{}", p.traceID, p.text);
  if (t == "reasoning_end") return "REASONING_END:" + p.traceID;
  if (t == "agent_activity") return "AGENT_ACTIVITY:" + p.label;
  if (t == "voice_transcribed") return fmt::format("VOICE_TRANSCRIBED:{}:{}", p.targetMessageID, p.text);
  return "";
}

// The structured fields are copied whatever the event type is, so an event whose type has no
// legacy content still carries its text and label.
api::ChatRelayPayload typedEventPayload(const typedEventParams& p, const std::string& instanceDomain) {
  api::ChatRelayPayload body;
  body.Role = "system";
  body.ChannelID = p.channel.empty() ? "vanduchat" : p.channel;
  body.SessionKey = p.session;
  body.TraceID = p.traceID;
  body.InstanceDomain = instanceDomain;
  body.Content = legacyContentForEvent(p);
  body.Text = p.text;
  body.Label = p.label;
  body.Truncated = p.truncated;
  body.OutputTokens = p.outputTokens;
  body.MaxTokens = p.maxTokens;
  body.TargetMessageID = p.targetMessageID;
  // The delivery count alone opens this block: 0 is a real report and is sent, while with -1 a
  // skip count of 2 or a set hadError is left out too.
  if (p.eventType == "dispatch_end" && p.deliveryCount >= 0) {
    body.DeliveryCount = p.deliveryCount;
    body.SkipCount = p.skipCount;
    body.ErrorCount = p.errorCount;
    body.ElapsedMs = p.elapsedMs;
    body.HadError = p.hadError;
  }
  return body;
}

void handleTypedEventRelay(const typedEventParams& p, const RelayEnv& env) {
  const api::ChatRelayPayload body = typedEventPayload(p, env.instanceDomain);
  std::string answer;
  try {
    answer = api::PostChatRelayWithEvent(*env.client, body, p.eventType);
  } catch (...) {
    // wrapError leaves by throwing, so the log line below is reached only when silent. Without
    // silent the caller gets the failure as an exception and has to report it.
    if (!p.silent) {
      wrapError(fmt::format("typed event relay failed (event={})", p.eventType), std::current_exception());
    }
    env.relayLog("error", fmt::format("Typed event relay failed event={}: {}", p.eventType,
                                      errorText(std::current_exception())));
    return;
  }
  env.relayLog("info", fmt::format("Typed event relayed event={} session={} tid={} len={}", p.eventType, p.session,
                                   p.traceID, answer.size()));
}

// ---- Hook events --------------------------------------------------------------------------------

void handleHookEvent(const std::optional<std::string>& input, const std::string& readError, bool silent,
                     const RelayEnv& env) {
  // Runs through a chain of filters, each of which logs and returns, before anything is posted.
  // Only the failed post at the end can throw, and only without silent.
  if (!input) {
    env.relayLog("error", "Failed to read stdin: " + readError);
    return;
  }
  hookEvent ev;
  try {
    ev = decodeHookEvent(*input);
  } catch (const std::exception& e) {
    env.relayLog("error", fmt::format("Invalid hook event JSON: {}", e.what()));
    return;
  }
  if (ev.type != "message") {
    env.relayLog("debug", fmt::format("Non-message event: type={} action={} session={}", ev.type, ev.action,
                                      ev.sessionKey));
    return;
  }
  if (ev.action != "received" && ev.action != "sent") {
    env.relayLog("debug", fmt::format("Unhandled message action: {} session={}", ev.action, ev.sessionKey));
    return;
  }

  // The direction decides the speaker: what the gateway sent is the assistant's, what it received
  // is the user's.
  const std::string role = ev.action == "sent" ? "ai" : "user";
  const std::string content = stringFromCtx(ev.context, "content");
  std::string channel = stringFromCtx(ev.context, "channelId");
  // This default differs from "vanduchat", so a received message without a channel id is not taken
  // for a browser message below and is relayed.
  if (channel.empty()) channel = "webchat";
  const std::string contextMessageID = stringFromCtx(ev.context, "messageId");

  // Written before the skip and the empty-content return, so a message that is never posted still
  // leaves its trace. Readers of the log match the "message:received" part, which comes from type
  // and action, so keep the wording and the place.
  env.relayLog("info", fmt::format("Hook fired: {}:{} session={} channel={} msgId={}", ev.type, ev.action,
                                   ev.sessionKey, channel, contextMessageID.empty() ? "none" : contextMessageID));
  nlohmann::json data = {{"channel", channel}, {"role", role}, {"message_id", contextMessageID}};
  // The length is in bytes. It is left out, not written as 0, when there is no content.
  if (!content.empty()) data["message_len"] = content.size();
  env.chatEvent(role == "ai" ? "msg_outbound" : "msg_inbound", ev.sessionKey, "info", data);

  // Posting this message as well would store it a second time. Only the user's side is skipped:
  // assistant replies on the same channel go on to the post.
  if (role == "user" && channel == "vanduchat") {
    env.relayLog("info", "Skip: VanduChat user message already persisted by browser");
    return;
  }
  if (content.empty()) return;

  api::ChatRelayPayload body;
  body.Content = content;
  body.Role = role;
  body.ChannelID = channel;
  body.SessionKey = ev.sessionKey;
  // The id from the context is kept so that the service and the log name the same message. When
  // one is made here, the log line above has already said "none".
  body.MessageID = contextMessageID.empty() ? env.newMessageID() : contextMessageID;
  body.InstanceDomain = env.instanceDomain;
  body.From = stringFromCtx(ev.context, "from");
  body.To = stringFromCtx(ev.context, "to");
  const std::string preview = base::quote(preview80(content));

  std::string answer;
  try {
    answer = api::PostChatRelay(*env.client, body);
  } catch (...) {
    // Both traces are written before wrapError, because it throws and nothing after it would run.
    // With silent the function returns normally and the traces are the only sign of the failure.
    const std::string err = errorText(std::current_exception());
    env.relayLog("error", fmt::format("POST {} failed: {} | {}", role, err, preview));
    env.chatEvent("msg_relay_failed", ev.sessionKey, "error",
                  nlohmann::json{{"role", role}, {"channel", channel}, {"error", err}});
    if (!silent) wrapError("relay failed", std::current_exception());
    return;
  }
  // The post has succeeded by now, so an odd answer must not turn into an error.
  // {"status":"queued"} logs "queued", an answer that is not a JSON object logs "OK", and an
  // object without a text status logs an empty one.
  std::string status = "OK";
  try {
    nlohmann::json a = nlohmann::json::parse(answer);
    if (!a.is_object()) throw Error("not an object");
    auto it = a.find("status");
    status = (it != a.end() && it->is_string()) ? it->get<std::string>() : "";
  } catch (const std::exception&) {
    status = "OK";
  }
  env.relayLog("info", fmt::format("POST {} → {} | {}", role, status, preview));
}

// ---- Direct relay -------------------------------------------------------------------------------

std::optional<std::string> directRelaySuccessLine(const std::string& role, const std::string& answer) {
  // An answer that cannot be read yields nothing instead of throwing, since the message itself has
  // been posted; the caller chooses what to show then.
  nlohmann::json a;
  try {
    a = nlohmann::json::parse(answer);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!a.is_object()) return std::nullopt;
  auto textOf = [&](const char* key) {
    auto it = a.find(key);
    return (it != a.end() && it->is_string()) ? it->get<std::string>() : std::string();
  };
  const std::string status = textOf("status");
  const std::string id = textOf("id");
  // "First 8 characters": the service's ids are ASCII uuids; cut by code points so a stray
  // multi-byte id is never split inside a character.
  if (base::runeCount(id) >= 8) {
    return fmt::format("Relayed {} message (id={}, status={})", role, base::cutRunes(id, 8), status);
  }
  return fmt::format("Relayed {} message (status={})", role, status);
}

// Unlike the two event paths it neither logs nor catches, so reporting is wholly the caller's
// task.
std::string postDirectRelay(const directRelayParams& p, const RelayEnv& env) {
  api::ChatRelayPayload body;
  body.Content = p.content;
  body.Role = p.role;
  body.ChannelID = p.channel;
  body.SessionKey = p.session;
  body.MessageID = p.messageID.empty() ? env.newMessageID() : p.messageID;
  body.TraceID = p.traceID;
  body.InstanceDomain = env.instanceDomain;
  body.From = p.from;
  body.To = p.to;
  return api::PostChatRelay(*env.client, body);
}

// ---- Defaults -----------------------------------------------------------------------------------

RelayEnv defaultRelayEnv(api::Client* client, std::string instanceDomain) {
  RelayEnv env;
  // The pointer is borrowed: the client must outlive the environment, and it must not be null once
  // a path posts, since each of them dereferences it.
  env.client = client;
  env.instanceDomain = std::move(instanceDomain);
  env.relayLog = [](std::string_view level, std::string_view message) { host::chatRelayLog(level, message); };
  env.chatEvent = [](const std::string& event, const std::string& session, const std::string& level,
                     const nlohmann::json& data) {
    try {
      host::logEntry entry;
      entry.Timestamp = host::logTimestamp(base::now());
      entry.Event = event;
      entry.Session = session;
      entry.Level = level;
      entry.Data = data;
      host::writeLogEntryTo(std::string(host::kEventLogDir), "chat-events", entry);
    } catch (const std::exception&) {
      // The event log is a trace; the relay goes on without it.
    }
  };
  env.newMessageID = [] { return api::GenerateMessageID(); };
  return env;
}

}  // namespace vandu::chat
