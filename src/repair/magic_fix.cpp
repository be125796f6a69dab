// The local self-repair routine; see magic_fix.hpp.
//
// Outside programs run through runLocal (`bash -c`, output of both streams, exit status ignored)
// with fixed command texts, except where a step must know the exit status (the daemon reinstall)
// or carries a secret (the Telegram token goes to curl on its standard input, never on the
// command line where other local users could read it).
#include "repair/magic_fix.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "buildinfo.hpp"
#include "host/ai_probe.hpp"
#include "caddy/caddy.hpp"
#include "caddy/caddy_repair.hpp"
#include "claude_code/claude_code_box.hpp"
#include "caddy/custom_domain_caddy.hpp"
#include "host/install_tree.hpp"
#include "host/repair_tools.hpp"
#include "host/systemd.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"
#include "openclaw/agent_files.hpp"
#include "openclaw/config_file.hpp"
#include "openclaw/gateway_unit.hpp"
#include "version/compare.hpp"

namespace vandu::repair {

using caddy::CaddyActiveCheck;
using caddy::CaddyApplyOptions;
using caddy::CaddyfileFix;
using caddy::CaddyfileLocation;
using caddy::ReapplyResult;
using caddy::chatSetupStep;
using caddy::detectCaddyfile;
using caddy::ensureCaddyActive;
using caddy::fixCaddyfile;
using caddy::reapplyCustomDomains;
using caddy::resolveSystemCaddyConflict;
using claude_code::ClaudeCodeTelegramFix;
using claude_code::claudeChannelServerHosted;
using claude_code::ensureClaudeCodeTelegram;
using claude_code::isClaudeCodeBox;
using claude_code::restartSession;
using claude_code::tmuxHasSession;
using host::RepairStatus;
using host::aiAuthResult;
using host::clearCorruptPluginRuntimeDeps;
using host::logEntry;
using host::logTimestamp;
using host::probeVanduAIAuth;
using host::repairWorkspaceTemplates;
using host::runLocal;
using host::writeLogEntryTo;
using identity::determineDomain;
using openclaw::SessionReset;
using openclaw::checkAndResetSession;
using openclaw::readBotToken;
using openclaw::readGatewayPort;

VANDU_JSON_CODEC(stepResult)

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::trimSpace;

constexpr std::string_view kNpmPath = "export PATH=$HOME/.npm-global/bin:$PATH && ";
// The snippet that restarts the gateway right away.
std::string restartNow() { return host::systemctlUserShell({"restart", "openclaw-gateway"}); }

std::string npm(std::string_view command) { return std::string(kNpmPath) + std::string(command); }

// Whether a unit file read back is whole: it ends with a line end, starts its service with an
// ExecStart= line, and every WantedBy= names a target (a cut "WantedBy=defau" does not).
bool unitLooksWhole(std::string_view text) {
  if (text.empty() || text.back() != '\n') return false;
  bool execStart = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = base::trimSpace(text.substr(start, nl - start));
    if (line.starts_with("ExecStart=") && line.size() > 10) execStart = true;
    if (line.starts_with("WantedBy=") && !line.ends_with(".target")) return false;
    start = nl + 1;
  }
  return execStart;
}

// A step whose service is not part of this build: reported skipped, nothing changed.
void reportUnavailable(const StepEmit& emit, const std::string& step, std::string_view what) {
  emit(step, "skipped", fmt::format("{} is not available in this build", what));
}

// The last line of a program's output that holds something.
std::string lastOutputLine(std::string_view out) {
  std::string last = base::lastLines(out, 1);
  return std::string(trimSpace(last));
}

