#include "host/systemd.hpp"
#include "lifecycle/update.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "caddy/caddy.hpp"
#include "caddy/caddy_reach.hpp"
#include "caddy/caddy_repair.hpp"
#include "host/repair_tools.hpp"

namespace vandu::lifecycle {

const std::vector<std::string>& dashboardRestartTriggers() {
  static const std::vector<std::string> triggers = {"api-server.js", "lib/bundle-gate.js", ".openclaw/lib/vandu-ai.js"};
  return triggers;
}

std::vector<std::string> changedTriggers(const std::vector<std::string>& changed) {
  std::vector<std::string> out;
  for (const auto& c : changed) {
    for (const auto& t : dashboardRestartTriggers()) {
      if (c == t) out.push_back(c);
    }
  }
  return out;
}

void restartVanduAPIForUpdate(const std::string& triggers, bool autoMode, const UpdateLogFunc& log) {
  const char* mode = autoMode ? "auto" : "manual";
  log(fmt::format("{} vandu-api restart: starting triggers=[{}]", mode, triggers));
  base::RunOutcome r = base::runOutcome(host::systemctlUserArgv({"restart", "vandu-api.service"}), base::combinedOutput());
  if (!r.ok) {
    log(fmt::format("{} vandu-api restart: FAILED err={} output={}", mode, base::quote(r.failure), base::quote(r.output)));
    return;
  }
  log(fmt::format("{} vandu-api restart: OK", mode));
}

void healCaddyForwardAuthReturn(const std::string& home, const UpdateLogFunc& log) {
  caddy::CaddyfileLocation loc;
  try {
    loc = caddy::detectCaddyfile(home);
  } catch (const caddy::CaddyfileUnexamined& e) {
    // Not a missing file: the file in use may be the one that could not be examined.
    log("caddy-routes: FAILED — " + e.reason("update"));
    return;
  }
  // The read and the write happen under the Caddyfile's lock, which every other editor
  // of the file takes: an edit made meanwhile is never overwritten.
  std::optional<base::FileLock> lock;
  try {
    lock.emplace(caddy::lockCaddyfile(loc.Path));
  } catch (const std::exception& e) {
    // Never healed without the lock: another writer's edit could be lost.
    if (base::entryExists(loc.Path)) log(fmt::format("caddy-routes: lock FAILED — {}", e.what()));
    return;
  }
  // Backup copies that a killed run was writing are cleared under the lock.
  caddy::removeLeftoverBackupTemporaries(loc.Path);
  auto before = base::tryReadFile(loc.Path);
  if (!before) return;
  // The system Caddyfile holds no app routes of ours and no dashboard route to change.
  const bool user = loc.Kind != "system";
  const std::vector<std::string> trusted = user ? caddy::instanceTrustedProxies(home) : std::vector<std::string>{};
  caddy::ForwardAuthBackfill fix;
  caddy::BotBypassBackfill previews;
  caddy::TrustedProxiesEdit proxies;
  // The heal of a text; made again when the file changed under the write.
  const auto heal = [&](const std::string& text) -> std::optional<std::string> {
    fix = caddy::backfillForwardAuthReturn(text);
    // Only apps that have a crawler pair get it renewed; one without keeps crawlers out.
    previews = user ? caddy::renewAppsBotBypass(fix.Content) : caddy::BotBypassBackfill{0, fix.Content, {}};
    // The trusted proxies go to the site Caddy sends http://127.0.0.1:3080/ to.
    const caddy::CaddyFront front =
        user && !trusted.empty() ? caddy::readCaddyFront(loc.Path, previews.Content, {"/"}) : caddy::CaddyFront{};
    proxies = user ? caddy::setDashboardTrustedProxies(previews.Content, trusted, &front)
                   : caddy::TrustedProxiesEdit{false, previews.Content};
    if (fix.Count == 0 && previews.Count == 0 && !proxies.Changed) return std::nullopt;
    return proxies.Content;
  };
  const std::optional<std::string> healed = heal(*before);
  if (!healed) return;
  const std::string label = fix.Count > 0 ? "caddy-fwdauth-return" : "caddy-routes";
  try {
    host::backupFile(loc.Path, host::BackupKind::Plain);
  } catch (const std::exception&) {
    // the backup is a convenience; the heal goes on
  }
  // Caddy checks the new text before it replaces the live file: a refused one never reaches it.
  try {
    if (!caddy::writeCheckedCaddyfile(loc.Path, *before, *healed, heal)) return;
  } catch (const caddy::CaddyfileRefused& e) {
    log(fmt::format("{}: validate FAILED, reverting — {}", label, e.what()));
    return;
  } catch (const std::exception& e) {
    log(fmt::format("{}: write FAILED — {}", label, e.what()));
    return;
  }
  host::runLocal(loc.Kind == "system" ? host::sudoSystemctlShell({"reload", "caddy"}) + " 2>&1"
                                      : host::systemctlUserShell({"restart", "caddy.service"}) + " 2>&1");
  if (fix.Count > 0) {
    log(fmt::format("caddy-fwdauth-return: added X-Forwarded-Uri to {} app route(s), reloaded caddy", fix.Count));
  }
  if (previews.Count > 0) {
    std::string names;
    for (const std::string& n : previews.Names) names += (names.empty() ? "" : ", ") + n;
    log(fmt::format("caddy-routes: renewed the link-preview routes of {} app(s): {}, reloaded caddy", previews.Count, names));
  }
  if (proxies.Changed) log("caddy-routes: set the trusted proxies of the dashboard route, reloaded caddy");
}

std::string compactDuration(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return base::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(ms));
}

}  // namespace vandu::lifecycle
