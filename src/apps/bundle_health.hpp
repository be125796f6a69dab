// The instance's readiness for starter-kit installs: eight fixed checks of the local web front,
// the dashboard server with its API route and Node modules, OpenClaw's configuration and the
// kits' folder. Nothing here prints or calls the service API.
#pragma once

#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace vandu::apps {

// One check's outcome.
struct bundleHealthCheck {
  std::string Name{};
  bool OK = false;
  std::string Detail{};
};
VANDU_JSON_RECORD(bundleHealthCheck, field(&bundleHealthCheck::Name, "name"), field(&bundleHealthCheck::OK, "ok"),
                  field(&bundleHealthCheck::Detail, "detail", omitEmpty))

// OK when every check passed; the checks in their fixed order.
struct bundleHealthResult {
  bool OK = false;
  std::vector<bundleHealthCheck> Checks{};
};
VANDU_JSON_RECORD(bundleHealthResult, field(&bundleHealthResult::OK, "ok"),
                  field(&bundleHealthResult::Checks, "checks"))

// Where the dashboard server answers the kits' pinned apps.
inline constexpr const char* kPinnedAppsURL = "http://localhost:3081/api/pinned-apps";

// The eight checks, each on the files under `home`:
// caddyfile_user: ~/Caddyfile exists and, when caddy is on PATH, `caddy validate` takes it.
bundleHealthCheck checkCaddyfileExists(const std::string& home);
// vandu_api_unit_installed: ~/.config/systemd/user/vandu-api.service exists.
bundleHealthCheck checkVanduAPIUnitInstalled(const std::string& home);
// vandu_api_active: `systemctl --user is-active vandu-api.service` says exactly "active".
bundleHealthCheck checkVanduAPIActive();
// pinned_apps_route: GET `url` (5 s, redirects followed) answers 200 or 401.
bundleHealthCheck checkPinnedAppsRoute(const std::string& url = kPinnedAppsURL);
// api_server_js: ~/api-server.js has at least 1024 bytes.
bundleHealthCheck checkAPIServerJSExists(const std::string& home);
// api_server_peer_deps: express, pg, cors, cookie-parser and multer under ~/node_modules.
bundleHealthCheck checkAPIServerPeerDeps(const std::string& home);
// openclaw_json_schema: ~/.openclaw/openclaw.json is an object whose `skills` is an object and
// whose `skills.load`, when present, is one too.
bundleHealthCheck checkOpenclawJSONSchema(const std::string& home);
// bundles_dir_writable: ~/.vandu/bundles exists (made 0755 when missing) and takes a probe file,
// which is removed again.
bundleHealthCheck checkBundlesDirWritable(const std::string& home);

// All eight in order, whatever the earlier ones found.
bundleHealthResult runBundleHealth(const std::string& home);

// The result as two-space JSON with <, > and & escaped, and a line break.
std::string bundleHealthJSON(const bundleHealthResult& result);

}  // namespace vandu::apps