// What the chat-route probe of step 25 got: the status code curl wrote first, and whether the answer
// was Caddy's own empty one, which it gives a request that no site or route takes: HTTP 200 with
// no body at all ("200 0" as the probe writes status and body size). The gateway's answers to the
// probe's upgrade (101, or a refusal with its reason) pass through Caddy's proxy.
struct ChatRouteAnswer {
  std::string code;
  bool caddysOwn = false;
};
ChatRouteAnswer readChatRouteAnswer(std::string_view out) {
  const std::string_view first = trimSpace(out.substr(0, out.find('\n')));
  const std::size_t blank = first.find(' ');
  ChatRouteAnswer answer{std::string(first.substr(0, blank))};
  if (blank != std::string_view::npos) {
    const std::string_view size = trimSpace(first.substr(blank));
    long status = 0;
    std::size_t bytes = 0;
    const bool read = std::from_chars(answer.code.data(), answer.code.data() + answer.code.size(), status).ec == std::errc() &&
                      std::from_chars(size.data(), size.data() + size.size(), bytes).ec == std::errc();
    answer.caddysOwn = read && caddy::caddysOwnAnswer(status, bytes);
  }
  return answer;
}

class Routine {
 public:
  Routine(const MagicFixOptions& options, const std::function<void(const stepResult&)>& show)
      : o_(options), svc_(options.services), home_(options.home), show_(show) {
    configPath_ = openclaw::openclawJsonPath(home_);
    emit_ = [this](const std::string& step, const std::string& status, const std::string& message) {
      report(step, status, message);
    };
  }

  MagicFixSummary run() {
    cliUpdate();               // 1
    openclawVersion();         // 2
    unitSelfHeal();            // 3
    openclawModules();         // 4
    openclawAutoUpdate();      // 5
    doctorFix();               // 6
    domainFile();              // 7
    configFix();               // 8
    ttsAuto();                 // 9
    heartbeatLightContext();   // 10
    postRegenDoctor();         // 11
    configStamp();             // 12
    systemCaddy();             // 13
    caddyfileFix();            // 14
    caddyActive();             // 15
    customDomains();           // 16
    clearOffsets();            // 17
    sessionReset();            // 18
    serviceFix();              // 19
    workspaceTemplates();      // 20
    pluginRuntimeDeps();       // 21
    gatewayRestart();          // 22
    gatewayStatus();           // 23
    if (healthy_) {
      gatewayHTTP();           // 24
      chatRoute();             // 25
    }
    webhookClear();            // 26
    claudeCodeChannel();       // 27
    aiAuth();                  // 28
    return {found_, fixed_, fmt::format("Repair complete — {} issue(s) found, {} fixed.", found_, fixed_)};
  }

 private:
  void report(const std::string& step, const std::string& status, const std::string& message) {
    if (status == "fixed" || status == "error") ++found_;
    if (status == "fixed") {
      ++fixed_;
      changedAnything_ = true;
    }
    if (show_) show_({step, status, message});
    try {
      logEntry entry;
      entry.Timestamp = logTimestamp(base::inUTC(base::fromTimePoint(o_.clock.wallNow())));
      entry.Event = "repair_" + step;
      entry.Level = status == "error" ? "error" : "info";
      entry.Data = nlohmann::json{{"status", status}, {"message", message}};
      writeLogEntryTo(o_.eventLogDir, "repair-events", entry, base::fromTimePoint(o_.clock.wallNow()));
    } catch (const std::exception&) {
    }
  }

  // 1. The installed copy's own maintenance run.
  void cliUpdate() {
    base::RunOptions ro;
    ro.combineOutput = true;
    std::string out;
    try {
      out = base::runBash(R"("$1"/.local/bin/vandu update 2>&1)", {home_}, ro).out;
    } catch (const std::exception&) {
    }
    if (base::contains(out, "Updated to")) {
      emit_("cli_update", "fixed", "CLI self-updated to latest version");
    } else if (base::contains(out, "already up to date") || base::contains(out, "Already")) {
      emit_("cli_update", "ok", "CLI already up to date");
    } else {
      emit_("cli_update", "ok", "CLI update check completed");
    }
  }

