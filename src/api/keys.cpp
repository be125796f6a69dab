#include "api/keys.hpp"

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in keys.hpp.
VANDU_JSON_CODEC(CreateAPIKeyRequest)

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
