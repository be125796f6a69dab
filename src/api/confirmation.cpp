// The grant of a trusted window over several instances.
#include "api/confirmation.hpp"

#include "api/client.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the grant records declared in confirmation.hpp.
VANDU_JSON_CODEC(GrantRequest)
VANDU_JSON_CODEC(GrantInstance)
VANDU_JSON_CODEC(GrantReply)

std::string CreateGrant(Client& c, const GrantRequest& req) { return c.Post("/api/v1/confirmations", req); }

GrantReply decodeGrantReply(std::string_view body) { return base::decodeJSON<GrantReply>(body); }

}  // namespace vandu::api