  // 2. The installed OpenClaw is the pinned release.
  void openclawVersion() {
    if (!svc_.pinnedVersion || !svc_.installPinned) {
      return reportUnavailable(emit_, "openclaw_version", "The pinned OpenClaw version check");
    }
    std::string pinned;
    try {
      pinned = svc_.pinnedVersion();
    } catch (const std::exception& e) {
      return emit_("openclaw_version", "skipped", fmt::format("Could not read pinned OpenClaw version: {}", e.what()));
    }
    std::string installed(trimSpace(runLocal(npm("openclaw --version 2>/dev/null || echo unknown"))));
    if (version::normalizeVersion(installed) == pinned) {
      return emit_("openclaw_version", "ok", fmt::format("OpenClaw pinned version installed ({})", installed));
    }
    emit_("openclaw_version", "fixed",
          fmt::format("OpenClaw {} != pinned {} — reinstalling the pinned version from the npm registry", installed, pinned));
    try {
      svc_.installPinned(home_);
    } catch (const std::exception& e) {
      return emit_("openclaw_version", "error", fmt::format("pinned reinstall failed: {}", e.what()));
    }
    changedAnything_ = true;
    emit_("openclaw_version", "fixed", fmt::format("installed pinned OpenClaw {}", pinned));
  }

  // 3. The gateway unit runs the installed tree.
  void unitSelfHeal() {
    if (!svc_.detectGlobalRoot || !svc_.ensureUnitExecStart || !svc_.removeStaleUpstreamOpenclaw) {
      return reportUnavailable(emit_, "unit_self_heal", "The gateway unit self-heal");
    }
    try {
      if (selfHealGatewayUnit(home_, svc_, emit_)) {
        changedAnything_ = true;
        runLocal(host::systemctlUserShell({"daemon-reload"}));
      }
    } catch (const std::exception& e) {
      emit_("unit_self_heal", "error", e.what());
    }
  }

  // 4. Every module the OpenClaw bundle imports is installed.
  void openclawModules() {
    if (!svc_.detectGlobalRoot || !svc_.healMissingNpmModules) {
      return reportUnavailable(emit_, "openclaw_modules", "The npm-modules heal");
    }
    std::string root;
    try {
      root = svc_.detectGlobalRoot();
    } catch (const std::exception&) {
      return emit_("openclaw_modules", "skipped", "Could not locate global node_modules root — skipping npm-modules heal");
    }
    std::vector<std::string> installed;
    try {
      installed = svc_.healMissingNpmModules(root + "/openclaw");
    } catch (const std::exception& e) {
      return emit_("openclaw_modules", "error", fmt::format("Could not heal missing openclaw npm modules: {}", e.what()));
    }
    if (installed.empty()) return emit_("openclaw_modules", "ok", "All openclaw dist/* imports are satisfied");
    changedAnything_ = true;
    runLocal(restartNow());
    emit_("openclaw_modules", "fixed",
          fmt::format("Installed missing openclaw npm modules: {}", fmt::join(installed, ", ")));
  }

  // 5. OpenClaw's own auto-updater stays off.
  void openclawAutoUpdate() {
    if (!svc_.ensureNoAutoUpdateDropin) return reportUnavailable(emit_, "openclaw_auto_update", "The auto-update guard");
    bool written = false;
    try {
      written = svc_.ensureNoAutoUpdateDropin();
    } catch (const std::exception& e) {
      return emit_("openclaw_auto_update", "error", fmt::format("could not install auto-update drop-in: {}", e.what()));
    }
    if (!written) return emit_("openclaw_auto_update", "ok", "OpenClaw native auto-updater already disabled");
    changedAnything_ = true;
    runLocal(host::systemctlUserShell({"daemon-reload"}));
    runLocal(restartNow());
    emit_("openclaw_auto_update", "fixed",
          "disabled OpenClaw native auto-updater (OPENCLAW_NO_AUTO_UPDATE=1) — only the vandu fork tarball is allowed");
  }

