/*
 * Posts an empty JSON object and returns the answer undecoded.
 */
#include "api/sso.hpp"

#include <nlohmann/json.hpp>

namespace vandu::api {

std::string SyncSSOSecret(Client& c) { return c.Post("/api/v1/my/instance/sync_sso_secret", nlohmann::json::object()); }

}  // namespace vandu::api
