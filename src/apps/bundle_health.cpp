/*
 * Probes the home folder, the systemd user manager, Caddy and a local HTTP route, and gathers the
 * outcomes into one record that can be written as JSON. Each probe starts with OK false and an
 * empty Detail, so an early return has only to fill in the reason. runBundleHealth runs the probes
 * one after another and combines their OK values; no probe looks at another's result. They mostly
 * just read, but the last one creates the bundles folder when it is missing and briefly writes a
 * file there.
 */
#include "apps/bundle_health.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "caddy/caddy.hpp"
#include "host/systemd.hpp"
#include "identity/home.hpp"
#include "openclaw/config.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::apps {

VANDU_JSON_CODEC(bundleHealthCheck)
VANDU_JSON_CODEC(bundleHealthResult)

namespace {

// Follows symbolic links, and counts every failure as absence: a dangling link or a folder that
// may not be searched reads as missing too.
bool statPath(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// Null and objects fall through to "value"; checkOpenclawJSONSchema asks for a name only after
// ruling out both.
const char* jsonTypeName(const nlohmann::json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "value";
}

}  // namespace

bundleHealthCheck checkCaddyfileExists(const std::string& home) {
  bundleHealthCheck c{.Name = "caddyfile_user"};
  const std::string path = home + "/Caddyfile";
  struct stat st {};
  if (!statPath(path, st)) {
    c.Detail = "~/Caddyfile missing";
    return c;
  }
  // Without the binary nothing can judge the syntax, so existence alone passes and Detail tells
  // that validation was skipped.
  if (!base::onPath("caddy")) {
    c.OK = true;
    c.Detail = "exists (caddy binary not in PATH — skipping validate)";
    return c;
  }
  base::RunOptions o = base::combinedOutput();
  // Must come before the run, since it prepares the options the command is started with. A file
  // that cannot be read is passed as empty text here; the verdict is left to `caddy validate`,
  // which opens the path itself.
  caddy::readWithServiceEnvironment(o, path, base::tryReadFile(path).value_or(""));
  auto [ok, out] = base::runReport({"caddy", "validate", "--config", path, "--adapter", "caddyfile"}, o);
  c.OK = ok;
  c.Detail = ok ? "exists + valid" : "caddy validate failed: " + out;
  return c;
}

bundleHealthCheck checkVanduAPIUnitInstalled(const std::string& home) {
  bundleHealthCheck c{.Name = "vandu_api_unit_installed"};
  struct stat st {};
  c.OK = statPath(home + "/.config/systemd/user/vandu-api.service", st);
  c.Detail = c.OK ? "installed" : "~/.config/systemd/user/vandu-api.service missing";
  return c;
}

bundleHealthCheck checkVanduAPIActive() {
  bundleHealthCheck c{.Name = "vandu_api_active"};
  auto [ok, out] = base::runReport(host::systemctlUserArgv({"is-active", "vandu-api.service"}));
  // Both the exit status and the word must agree. A unit still starting fails with
  // "state=activating".
  c.OK = ok && out == "active";
  c.Detail = c.OK ? "active" : "state=" + out;
  return c;
}

bundleHealthCheck checkPinnedAppsRoute(const std::string& url) {
  bundleHealthCheck c{.Name = "pinned_apps_route"};
  base::HttpGetOptions o;
  o.timeout = std::chrono::seconds(5);
  o.followRedirects = true;
  o.sink = [](std::string_view) {};  // the body is not read
  try {
    auto r = base::httpGet(url, o);
    // A 401 passes because it shows that the route answers and merely wants a login; a 404 fails
    // as "HTTP 404 (expected 200 or 401)".
    c.OK = r.status == 200 || r.status == 401;
    c.Detail = c.OK ? fmt::format("HTTP {}", r.status) : fmt::format("HTTP {} (expected 200 or 401)", r.status);
  } catch (const std::exception& e) {
    // No answer at all leaves OK false, with the cause in Detail.
    c.Detail = std::string("connection error: ") + e.what();
  }
  return c;
}

bundleHealthCheck checkAPIServerJSExists(const std::string& home) {
  bundleHealthCheck c{.Name = "api_server_js"};
  struct stat st {};
  if (!statPath(home + "/api-server.js", st)) {
    c.Detail = "~/api-server.js missing";
    return c;
  }
  // The bound is inclusive: 1024 bytes pass, 1023 are reported as too small. The content is not
  // looked at.
  c.OK = st.st_size >= 1024;
  c.Detail = c.OK ? fmt::format("{} bytes", st.st_size) : fmt::format("present but too small ({} bytes)", st.st_size);
  return c;
}

bundleHealthCheck checkAPIServerPeerDeps(const std::string& home) {
  bundleHealthCheck c{.Name = "api_server_peer_deps"};
  std::vector<std::string> missing;
  for (const char* module : {"express", "pg", "cors", "cookie-parser", "multer"}) {
    struct stat st {};
    // Looks for package.json, not just the folder, so an empty module folder counts as missing.
    // The loop goes on after a miss so that Detail names them all at once.
    if (!statPath(home + "/node_modules/" + module + "/package.json", st)) missing.push_back(module);
  }
  c.OK = missing.empty();
  c.Detail = c.OK ? "all present" : fmt::format("missing: {}", fmt::join(missing, ", "));
  return c;
}

bundleHealthCheck checkOpenclawJSONSchema(const std::string& home) {
  bundleHealthCheck c{.Name = "openclaw_json_schema"};
  std::string text;
  try {
    text = openclaw::readOpenclawJsonText(home);
  } catch (const std::exception& e) {
    c.Detail = std::string("~/.openclaw/openclaw.json unreadable: ") + e.what();
    return c;
  }
  // Syntax is checked on the raw text first, which gives a readable message and means that
  // parseJSON gets only text that passed.
  std::string syntax = base::jsonSyntaxError(text);
  if (!syntax.empty()) {
    c.Detail = "JSON parse error: " + syntax;
    return c;
  }
  nlohmann::json doc = base::parseJSON(text);
  // A document of just `null` therefore fails below for lacking `skills`, not for its type.
  if (doc.is_null()) doc = nlohmann::json::object();  // null reads as an empty object
  if (!doc.is_object()) {
    c.Detail = fmt::format("JSON parse error: json: cannot unmarshal {} into value of type object", jsonTypeName(doc));
    return c;
  }
  const nlohmann::json* skills = base::jsonMember(doc, "skills");
  if (!skills || !skills->is_object()) {
    c.Detail = "no `skills` object — schema too old";
    return c;
  }
  const nlohmann::json* load = base::jsonMember(*skills, "load");
  // `load` is optional: {"skills":{}} passes, {"skills":{"load":[]}} does not.
  if (load && !load->is_object()) {
    c.Detail = "`skills.load` is not an object";
    return c;
  }
  c.OK = true;
  c.Detail = "skills schema OK";
  return c;
}

// Tests by really writing, as permission bits alone would not reveal a full or read-only disk.
bundleHealthCheck checkBundlesDirWritable(const std::string& home) {
  bundleHealthCheck c{.Name = "bundles_dir_writable"};
  const std::string dir = identity::vanduPath(home, "bundles");
  try {
    identity::ensureVanduDir(home);
    base::ensureDir(dir, 0755);
  } catch (const std::exception& e) {
    c.Detail = std::string("mkdir failed: ") + e.what();
    return c;
  }
  const std::string probe = dir + "/.write-probe";
  // O_NOFOLLOW: a link left under the probe's name is not followed to write elsewhere.
  base::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  // errno is saved at once, before a later call can overwrite it. From here on `err` holds the
  // failure of either the open or the write, and 0 means that both worked.
  int err = fd.valid() ? base::writeAll(fd.get(), "ok") : errno;
  if (!fd.valid()) {
    c.Detail = fmt::format("write probe failed: open {}: {}", probe, base::errnoText(err));
    return c;
  }
  // The probe is closed and removed before the write error is judged, so a failed write leaves no
  // file behind either.
  fd.reset();
  ::unlink(probe.c_str());  // a failed removal is no failure of the check
  if (err != 0) {
    c.Detail = fmt::format("write probe failed: write {}: {}", probe, base::errnoText(err));
    return c;
  }
  c.OK = true;
  c.Detail = "writable";
  return c;
}

bundleHealthResult runBundleHealth(const std::string& home) {
  bundleHealthResult r;
  // A braced list is evaluated left to right, so the checks also run in the order in which they
  // are stored.
  r.Checks = {checkCaddyfileExists(home),   checkVanduAPIUnitInstalled(home), checkVanduAPIActive(),
              checkPinnedAppsRoute(),       checkAPIServerJSExists(home),     checkAPIServerPeerDeps(home),
              checkOpenclawJSONSchema(home), checkBundlesDirWritable(home)};
  // Starts true, and a single failed check turns it false for good.
  r.OK = true;
  for (const auto& c : r.Checks) r.OK = r.OK && c.OK;
  return r;
}

std::string bundleHealthJSON(const bundleHealthResult& result) {
  return base::toJSONText(result, base::JsonStyle{.indent = true, .escapeHTML = true}) + "\n";
}

}  // namespace vandu::apps
