// The local webhook client; see local_webhook.hpp.
#include "chat/local_webhook.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::chat {

// Walks the configuration one object at a time and carries a missing step forward as a null
// pointer or an empty optional, so an absent section and an absent token both end at the single
// blank check below.
std::string readVanduChatWebhookToken(const std::string& home) {
  const std::string path = openclaw::openclawJsonPath(home);
  // A JSON null reads as an empty object (then the token is "not set").
  const nlohmann::json root = openclaw::readOpenclawJsonAt(path, path, openclaw::NullDocument::ReadsAsEmpty);
  const nlohmann::json* channels = base::objectAt(root, "channels");
  const nlohmann::json* section = channels ? base::objectAt(*channels, "vanduchat") : nullptr;
  std::optional<std::string> token = section ? base::textAt(*section, "webhookToken") : std::nullopt;
  std::string trimmed = token ? std::string(base::trimSpace(*token)) : std::string();
  // A value of spaces only trims to nothing and counts as not set, so a caller never receives a
  // blank token.
  if (trimmed.empty()) {
    throw Error(fmt::format("channels.vanduchat.webhookToken not set in {} — is VanduChat configured?", path));
  }
  return trimmed;
}

std::string localWebhookURL(int port) { return fmt::format("http://127.0.0.1:{}{}", port, kVanduChatWebhookPath); }

WebhookAnswer postLocalWebhook(int port, const std::string& token, const std::string& message,
                               const std::string& sessionKey, std::chrono::milliseconds timeout) {
  const std::string url = localWebhookURL(port);
  // ordered_json keeps the keys in insertion order, so message is written before session_key.
  nlohmann::ordered_json body = {{"message", message}, {"session_key", sessionKey}};
  base::HttpGetOptions opts;
  opts.timeout = timeout;
  base::HttpResponse res;
  try {
    // The status is not examined here: an answer such as 401 goes back to the caller, and only an
    // exception from the request becomes an Error.
    res = base::httpPost(url, base::toJSONText(body),
                         {"Content-Type: application/json", "Authorization: Bearer " + token}, opts);
  } catch (const std::exception& e) {
    throw Error(fmt::format("POST {}: {} (is the gateway running?)", url, e.what()));
  }
  return {res.status, res.body};
}

}  // namespace vandu::chat
