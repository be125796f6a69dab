#include "lifecycle/claim_merge.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_tree.hpp"
#include "openclaw/config_file.hpp"
#include "openclaw/patterns.hpp"

namespace vandu::lifecycle {

namespace {

using nlohmann::json;

// The merge's own edit of the tree; `changed` collects the paths.
void mergeInto(json& tree, const ClaimManifest& m, std::vector<std::string>& changed) {
  // The object under `key` of `parent`, made when missing or not an object (a change).
  const auto container = [&](json& parent, const char* key, const char* path) -> json& {
    json& slot = parent[key];
    if (!slot.is_object()) {
      slot = json::object();
      changed.emplace_back(path);
    }
    return slot;
  };
  // Sets the text `key` of `obj` when the current value (a non-string counts as empty) differs,
  // also when the new value is empty.
  const auto text = [&](json& obj, const char* key, const std::string& value, const char* path) {
    if (base::textOrEmpty(obj, key) == value) return;
    obj[key] = value;
    changed.emplace_back(path);
  };

  json& gateway = container(tree, "gateway", "gateway");
  json& auth = container(gateway, "auth", "gateway.auth");
  text(auth, "token", m.GatewayToken, "gateway.auth.token");

  if (json* channels = base::jsonMember(tree, "channels"); channels && channels->is_object()) {
    if (json* chat = base::jsonMember(*channels, "vanduchat"); chat && chat->is_object()) {
      text(*chat, "webhookToken", m.GatewayToken, "channels.vanduchat.webhookToken");
    }
  }

  json& models = container(tree, "models", "models");
  json& providers = container(models, "providers", "models.providers");
  if (json* vandu = base::jsonMember(providers, "vandu"); vandu && vandu->is_object()) {
    text(*vandu, "apiKey", m.APIKey, "models.providers.vandu.apiKey");
    text(*vandu, "baseUrl", m.BaseURL, "models.providers.vandu.baseUrl");
  }
  if (json* openai = base::jsonMember(providers, "openai"); openai && openai->is_object()) {
    if (!base::textOrEmpty(*openai, "baseUrl").empty()) {
      text(*openai, "baseUrl", m.BaseURL, "models.providers.openai.baseUrl");
    }
  }
}

}  // namespace

bool onlyHotReloadable(const ChangeProfile& profile) {
  if (!profile.Changed || profile.ChangedFields.empty()) return false;
  for (const auto& f : profile.ChangedFields) {
    if (!openclaw::hotReloadableFields.contains(f)) return false;
  }
  return true;
}

ChangeProfile mergeOpenclawJSON(const std::string& path, const ClaimManifest& manifest) {
  ChangeProfile profile;
  openclaw::editOpenclawJsonTree(path, std::string(openclaw::kOpenclawJsonName), [&](json& tree) {
    profile.ChangedFields.clear();
    mergeInto(tree, manifest, profile.ChangedFields);
    return !profile.ChangedFields.empty();
  });
  profile.Changed = !profile.ChangedFields.empty();
  return profile;
}

}  // namespace vandu::lifecycle