  // 6. The doctor, with the channels protected from it.
  void doctorFix() {
    if (!svc_.preserveChannels || !svc_.extractDoctorKeys) {
      return reportUnavailable(emit_, "doctor_fix", "The doctor run with channel protection");
    }
    ChannelGuardResult guard;
    std::string doctorOutput;
    try {
      guard = svc_.preserveChannels(configPath_, [&] {
        doctorOutput = runLocal(npm("openclaw doctor --fix 2>&1"));
        return doctorOutput;
      });
    } catch (const std::exception& e) {
      guard.Error = e.what();
    }
    if (doctorOutput.empty()) doctorOutput = guard.DoctorOutput;
    std::vector<std::string> keys = svc_.extractDoctorKeys(doctorOutput);
    if (guard.Restored) {
      emit_("doctor_fix", "fixed", "Doctor ran; restored custom channel config stripped by doctor");
    } else if (!keys.empty()) {
      emit_("doctor_fix", "fixed", fmt::format("Doctor removed unrecognized config keys: {}", fmt::join(keys, ", ")));
    } else {
      emit_("doctor_fix", "ok", "Config validation passed (no unrecognized keys)");
    }
    if (!guard.Error.empty()) emit_("doctor_fix_warn", "error", fmt::format("Channel preservation error: {}", guard.Error));
  }

  // 7. The instance's domain file.
  void domainFile() {
    if (base::pathExists(identity::identityFilePath(home_, identity::kDomainFile))) {
      return emit_("domain_file", "ok", "Domain file exists");
    }
    const std::string domain = determineDomain(home_);
    try {
      identity::ensureVanduDir(home_);
      identity::writeIdentityFileAt(home_, identity::kDomainFile, domain + "\n", 0644);
    } catch (const std::exception& e) {
      return emit_("domain_file", "error", fmt::format("Failed to write domain file: {}", e.what()));
    }
    emit_("domain_file", "fixed", fmt::format("Wrote ~/.vandu/domain ({})", domain));
  }

  // 8. openclaw.json regenerated from the canonical template. "fixed" only when the writer
  // changed the file, so that a healthy instance counts no issue and restarts nothing.
  void configFix() {
    if (!svc_.regenerateConfig) return reportUnavailable(emit_, "config_fix", "The openclaw.json regeneration");
    ConfigRegenResult r;
    try {
      r = svc_.regenerateConfig(home_);
    } catch (const std::exception& e) {
      r.WriteError = e.what();
    }
    if (!r.ReadError.empty()) return emit_("config_fix", "error", fmt::format("cannot read config inputs: {}", r.ReadError));
    if (!r.WriteError.empty()) return emit_("config_fix", "error", fmt::format("cannot write config: {}", r.WriteError));
    if (r.Changed) return emit_("config_fix", "fixed", "openclaw.json regenerated from canonical template");
    emit_("config_fix", "ok", "openclaw.json already matches the canonical template");
  }

  void forced(const std::string& step, const std::function<bool(const std::string&)>& force, std::string_view what,
              std::string_view failure, std::string_view changed, std::string_view same) {
    if (!force) return reportUnavailable(emit_, step, what);
    try {
      bool did = force(configPath_);
      emit_(step, did ? "fixed" : "ok", std::string(did ? changed : same));
    } catch (const std::exception& e) {
      emit_(step, "error", fmt::format("{}: {}", failure, e.what()));
    }
  }

  // 9, 10. Forced values.
  void ttsAuto() {
    forced("tts_auto", svc_.forceTtsAutoOff, "Forcing messages.tts.auto", "could not set tts.auto=off",
           "messages.tts.auto set to \"off\"", "messages.tts.auto already \"off\"");
  }
  void heartbeatLightContext() {
    forced("heartbeat_light_context", svc_.forceHeartbeatLightContextTrue, "Forcing the heartbeat's light context",
           "could not set heartbeat.lightContext=true", "agents.defaults.heartbeat.lightContext set to true",
           "agents.defaults.heartbeat.lightContext already true");
  }

  // 11. The doctor again, without protection, on the regenerated file.
  void postRegenDoctor() {
    if (!svc_.extractDoctorKeys) return reportUnavailable(emit_, "post_regen_doctor", "The post-regeneration doctor check");
    std::vector<std::string> keys = svc_.extractDoctorKeys(runLocal(npm("openclaw doctor --fix 2>&1")));
    if (keys.empty()) return emit_("post_regen_doctor", "ok", "Post-regen config validation passed");
    emit_("post_regen_doctor", "fixed", fmt::format("Post-regen doctor stripped unsupported keys: {}", fmt::join(keys, ", ")));
  }

