/*
 * Builds the whole openclaw.json text from a handful of instance values. ReadOpenclawConfigParams
 * collects them from the identity files, recovers a missing gateway token from the current
 * openclaw.json and lets preserveExistingChannels copy over the channels, plugins and owners found
 * there. GenerateOpenclawConfig then turns the params into a document without touching the disk.
 * Because the carried parts come from the file about to be replaced, the params have to be read
 * before the new text is written.
 */
#include "openclaw/config.hpp"

#include <cerrno>

#include <algorithm>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "identity/files.hpp"

namespace vandu::openclaw {

using nlohmann::json;

namespace {

// The template supplies these entries afresh. vanduchat holds the gateway token as webhookToken,
// and since carried channels replace template entries, carrying it could bring back an old token.
// telegram is not listed, so a current entry wins over the template's.
constexpr std::string_view kNeverCarriedChannels[] = {"vanduchat", "defaults"};
// vanduchat is in kBasePlugins anyway; speech-core is not, so regeneration drops it from
// plugins.allow unless a caller adds it to ExtraPlugins.
constexpr std::string_view kNeverCarriedPlugins[] = {"vanduchat", "speech-core"};
constexpr std::string_view kBasePlugins[] = {"vanduchat", "telegram", "duckduckgo"};

template <std::size_t N>
bool oneOf(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// defaultAIBaseURL appends a path that begins with "/", so trailing slashes are cut here;
// otherwise the result would contain "//api/v1/ai".
std::string serviceOrigin() {
  std::string origin = buildinfo::ServiceOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// The current openclaw.json as an object, or nothing when it is missing, unreadable, not JSON or
// not an object.
// The current file as a JSON object; nothing when it does not exist or is not a JSON object (the
// writer keeps a copy of such a file before it replaces it). A file that exists but cannot be read
// is an error: taking it for missing would replace it and lose what it carries.
std::optional<json> readCurrentObject(const std::string& home) {
  std::optional<std::string> bytes;
  try {
    bytes = base::readFileIfExists(openclawJsonPath(home));
  } catch (const base::SystemError& e) {
    // Something else where the folder should be: there is no file (the writer reports the folder).
    if (e.code() != ENOTDIR) wrapError("read openclaw.json", std::current_exception());
  } catch (...) {
    wrapError("read openclaw.json", std::current_exception());
  }
  if (!bytes) return std::nullopt;
  auto tree = base::tryParseJSON(*bytes);
  if (!tree || !tree->is_object()) return std::nullopt;
  return tree;
}

// One entry of models.providers.vandu.models.
json vanduModel(std::string_view id, std::string_view name, bool reasoning, bool image, int maxTokens) {
  json input = json::array({"text"});
  if (image) input.push_back("image");
  return {{"id", id},
          {"name", name},
          {"reasoning", reasoning},
          {"input", input},
          {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
          {"contextWindow", 200000},
          {"maxTokens", maxTokens}};
}

}  // namespace

std::string domainSuffix(std::string_view domain) {
  auto dot = domain.find('.');
  if (dot == std::string_view::npos || dot + 1 == domain.size()) return std::string(domain);
  return std::string(domain.substr(dot + 1));
}

std::vector<std::string> allowedOrigins(std::string_view domain) {
  const std::string origin = serviceOrigin();
  std::string www = origin;
  if (auto scheme = www.find("://"); scheme != std::string::npos) www.insert(scheme + 3, "www.");
  else www = "www." + www;
  return {origin, www, "https://*." + domainSuffix(domain)};
}

std::string defaultAIBaseURL() { return serviceOrigin() + std::string(kAIPath); }

// Returns empty for a missing or malformed file or member, but a file that exists and cannot be
// read throws out of readCurrentObject, so the caller does not mistake it for a lost token.
std::string recoverGatewayTokenFromOpenclawJson(const std::string& home) {
  auto tree = readCurrentObject(home);
  if (!tree) return "";
  auto gateway = tree->find("gateway");
  if (gateway == tree->end() || !gateway->is_object()) return "";
  auto auth = gateway->find("auth");
  if (auth == gateway->end() || !auth->is_object()) return "";
  auto token = auth->find("token");
  if (token == auth->end() || !token->is_string()) return "";
  return std::string(base::trimSpace(token->get_ref<const std::string&>()));
}

// Channels are merged by name, plugin ids appended and owners replaced, so what the caller already
// put into params partly remains. An openclaw.json that exists but cannot be read throws here as
// well.
void preserveExistingChannels(const std::string& home, OpenclawConfigParams& params) {
  auto tree = readCurrentObject(home);
  if (!tree) return;
  if (auto channels = tree->find("channels"); channels != tree->end() && channels->is_object()) {
    for (const auto& [name, value] : channels->items()) {
      if (oneOf(name, kNeverCarriedChannels)) continue;
      params.ExtraChannels[name] = value;
    }
  }
  if (auto plugins = tree->find("plugins"); plugins != tree->end() && plugins->is_object()) {
    if (auto allow = plugins->find("allow"); allow != plugins->end() && allow->is_array()) {
      for (const auto& id : *allow) {
        if (!id.is_string() || oneOf(id.get_ref<const std::string&>(), kNeverCarriedPlugins)) continue;
        params.ExtraPlugins.push_back(id.get<std::string>());
      }
    }
  }
  if (auto commands = tree->find("commands"); commands != tree->end() && commands->is_object()) {
    // An empty list is not carried: OwnerAllowFrom stays as it was, and if that is empty the
    // template's owners apply.
    if (auto owners = commands->find("ownerAllowFrom"); owners != commands->end() && owners->is_array() &&
                                                         !owners->empty()) {
      params.OwnerAllowFrom.assign(owners->begin(), owners->end());
    }
  }
}

// Domain and API key are checked before the token is recovered, so a run that lacks either throws
// without writing the gateway-token file.
OpenclawConfigParams ReadOpenclawConfigParams(const std::string& home) {
  const std::string domain = identity::readIdentityFileAt(home, "domain");
  const std::string apiKey = identity::readIdentityFileAt(home, "api-key");
  std::string gatewayToken = identity::readIdentityFileAt(home, "gateway-token");
  const std::string trustedProxy = identity::readIdentityFileAt(home, "trusted-proxy");
  std::string apiURL = identity::readIdentityFileAt(home, "api-url");

  if (domain.empty()) throw Error("missing ~/.vandu/domain");
  if (apiKey.empty()) throw Error("missing ~/.vandu/api-key");
  if (gatewayToken.empty()) {
    gatewayToken = recoverGatewayTokenFromOpenclawJson(home);
    if (gatewayToken.empty()) {
      throw Error(
          "missing ~/.vandu/gateway-token (and no gateway.auth.token in ~/.openclaw/openclaw.json to recover from)");
    }
    try {
      identity::writeIdentityFileAt(home, identity::kGatewayTokenFile, gatewayToken + "\n", 0600);
    } catch (const std::exception&) {
      // The recovered token is used all the same; the next run recovers it again.
    }
  }

  OpenclawConfigParams params;
  if (!apiURL.empty()) {
    while (!apiURL.empty() && apiURL.back() == '/') apiURL.pop_back();
    params.APIBaseURL = apiURL + std::string(kAIPath);
  } else {
    params.APIBaseURL = defaultAIBaseURL();
  }
  params.TrustedProxy = trustedProxy.empty() ? std::string(kDefaultTrustedProxy) : trustedProxy;
  params.Domain = domain;
  params.GatewayToken = gatewayToken;
  params.APIKey = apiKey;
  preserveExistingChannels(home, params);
  return params;
}

std::string renderOpenclawJson(const json& tree) { return base::toJSONText(tree, base::JsonStyle{.indent = true}); }

// Base URL and proxy fall back to the defaults again because the caller may have left them empty
// in params. Domain, GatewayToken and APIKey have no fallback here; ReadOpenclawConfigParams has
// already refused empty ones.
std::string GenerateOpenclawConfig(const OpenclawConfigParams& p) {
  const std::string baseURL = p.APIBaseURL.empty() ? defaultAIBaseURL() : p.APIBaseURL;
  const std::string proxy = p.TrustedProxy.empty() ? std::string(kDefaultTrustedProxy) : p.TrustedProxy;

  // The object sorts its members by name, so the order of the assignments below does not show in
  // the text.
  json doc = json::object();

  doc["gateway"] = {
      {"port", 3000},
      {"bind", "lan"},
      {"mode", "local"},
      {"auth",
       {{"token", p.GatewayToken}, {"rateLimit", {{"maxAttempts", 10}, {"windowMs", 60000}, {"lockoutMs", 300000}}}}},
      {"controlUi", {{"allowedOrigins", allowedOrigins(p.Domain)}, {"dangerouslyDisableDeviceAuth", true}}},
      {"trustedProxies", json::array({proxy})},
  };

  // Carried owners replace the default pair, they do not extend it: with ["telegram:42"] the entry
  // vanduchat:* is gone. The values are copied as JSON, whatever their type.
  json owners = json::array({"telegram:*", "vanduchat:*"});
  if (!p.OwnerAllowFrom.empty()) {
    owners = json::array();
    for (const auto& owner : p.OwnerAllowFrom) owners.push_back(*owner);
  }
  doc["commands"] = {{"bash", true}, {"ownerAllowFrom", owners}};

  // The same base URL goes into four places: speech here, the audio model under tools, and both
  // entries of models.providers.
  doc["messages"] = {
      {"queue", {{"mode", "collect"}}},
      {"tts",
       {{"auto", "off"}, {"provider", "openai"}, {"providers", {{"openai", {{"baseUrl", baseURL}, {"apiKey", p.APIKey}}}}}}},
  };

  doc["tools"] = {{"media",
                   {{"audio",
                     {{"enabled", true},
                      {"echoTranscript", true},
                      {"models", json::array({{{"provider", "openai"}, {"model", "whisper-1"}, {"baseUrl", baseURL}}})}}}}}};

  doc["models"] = {
      {"providers",
       {{"vandu",
         {{"baseUrl", baseURL},
          {"api", "openai-completions"},
          {"apiKey", p.APIKey},
          {"authHeader", true},
          {"timeoutSeconds", 600},
          {"models", json::array({
                         vanduModel("vandu-ai", "Vandu AI", true, true, 32768),
                         vanduModel("vandu-ai-sub", "Vandu AI Sub", false, false, 32768),
                         vanduModel("vandu-ai-fallback", "Vandu AI Fallback", true, true, 32768),
                         vanduModel("vandu-ai-compaction", "Vandu AI Compaction", false, false, 8192),
                         vanduModel("vandu-ai-image", "Vandu AI Image", false, true, 8192),
                     })}}},
        {"openai",
         {{"baseUrl", baseURL},
          {"apiKey", p.APIKey},
          {"authHeader", true},
          {"models", json::array({{{"id", "gpt-image-1"},
                                   {"name", "Image Generation"},
                                   {"input", json::array({"text"})},
                                   {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}}}})}}}}},
  };

  // Model names here read "<provider>/<id>" and refer to models.providers above: vandu/vandu-ai
  // means the entry vandu-ai of provider vandu. Renaming a provider or an id there needs the same
  // change here.
  doc["agents"] = {
      {"defaults",
       {{"model", {{"primary", "vandu/vandu-ai"}, {"fallbacks", json::array({"vandu/vandu-ai-fallback"})}}},
        {"subagents", {{"model", "vandu/vandu-ai-sub"}}},
        {"heartbeat", {{"model", "vandu/vandu-ai-heartbeat"}, {"lightContext", true}}},
        {"imageModel", "vandu/vandu-ai-image"},
        {"imageGenerationModel", "openai/gpt-image-1"},
        {"thinkingDefault", "high"},
        {"timeoutSeconds", 1800},
        {"compaction",
         {{"reserveTokensFloor", 48000}, {"model", "vandu/vandu-ai-compaction"}, {"memoryFlush", {{"enabled", true}}}}},
        {"contextPruning", {{"mode", "cache-ttl"}, {"ttl", "5m"}}}}},
  };

  doc["session"] = {{"maintenance", {{"mode", "enforce"}, {"pruneAfter", "30d"}, {"maxEntries", 500}}}};
  doc["discovery"] = {{"mdns", {{"mode", "off"}}}};
  doc["skills"] = {{"limits", {{"maxSkillsPromptChars", 40000}}}};
  doc["diagnostics"] = {{"enabled", true}};
  doc["update"] = {{"auto", {{"enabled", false}}}, {"checkOnStart", false}};

  // A carried entry replaces the template's as a whole, without merging: a current telegram entry
  // of {"enabled": false} also drops the streaming setting given here.
  json channels = {
      {"defaults", {{"heartbeat", {{"showOk", false}, {"showAlerts", true}}}}},
      {"vanduchat", {{"enabled", true}, {"webhookToken", p.GatewayToken}, {"webhookPath", "/webhook/vanduchat"}}},
      {"telegram", {{"enabled", true}, {"streaming", {{"preview", {{"toolProgress", false}}}}}}},
  };
  // Carried channels come last, so a carried entry replaces the template's entry of that name.
  for (const auto& [name, value] : p.ExtraChannels) channels[name] = *value;
  doc["channels"] = channels;

  // The base ids keep their place at the front and each further id is added once: extras of
  // telegram, foo, foo give vanduchat, telegram, duckduckgo, foo.
  std::vector<std::string> allow(std::begin(kBasePlugins), std::end(kBasePlugins));
  for (const auto& id : p.ExtraPlugins) {
    if (std::find(allow.begin(), allow.end(), id) == allow.end()) allow.push_back(id);
  }
  doc["plugins"] = {{"allow", allow}, {"entries", {{"telegram", {{"enabled", true}}}}}};

  doc["hooks"] = {{"internal", {{"enabled", true}, {"entries", {{"chat-relay", {{"enabled", true}}}}}}}};

  try {
    return renderOpenclawJson(doc);
  } catch (...) {
    wrapError("marshal config", std::current_exception());
  }
}

}  // namespace vandu::openclaw
