/*
 * Sends the API key requests through the Client it is given and returns each answer as raw text,
 * keeping no state between calls. Decoding is a separate step left to the caller: the text from
 * ListAPIKeys goes into decodeAPIKeyList, which copies what it needs, so the text may be dropped
 * afterwards.
 */
#include "api/keys.hpp"

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in keys.hpp.
VANDU_JSON_CODEC(CreateAPIKeyRequest)

namespace {

// A text member of `o`, or "" when it is missing or not a string.
std::string textOf(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::vector<APIKeyEntry>> decodeAPIKeyList(std::string_view body) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw. A body
  // of [] passes the check below and gives an empty list, not nullopt.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<APIKeyEntry> keys;
  for (const auto& e : j) {
    // One such entry rejects the whole answer, including the keys already read.
    if (!e.is_object()) return std::nullopt;
    APIKeyEntry k{.ID = textOf(e, "id"),
                  .Name = textOf(e, "name"),
                  .Permission = textOf(e, "permission"),
                  .LastUsedAt = textOf(e, "last_used_at"),
                  .CreatedAt = textOf(e, "created_at")};
    if (const auto it = e.find("scopes"); it != e.end() && it->is_array()) {
      for (const auto& scope : *it) {
        if (scope.is_string()) k.Scopes.push_back(scope.get<std::string>());
      }
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

std::string ListAPIKeys(Client& c) { return c.Get("/api/v1/api_keys"); }

std::string CreateAPIKey(Client& c, const CreateAPIKeyRequest& req) {
  return c.Post("/api/v1/api_keys", req);
}

std::string DeleteAPIKey(Client& c, std::string_view id) {
  return c.Delete(apiPath("/api/v1/api_keys/{}", id));
}

std::string RevokeAPIKey(Client& c, std::string_view id) {
  return c.Post(apiPath("/api/v1/api_keys/{}/revoke", id));
}

}  // namespace vandu::api
