// The caller's API keys: list, create, delete and revoke. Answers are handed back as they come.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// Body of key creation.
struct CreateAPIKeyRequest {
  std::string Name{};
  std::string Permission{};           // read, manage or admin; left out when empty
  std::vector<std::string> Scopes{};  // areas the key may reach, "*" for all; left out when empty
};
VANDU_JSON_RECORD(CreateAPIKeyRequest, field(&CreateAPIKeyRequest::Name, "name"),
                  field(&CreateAPIKeyRequest::Permission, "permission", omitEmpty),
                  field(&CreateAPIKeyRequest::Scopes, "scopes", omitEmpty))

// One key of the ListAPIKeys answer, as the list shows it.
struct APIKeyEntry {
  std::string ID{}, Name{}, Permission{};
  std::vector<std::string> Scopes{};  // the texts of the scopes list, in order
  std::string LastUsedAt{}, CreatedAt{};
};

// The ListAPIKeys answer read leniently: a member that is missing or of another type reads as
// empty (a scope that is not text is left out). nullopt when the answer is not JSON, not a list,
// or holds an entry that is not an object.
std::optional<std::vector<APIKeyEntry>> decodeAPIKeyList(std::string_view body);

std::string ListAPIKeys(Client& c);
std::string CreateAPIKey(Client& c, const CreateAPIKeyRequest& req);
std::string DeleteAPIKey(Client& c, std::string_view id);
// POST without a body.
std::string RevokeAPIKey(Client& c, std::string_view id);

}  // namespace vandu::api