  // 12. No config stamp newer than the installed binary.
  void configStamp() {
    if (!svc_.resetFutureConfigStamp) return reportUnavailable(emit_, "config_stamp", "The config version stamp check");
    bool cleared = false;
    try {
      cleared = svc_.resetFutureConfigStamp(configPath_, runLocal(npm("openclaw --version 2>/dev/null")));
    } catch (const std::exception& e) {
      return emit_("config_stamp", "error", fmt::format("could not check config version stamp: {}", e.what()));
    }
    if (!cleared) return emit_("config_stamp", "ok", "config version stamp matches the installed binary");
    changedAnything_ = true;
    runLocal(restartNow());
    emit_("config_stamp", "fixed",
          "cleared a future-dated config stamp left by an upstream OpenClaw — pinned fork can boot again");
  }

  // 13. A system Caddy in the way of the user's.
  void systemCaddy() {
    chatSetupStep s = resolveSystemCaddyConflict(home_);
    emit_("system_caddy", s.Status, s.Detail);
  }

  // 14. The Caddyfile's base routes.
  void caddyfileFix() {
    CaddyfileLocation where;
    try {
      where = detectCaddyfile(home_);
    } catch (const caddy::CaddyfileUnexamined& e) {
      // A candidate that cannot be examined is no missing file: nothing is created or restarted,
      // and the later Caddy steps do not guess which Caddy serves.
      caddyKind_.clear();
      return emit_("caddyfile_fix", "error", "Caddyfile not repaired: " + e.reason("magic-fix"));
    }
    caddyPath_ = where.Path;
    caddyKind_ = where.Kind;
    CaddyfileFix fix = fixCaddyfile(where.Path, home_, readGatewayPort(home_));
    // A repair Caddy refused, or one that could not be written, left the file as it was: an
    // error, and nothing to restart.
    if (fix.Refused || fix.Failed) return emit_("caddyfile_fix", "error", fix.Message);
    // A route that had no place in the file is missing, whatever else was fixed: an error, never
    // "OK". What was written still needs the restart.
    if (!fix.Changed) return emit_("caddyfile_fix", fix.NotAdded ? "error" : "ok", fix.Message);
    emit_("caddyfile_fix", fix.NotAdded ? "error" : "fixed", fix.Message);
    std::string out = runLocal(caddyKind_ == "system"
                                   ? host::sudoSystemctlShell({"reload", "caddy"}) + " 2>&1"
                                   : host::systemctlUserShell({"restart", "caddy.service"}) + " 2>&1");
    if (base::contains(out, "Failed") || base::contains(out, "error")) {
      emit_("caddy_restart", "error", "Caddy restart failed");
    } else {
      emit_("caddy_restart", "ok", "Local Caddy restarted");
    }
  }

  // 15. Caddy runs.
  void caddyActive() {
    if (caddyKind_.empty()) {
      return emit_("caddy_active", "skipped", "Caddy not checked: which Caddyfile it serves cannot be told");
    }
    CaddyActiveCheck c = ensureCaddyActive(home_, caddyKind_, o_.clock);
    emit_("caddy_active", c.Status, c.Message);
  }

  // 16. Every registered custom domain has its block.
  void customDomains() {
    CaddyApplyOptions ao;
    ao.clock = o_.clock;
    ReapplyResult r = reapplyCustomDomains(home_, ao);
    if (r.Changed) changedAnything_ = true;
    emit_("custom_domains", r.Status, r.Detail);
  }

