// Chat relay posts, typing signals, the instance's domain and chat message ids.
#include "api/chat_relay.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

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
  if (out.ActionType.empty()) out.ActionType = out.Role == "ai" ? "sent" : "received";
  constexpr std::string_view path = "/api/v1/my/chat_webhook";
  if (eventType.empty()) return c.Post(path, out);
  return c.PostWithHeaders(path, JSONBody(std::move(out)),
                           {{"X-Vandu-Event", std::string(eventType)}});
}

std::string PostChatTyping(Client& c, const ChatTypingPayload& p) {
  ChatTypingPayload out = p;
  if (out.Role.empty()) out.Role = "ai";
  return c.Post("/api/v1/my/chat_typing", out);
}


namespace detail {

std::string randomHex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string bytes((n + 1) / 2, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(bytes.data());
  if (!bytes.empty() && RAND_bytes(buf, static_cast<int>(bytes.size())) != 1) {
    throw Error("random source failed");
  }
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(bytes[i / 2]);
    out += kDigits[i % 2 == 0 ? b >> 4 : b & 0xF];
  }
  return out;
}

}  // namespace detail

std::string GenerateMessageID() {
  return fmt::format("vd-{}-{}", base::unixMillis(base::now()), detail::randomHex(6));
}

}  // namespace vandu::api
