// The single-sign-on preflight (`sso test`): is the secret in place, and do the dashboard
// server's sign-in routes answer as they should?
#pragma once

#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace vandu::sso {

struct ssoHealthCheck {
  std::string Name{};
  bool OK = false;
  std::string Detail{};
};
VANDU_JSON_RECORD(ssoHealthCheck, field(&ssoHealthCheck::Name, "name"), field(&ssoHealthCheck::OK, "ok"),
                  field(&ssoHealthCheck::Detail, "detail", omitEmpty))

struct ssoHealthResult {
  bool OK = false;  // every check passed
  std::vector<ssoHealthCheck> Checks{};
};
VANDU_JSON_RECORD(ssoHealthResult, field(&ssoHealthResult::OK, "ok"), field(&ssoHealthResult::Checks, "checks"))

// Where the dashboard server listens on the instance.
inline constexpr const char* ssoDashboardOrigin = "http://localhost:3081";

// "sso_secret_file": ~/.vandu/sso-secret has at least 32 bytes and exactly the mode 0600.
ssoHealthCheck checkSSOSecretFile();
// A GET of `url` (5 s, redirects not followed) that must answer `expectedCode`.
ssoHealthCheck probeRouteForCode(const std::string& name, const std::string& url, int expectedCode);
// "sso_consume_route": a GET of the consume route without a ticket; any answer but 404 shows that
// the route is registered (the dashboard answers 400 "missing ticket").
ssoHealthCheck checkSSOConsumeRoute(const std::string& origin = ssoDashboardOrigin);
// The four checks in order, all of them always.
ssoHealthResult runSSOHealth(const std::string& origin = ssoDashboardOrigin);

}  // namespace vandu::sso
