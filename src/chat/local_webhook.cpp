// The local webhook client; see local_webhook.hpp.
#include "chat/local_webhook.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"

namespace vandu::chat {

std::string readVanduChatWebhookToken(const std::string& home) {
  const std::string path = home + "/.openclaw/openclaw.json";
  std::string text;
  try {
    text = base::readFile(path);
  } catch (...) {
    wrapError("read " + path, std::current_exception());
  }
  nlohmann::json root;
  try {
    root = base::parseJSON(text);
  } catch (...) {
    wrapError("parse " + path, std::current_exception());
  }
  // A JSON null reads as an empty object (then the token is "not set").
  if (root.is_null()) root = nlohmann::json::object();
  if (!root.is_object()) {
    const char* kind = root.is_array() ? "array" : root.is_string() ? "string" : root.is_number() ? "number" : "bool";
    throw Error(fmt::format("parse {}: json: cannot unmarshal {} into Go value of type map[string]interface {{}}", path, kind));
  }
  const nlohmann::json* channels = base::objectAt(root, "channels");
  const nlohmann::json* section = channels ? base::objectAt(*channels, "vanduchat") : nullptr;
  std::optional<std::string> token = section ? base::textAt(*section, "webhookToken") : std::nullopt;
  std::string trimmed = token ? std::string(base::trimSpace(*token)) : std::string();
  if (trimmed.empty()) {
    throw Error(fmt::format("channels.vanduchat.webhookToken not set in {} — is VanduChat configured?", path));
  }
  return trimmed;
}

std::string localWebhookURL(int port) { return fmt::format("http://127.0.0.1:{}{}", port, kVanduChatWebhookPath); }

WebhookAnswer postLocalWebhook(int port, const std::string& token, const std::string& message,
                               const std::string& sessionKey, std::chrono::milliseconds timeout) {
  const std::string url = localWebhookURL(port);
  nlohmann::ordered_json body = {{"message", message}, {"session_key", sessionKey}};
  base::HttpGetOptions opts;
  opts.timeout = timeout;
  base::HttpResponse res;
  try {
    res = base::httpPost(url, base::toJSONText(body),
                         {"Content-Type: application/json", "Authorization: Bearer " + token}, opts);
  } catch (const std::exception& e) {
    throw Error(fmt::format("POST {}: {} (is the gateway running?)", url, e.what()));
  }
  return {res.status, res.body};
}

}  // namespace vandu::chat
