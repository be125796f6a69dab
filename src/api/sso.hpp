// The instance's single-sign-on secret as the service keeps it.
#pragma once

#include <string>

#include "api/client.hpp"

namespace vandu::api {

// POST /api/v1/my/instance/sync_sso_secret with the body {}: the service mints the instance's
// secret when it has none and answers {"secret", "changed", "error"}. Returns the answer's bytes
// undecoded; failures are the client's (transport errors, APIError outside 2xx).
std::string SyncSSOSecret(Client& c);

}  // namespace vandu::api