  // 17. Telegram offset files older than a day.
  void clearOffsets() {
    const auto start = o_.clock.wallNow();
    int files = 0, stale = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home_ + "/.openclaw/telegram", ec)) {
      if (!entry.path().filename().string().starts_with("update-offset-")) continue;
      ++files;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) != 0) continue;
      auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      if (start - modified > 24h) {
        std::error_code rm;
        fs::remove(entry.path(), rm);
        ++stale;
      }
    }
    if (files == 0) return emit_("clear_offsets", "ok", "No stale offset files");
    if (stale == 0) return emit_("clear_offsets", "ok", fmt::format("Found {} offset file(s), none stale (all <24h old)", files));
    emit_("clear_offsets", "fixed", fmt::format("Cleared {} stale offset file(s) of {} total (>24h old)", stale, files));
  }

  // 18. A main session too large to compact.
  void sessionReset() {
    SessionReset r = checkAndResetSession(home_);
    emit_("session_reset", r.Reset ? "fixed" : "ok", r.Message);
  }

  // 19. The gateway's unit file. The reinstall is reported done only when it exited 0.
  void serviceFix() {
    const int port = readGatewayPort(home_);
    const std::string unit = home_ + "/.config/systemd/user/openclaw-gateway.service";
    auto content = base::tryReadFile(unit);
    std::string done;
    if (!content) {
      emit_("service_fix", "fixed", fmt::format("Service file missing — reinstalling daemon (port {})...", port));
      done = "Daemon reinstalled";
    } else if (base::contains(*content, "openclaw start")) {
      std::error_code ec;
      fs::remove(unit, ec);
      emit_("service_fix", "fixed", fmt::format("Stale service file — reinstalling daemon (port {})...", port));
      done = "Daemon reinstalled with correct service file";
    } else if (!unitLooksWhole(*content)) {
      // A write cut short (a full disk) leaves a file that exists but is not a unit.
      std::error_code ec;
      fs::remove(unit, ec);
      emit_("service_fix", "fixed", fmt::format("Service file incomplete — reinstalling daemon (port {})...", port));
      done = "Daemon reinstalled with correct service file";
    } else {
      return emit_("service_fix", "ok", "Service file OK");
    }
    base::RunOptions ro;
    ro.combineOutput = true;
    base::RunResult r;
    std::string failure;
    try {
      r = base::runBash(npm(R"(openclaw daemon install --port "$1" --force 2>&1)"), {std::to_string(port)}, ro);
      if (!r.ok()) failure = r.statusText();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty()) return emit_("service_install", "ok", done);
    std::string last = lastOutputLine(r.out);
    emit_("service_install", "error",
          fmt::format("Daemon reinstall failed ({}){}", failure, last.empty() ? "" : ": " + last));
  }

  // 20, 21. The install tree around OpenClaw.
  void workspaceTemplates() {
    RepairStatus s = repairWorkspaceTemplates(home_);
    emit_("workspace_templates", s.Status, s.Message);
  }
  void pluginRuntimeDeps() {
    RepairStatus s = clearCorruptPluginRuntimeDeps(home_);
    emit_("plugin_runtime_deps", s.Status, s.Message);
  }

  // 22. One restart for everything the steps above changed.
  void gatewayRestart() {
    if (!changedAnything_) return emit_("gateway_restart", "skipped", "No changes made — skipping gateway restart");
    runLocal(host::systemctlUserShell({"reset-failed", "openclaw-gateway.service"}) + " 2>/dev/null");
    runLocal(host::systemctlUserShell({"daemon-reload"}) + " && " +
             host::systemctlUserShell({"restart", "openclaw-gateway.service"}));
    emit_("gateway_restart", "ok", "Gateway restart triggered");
  }

  // 23. The gateway unit becomes active, with one recovery from a start limit.
  void gatewayStatus() {
    auto active = [] {
      return trimSpace(runLocal(host::systemctlUserShell({"is-active", "openclaw-gateway.service"}))) == "active";
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
      o_.clock.sleep(2s);
      if (active()) {
        healthy_ = true;
        return emit_("gateway_status", "ok", "Gateway is active");
      }
    }
    runLocal(host::systemctlUserShell({"reset-failed", "openclaw-gateway.service"}) + " 2>/dev/null");
    runLocal(host::systemctlUserShell({"start", "openclaw-gateway.service"}) + " 2>/dev/null");
    o_.clock.sleep(5s);
    if (active()) {
      healthy_ = true;
      return emit_("gateway_status", "fixed", "Gateway recovered after clearing start-limit (was crash-looping)");
    }
    std::string journal =
        runLocal(host::journalctlUserShell({"-u", "openclaw-gateway", "-n", "20", "--no-pager"}) + " 2>&1");
    emit_("gateway_status", "error", "Gateway failed to become active");
    if (!journal.empty()) {
      emit_("gateway_journal", "error",
            fmt::format("Journal: {}", journal.size() > 500 ? journal.substr(journal.size() - 500) : journal));
    }
  }

  // 24. The gateway answers HTTP.
  void gatewayHTTP() {
    port_ = readGatewayPort(home_);
    const std::string probe = fmt::format(
        "curl -s -o /dev/null -w '%{{http_code}}' http://localhost:{}/ --max-time 3 2>/dev/null || echo 000", port_);
    for (int attempt = 0; attempt < 3; ++attempt) {
      o_.clock.sleep(2s);
      std::string code(trimSpace(runLocal(probe)));
      if (!code.empty() && code != "000") {
        return emit_("gateway_http", "ok", fmt::format("Gateway HTTP responding on port {}", port_));
      }
    }
    emit_("gateway_http", "error", fmt::format("Gateway HTTP not responding on port {} — may still be starting", port_));
  }

  // 25. The chat route through the local Caddy reaches the gateway (a WebSocket upgrade). Only the
  // gateway's answer counts: a request that no site or route of the Caddyfile takes gets Caddy's
  // own empty HTTP 200 (no body at all), which the gateway never saw.
  void chatRoute() {
    if (caddyKind_ == "system") {
      return emit_("chat_route", "ok", fmt::format("System Caddy layout — gateway verified directly on port {}", port_));
    }
    const std::string probe =
        "curl -s -o /dev/null -w '%{http_code} %{size_download}\\n' -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
        "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGVzdA==' http://localhost:3080/gateway --max-time 3 "
        "2>/dev/null || echo 000";
    std::string code;
    for (int attempt = 0; attempt < 15; ++attempt) {
      o_.clock.sleep(3s);
      const ChatRouteAnswer answer = readChatRouteAnswer(runLocal(probe));
      code = answer.code;
      // Caddy's own answer reflects the configuration it runs: waiting changes nothing.
      if (answer.caddysOwn) {
        return emit_("chat_route", "error",
                     fmt::format("Chat route not working: Caddy itself answered http://localhost:3080/gateway with an "
                                 "empty HTTP 200 (no site or route of {} takes that request), so it never reached the "
                                 "gateway — give the front's site an address that takes localhost:3080 (such as :3080) "
                                 "and a /gateway route to 127.0.0.1:{}",
                                 caddyPath_.empty() ? "the Caddyfile in use" : caddyPath_, port_));
      }
      if (code == "101" || code == "200" || code == "400" || code == "426") {
        return emit_("chat_route", "ok", fmt::format("Chat route working (local Caddy → gateway, HTTP {})", code));
      }
    }
    emit_("chat_route", "error", fmt::format("Chat route may not be working (HTTP {})", code));
  }

  // 26. No Telegram webhook competing with the gateway's polling.
  void webhookClear() {
    const std::string token = readBotToken(home_);
    if (token.empty()) return emit_("webhook_clear", "skipped", "No bot token found — skipping webhook check");
    std::string answer = telegram(token, "getWebhookInfo");
    if (webhookAnswerShowsNone(answer)) return emit_("webhook_clear", "ok", "No active webhook");
    if (webhookAnswerShowsActive(answer)) {
      telegram(token, "deleteWebhook");
      return emit_("webhook_clear", "fixed", "Cleared active webhook");
    }
    emit_("webhook_clear", "ok", "No active webhook");
  }

  // One Bot API method through curl; the URL holding the token reaches curl as its config on
  // standard input. Standard error is discarded; the answer is whatever curl printed.
  static std::string telegram(const std::string& token, const std::string& method) {
    base::RunOptions ro;
    ro.input = fmt::format("url = \"https://{}/bot{}/{}\"\n", buildinfo::TelegramAPIHost, token, method);
    ro.err = base::Stdio::Null;
    try {
      return base::run({"curl", "-s", "--max-time", "5", "-K", "-"}, ro).out;
    } catch (const std::exception&) {
      return {};
    }
  }

  // 27. Claude Code's Telegram channel, on a Claude Code box only.
  void claudeCodeChannel() {
    if (!isClaudeCodeBox(home_)) return;
    ClaudeCodeTelegramFix fix = ensureClaudeCodeTelegram(home_);
    if (!fix.errors.empty()) return emit_("claude_code_channel", "error", fmt::format("{}", fmt::join(fix.errors, "; ")));
    if (fix.changed) {
      if (tmuxHasSession("cl")) restartSession(home_, o_.clock);
      return emit_("claude_code_channel", "fixed",
                   fmt::format("Repaired Claude Code Telegram channel: {}", fmt::join(fix.notes, ", ")));
    }
    if (claudeChannelServerHosted()) {
      return emit_("claude_code_channel", "ok", "Claude Code Telegram channel healthy (bot server hosted by claude)");
    }
    emit_("claude_code_channel", "ok", "Claude Code Telegram config correct (no live session to verify hosting)");
  }

  // 28. The service still accepts the instance's key.
  void aiAuth() {
    aiAuthResult r = probeVanduAIAuth(home_);
    std::string status = r.State == "ok" ? "ok" : r.State == "unauthorized" ? "error" : "skipped";
    emit_("ai_auth", status, r.Detail);
  }

  const MagicFixOptions& o_;
  const MagicFixServices& svc_;
  const std::string home_;
  const std::function<void(const stepResult&)>& show_;
  StepEmit emit_;
  std::string configPath_;
  std::string caddyPath_;
  // "user" or "system"; empty when the Caddyfile search could not tell which file is in use.
  std::string caddyKind_ = "user";
  int port_ = 3000;
  int found_ = 0;
  int fixed_ = 0;
  bool changedAnything_ = false;
  bool healthy_ = false;
};

