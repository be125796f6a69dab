/*
 * Runs four independent checks of the sign-on setup, one on the secret file and three on HTTP
 * routes below a given origin, and combines them into one verdict. A failed stat or request
 * becomes a failed check with a readable detail, so one fault does not stop the checks after it.
 */
#include "sso/sso_health.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "api/client.hpp"
#include "identity/home.hpp"
#include "base/json.hpp"
#include "identity/files.hpp"

namespace vandu::sso {

// Codecs of the records declared in sso_health.hpp.
VANDU_JSON_CODEC(ssoHealthCheck)
VANDU_JSON_CODEC(ssoHealthResult)

namespace {

// One GET with the preflight's client: 5 s over everything, redirects are answers.
api::Response probeGet(const std::string& url) {
  api::Client client("", "");
  client.Timeout = std::chrono::seconds(5);
  api::Request req;
  req.method = "GET";
  req.url = url;
  // The 302 that runSSOHealth expects would be lost if the client went on to the redirect's
  // target.
  req.followRedirects = false;
  return client.Send(req);
}

}  // namespace

ssoHealthCheck checkSSOSecretFile() {
  ssoHealthCheck check{"sso_secret_file", false, ""};
  // An unknown home folder becomes an empty string here, so this check still returns a result.
  const std::string home = identity::homeDir().value_or("");
  const std::string path = home.empty() ? identity::kVanduDirName + std::string("/") + identity::kSSOSecretFile
                                         : identity::identityFilePath(home, identity::kSSOSecretFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    check.Detail = "~/.vandu/sso-secret missing";
    return check;
  }
  const auto perm = st.st_mode & 0777;
  // The size counts the final newline: a 32-character secret stored by writeSSOSecret shows as "33
  // bytes, 0600". Size is judged before mode, so a short file with wrong permissions reports only
  // its size.
  if (st.st_size < 32) {
    check.Detail = fmt::format("too short ({} bytes)", st.st_size);
  } else if (perm != 0600) {
    check.Detail = fmt::format("perms {:o} (expected 0600)", perm);
  } else {
    check.OK = true;
    check.Detail = fmt::format("{} bytes, 0600", st.st_size);
  }
  return check;
}

ssoHealthCheck probeRouteForCode(const std::string& name, const std::string& url, int expectedCode) {
  ssoHealthCheck check{name, false, ""};
  try {
    api::Response resp = probeGet(url);
    check.OK = resp.status == expectedCode;
    check.Detail = check.OK ? fmt::format("HTTP {}", resp.status)
                            : fmt::format("HTTP {} (expected {})", resp.status, expectedCode);
  } catch (const std::exception& e) {
    check.Detail = std::string("connection error: ") + e.what();
  }
  return check;
}

ssoHealthCheck checkSSOConsumeRoute(const std::string& origin) {
  ssoHealthCheck check{"sso_consume_route", false, ""};
  try {
    api::Response resp = probeGet(origin + "/_sso/consume");
    // Anything but 404 proves the route exists; a request without a ticket may well be refused, so
    // a 400 passes.
    check.OK = resp.status != 404;
    check.Detail = check.OK ? fmt::format("HTTP {} (registered)", resp.status) : "HTTP 404 (route not registered)";
  } catch (const std::exception& e) {
    check.Detail = std::string("connection error: ") + e.what();
  }
  return check;
}

ssoHealthResult runSSOHealth(const std::string& origin) {
  ssoHealthResult result;
  result.Checks.push_back(checkSSOSecretFile());
  result.Checks.push_back(probeRouteForCode("auth_verify_route", origin + "/api/auth/verify", 302));
  result.Checks.push_back(probeRouteForCode("auth_verify_sso_route", origin + "/api/auth/verify-sso", 302));
  result.Checks.push_back(checkSSOConsumeRoute(origin));
  result.OK = true;
  // Combined only after all checks have run, so the result lists every failure, not just the
  // first.
  for (const auto& c : result.Checks) result.OK = result.OK && c.OK;
  return result;
}

}  // namespace vandu::sso
