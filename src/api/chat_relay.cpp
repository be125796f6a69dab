// Chat relay posts, typing signals, the instance's domain and chat message ids.
#include "api/chat_relay.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace vandu::api {

// Codecs of the records declared in chat_relay.hpp.
VANDU_JSON_CODEC(ChatRelayPayload)
VANDU_JSON_CODEC(ChatTypingPayload)

std::string PostChatRelay(Client& c, const ChatRelayPayload& p) {
  return PostChatRelayWithEvent(c, p, "");
}

std::string PostChatRelayWithEvent(Client& c, const ChatRelayPayload& p,
                                   std::string_view eventType) {
  ChatRelayPayload out = p;
  if (out.Timestamp.empty()) out.Timestamp = base::formatRFC3339(base::inUTC(base::now()));
  // Only the exact role "ai" counts as sent; an empty role gives "received", unlike
  // PostChatTyping, which turns it into "ai".
  if (out.ActionType.empty()) out.ActionType = out.Role == "ai" ? "sent" : "received";
  constexpr std::string_view path = "/api/v1/my/chat_webhook";
  // Without an event type no X-Vandu-Event header is added, which is the path PostChatRelay takes.
  if (eventType.empty()) return c.Post(path, out);
  // `out` is a local copy with no use after this, so it can be moved into the body.
  return c.PostWithHeaders(path, JSONBody(std::move(out)),
                           {{"X-Vandu-Event", std::string(eventType)}});
}

std::string PostChatTyping(Client& c, const ChatTypingPayload& p) {
  ChatTypingPayload out = p;
  if (out.Role.empty()) out.Role = "ai";
  return c.Post("/api/v1/my/chat_typing", out);
}

std::string GenerateMessageID() {
  // For example vd-1700000000000-3fa09c; the random part has 16^6, about 16.8 million, values for
  // each millisecond.
  return fmt::format("vd-{}-{}", base::unixMillis(base::now()), base::randomHex(6));
}

}  // namespace vandu::api
