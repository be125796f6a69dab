// The web-chat plugin's local webhook as a client sees it: the bearer token OpenClaw's
// configuration holds for it, and one POST of a user message to 127.0.0.1 on the plugin's port,
// exactly as the service sends a message typed in the browser (`chat-dispatch`, `compact`, and
// the plugin's own approval bridge speak the same form).
#pragma once

#include <chrono>
#include <string>

namespace vandu::chat {

// The plugin's listening port.
inline constexpr int kVanduChatPort = 42000;
// The webhook's path on that port.
inline constexpr const char* kVanduChatWebhookPath = "/webhook/vanduchat";

// channels.vanduchat.webhookToken of <home>/.openclaw/openclaw.json, trimmed. Errors: "read
// <path>: …", "parse <path>: …" (not a JSON object), and "channels.vanduchat.webhookToken not set
// in <path> — is VanduChat configured?" when the section or the token is missing, not of the
// right kind, or blank.
std::string readVanduChatWebhookToken(const std::string& home);

// "http://127.0.0.1:<port>/webhook/vanduchat".
std::string localWebhookURL(int port);

struct WebhookAnswer {
  long status = 0;
  std::string body;
};

// POSTs {"message": message, "session_key": sessionKey} (keys in this order) with the bearer
// token. A status of any kind is an answer; no answer at all (refused, timed out) throws
// "POST <url>: <cause> (is the gateway running?)". The token never appears in an error.
WebhookAnswer postLocalWebhook(int port, const std::string& token, const std::string& message,
                               const std::string& sessionKey,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vandu::chat