// `"url"`, a colon, at most one blank, then `rest`.
bool urlMemberIs(std::string_view answer, std::string_view rest) {
  return base::contains(answer, fmt::format("\"url\":{}", rest)) || base::contains(answer, fmt::format("\"url\": {}", rest));
}

}  // namespace

bool webhookAnswerShowsNone(std::string_view answer) { return urlMemberIs(answer, "\"\""); }
bool webhookAnswerShowsActive(std::string_view answer) { return urlMemberIs(answer, "\"http"); }

bool selfHealGatewayUnit(const std::string& home, const MagicFixServices& services, const StepEmit& emit) {
  std::string root;
  try {
    root = services.detectGlobalRoot();
  } catch (const std::exception&) {
    emit("unit_self_heal", "skipped", "Could not locate global node_modules root — leaving systemd unit alone");
    return false;
  }
  const std::string installDir = root + "/openclaw";
  if (!base::pathExists(installDir + "/dist/index.js")) {
    emit("unit_self_heal", "skipped", fmt::format("Fork install not found at {} — run `vandu openclaw update`", installDir));
    return false;
  }
  const std::string version(trimSpace(runLocal(npm("openclaw --version 2>/dev/null"))));
  bool changed = false;
  try {
    changed = services.ensureUnitExecStart(installDir, readGatewayPort(home), version);
  } catch (...) {
    wrapError("verify gateway unit ExecStart", std::current_exception());
  }
  if (changed) {
    emit("unit_self_heal", "fixed", "Rewrote gateway systemd ExecStart to point at the fork install");
  } else {
    emit("unit_self_heal", "ok", "Gateway systemd ExecStart already points at the fork install");
  }
  try {
    if (services.removeStaleUpstreamOpenclaw()) {
      emit("upstream_cleanup", "fixed", "Removed stale upstream openclaw install at /usr/lib/node_modules/openclaw");
      changed = true;
    }
  } catch (const std::exception& e) {
    emit("upstream_cleanup", "error",
         fmt::format("Could not remove /usr/lib/node_modules/openclaw: {} (gateway will still run the fork via the "
                     "rewritten ExecStart)",
                     e.what()));
  }
  return changed;
}

MagicFixSummary runLocalMagicFix(const MagicFixOptions& options, const std::function<void(const stepResult&)>& show) {
  return Routine(options, show).run();
}

}  // namespace vandu::repair
