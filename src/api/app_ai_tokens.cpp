/*
 * Manages the AI tokens of an instance over REST. Each call fills the IDs into a path, sends it
 * through the caller's Client and decodes the JSON answer into a record. No token is kept here
 * between calls.
 */
#include "api/app_ai_tokens.hpp"

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in app_ai_tokens.hpp.
VANDU_JSON_CODEC(AppAiToken)
VANDU_JSON_CODEC(CreateAppAiTokenRequest)
VANDU_JSON_CODEC(listResponse)

std::vector<AppAiToken> ListAppAiTokens(Client& c, std::string_view instanceID,
                                        std::string_view appName) {
  const Query q = Query().addIf(!appName.empty(), "app_name", appName);
  const std::string path =
      withQuery(apiPath("/api/v1/instances/{}/app_ai_tokens", instanceID), q.form());
  // Tokens is optional, so an answer that leaves it unset becomes an empty vector, and callers can
  // loop over the result without a check.
  return base::decodeJSON<listResponse>(c.Get(path)).Tokens.value_or(std::vector<AppAiToken>{});
}

AppAiToken CreateAppAiToken(Client& c, std::string_view instanceID,
                            const CreateAppAiTokenRequest& req) {
  return base::decodeJSON<AppAiToken>(
      c.Post(apiPath("/api/v1/instances/{}/app_ai_tokens", instanceID), req));
}

AppAiToken GetAppAiToken(Client& c, std::string_view instanceID, std::string_view tokenID) {
  return base::decodeJSON<AppAiToken>(
      c.Get(apiPath("/api/v1/instances/{}/app_ai_tokens/{}", instanceID, tokenID)));
}

AppAiToken DeleteAppAiToken(Client& c, std::string_view instanceID, std::string_view tokenID) {
  return base::decodeJSON<AppAiToken>(
      c.Delete(apiPath("/api/v1/instances/{}/app_ai_tokens/{}", instanceID, tokenID)));
}

// Takes the same body as creation. Nothing is read from the existing token first, so a cap left
// unset in req is not filled in from it here.
AppAiToken RegenerateAppAiToken(Client& c, std::string_view instanceID, std::string_view tokenID,
                                const CreateAppAiTokenRequest& req) {
  return base::decodeJSON<AppAiToken>(c.Post(
      apiPath("/api/v1/instances/{}/app_ai_tokens/{}/regenerate", instanceID, tokenID), req));
}

}  // namespace vandu::api
