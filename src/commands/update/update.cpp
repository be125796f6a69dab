// `vandu update [--auto]`: the maintenance run. The nightly timer runs it with --auto; a person,
// or `enable bundles`, by hand. Every step reports on its own and the next one runs; only the
// self-update (the last step) can fail the command. Each change the gateway must see is one
// restart request, counted whether the restart happened at once or was deferred.
#include "commands/update/update.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "apps/dashboard.hpp"
#include "auth/credentials.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "chat/web_chat_files.hpp"
#include "commands/commands.hpp"
#include "commands/skills/skills.hpp"
#include "commands/sso/sso_backfill.hpp"
#include "commands/workspace_versions.hpp"
#include "claude_code/claude_code.hpp"
#include "host/gateway_restart.hpp"
#include "host/systemd.hpp"
#include "identity/files.hpp"
#include "sso/sso_backfill.hpp"
#include "lifecycle/timers.hpp"
#include "lifecycle/update.hpp"
#include "openclaw/config_file.hpp"
#include "openclaw/gateway_unit.hpp"
#include "openclaw/heal_modules.hpp"
#include "openclaw/install.hpp"
#include "openclaw/migrations.hpp"
#include "openclaw/persona_backfill.hpp"
#include "output/output.hpp"
#include "skills/embedded_sync.hpp"
#include "skills/remote_sync.hpp"

namespace vandu::commands {

// Defines the `update` command and runs its maintenance steps in a fixed order. A Run object
// passes through the steps, carrying the context, the mode and the count of gateway restarts.
// Steps that change something the gateway reads ask that object for a restart, and most messages
// go through it too. Skills come first, then the chat and dashboard files, the heals and the
// migrations, followed by any restart left over from an earlier run. The executable is replaced
// last, and on a machine that is not an instance it is the only step.
cli::CommandPtr newUpdateCmd() {
  // Shared between the flag, which writes through the raw pointer during parsing, and the run
  // handler, whose copy keeps the value alive after this function returns.
  auto autoMode = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "update",
      .short_ = "Update the CLI to the latest version",
      .long_ = "Keeps this instance current: re-installs the timers and the gateway start hook, syncs the\n"
               "built-in and released skills, refreshes the VanduChat and dashboard files, heals known\n"
               "problems of Caddy, Claude Code and OpenClaw, applies configuration migrations, and finally\n"
               "updates the vandu executable itself. On a machine that is not an instance (no ~/.vandu/domain,\n"
               "no pool marker ~/.vandu/pre-warmed and no instance key ~/.vandu/api-key) it only updates the\n"
               "executable.",
      .run =
          [autoMode](cli::Command&, const cli::Args&) { runUpdate(runContext(), *autoMode); },
  });
  cmd->flags().boolVar(autoMode.get(), "auto", "", false, "Silent auto-update mode (for systemd timer)");
  return cmd;
}

void updateLog(const base::IO& io, bool autoMode, const std::string& message) {
  auto& err = io.err();
  err << "[vandu update] " << (autoMode ? "auto" : "manual") << " " << message << "\n";
  err.flush();
}

namespace {

// The run's state and its restart requests.
struct Run {
  // Held by reference, so the context must outlive the Run and every callback made from it.
  const RunContext& ctx;
  bool autoMode = false;
  // Raised by requestRestart and by the deferred restart at the end of runUpdate; the finish line
  // prints it.
  int gatewayRestarts = 0;

  const std::string& home() const { return ctx.home; }
  void log(const std::string& m) const { updateLog(ctx.io, autoMode, m); }
  void success(const std::string& m) const { output::Success(ctx.io, m); }
  void warn(const std::string& m) const { output::Warn(ctx.io, m); }

  // The callbacks capture either the context's IO or this Run by reference, so the returned
  // environment must not outlive them. Log lines go to standard error and printed text to standard
  // output, each flushed at once.
  host::GatewayRestartEnv restartEnv() const {
    host::GatewayRestartEnv g;
    g.clock = ctx.clock;
    g.home = ctx.home;
    g.logLine = [&io = ctx.io](const std::string& line) {
      auto& err = io.err();
      err << line << "\n";
      err.flush();
    };
    g.print = [&io = ctx.io](const std::string& text) {
      auto& out = io.out();
      out << text;
      out.flush();
    };
    g.success = [this](const std::string& s) { success(s); };
    g.warn = [this](const std::string& s) { warn(s); };
    return g;
  }

  void requestRestart(const std::string& reason) {
    host::restartGatewayForUpdate(reason, autoMode, restartEnv());
    // Counted after the call, so a request that throws is not included.
    ++gatewayRestarts;
  }

  // As with restartEnv, the callbacks refer back to this Run and are valid only while it exists.
  openclaw::MigrationOutput migrationOutput() const {
    openclaw::MigrationOutput out;
    out.success = [this](const std::string& s) { success(s); };
    out.warn = [this](const std::string& s) { warn(s); };
    out.notice = [&io = ctx.io](const std::string& s) {
      auto& err = io.err();
      err << s << "\n";
      err.flush();
    };
    return out;
  }
};

// The label completes each message: with "default skill" and two new entries it prints "Installed
// 2 default skill(s)". The function does not check the mode, so the caller has to keep it out of
// automatic runs.
void reportSkillSync(const Run& run, const std::string& label, const std::vector<skills::SkillSyncResult>& results) {
  int installed = 0, updated = 0;
  for (const auto& r : results) {
    // The comparison adds 1 or 0, so each result raises at most one of the two counters.
    installed += r.Action == "installed";
    updated += r.Action == "updated";
  }
  if (installed > 0) run.success(fmt::format("Installed {} {}(s)", installed, label));
  if (updated > 0) run.success(fmt::format("Updated {} {}(s)", updated, label));
  for (const auto& r : results) {
    if (r.Action == "skipped-locally-edited") {
      run.warn(fmt::format("{} {} was edited locally — leaving it alone (delete the dir to re-bundle)", label,
                           base::quote(r.Name)));
    }
  }
}

// Where a sync kept a folder it replaced because it held files of its own: told in every mode (the
// journal under the timers), since the folder is no longer where the user left it.
void reportKeptAside(const Run& run, const std::string& label, const std::vector<skills::SkillSyncResult>& results) {
  for (const auto& r : results) {
    // An empty KeptAt means that no folder was set aside for this skill.
    if (r.KeptAt.empty()) continue;
    const std::string m = keptAsideLine(label, r);
    if (run.autoMode) run.log(m);
    else run.warn(m);
  }
}

// Whether this run syncs the skills release after the built-in skills.
bool releaseSyncFollows() {
  const char* flag = std::getenv("VANDU_SKILLS_SYNC");
  // Only the exact value "off" turns the sync off. An unset variable, an empty one or "OFF" leaves
  // it on.
  return !(flag && std::string(flag) == "off");
}

// Both built-in syncs; on failure the results gathered so far still count. Skills the release
// installed are left to the release sync that follows, so that they are replaced once per run.
void syncBundledSkills(const Run& run) {
  const std::string& home = run.home();
  if (home.empty()) return;
  std::vector<skills::SkillSyncResult> results, workspace;
  // Each sync has its own try block, so a failure in the first does not keep the second from
  // running.
  try {
    results = skills::SyncBundledSkills(home, home + "/.openclaw/skills", releaseSyncFollows());
  } catch (const skills::SkillSyncError& e) {
    // This error carries the results gathered before the failure. Any other exception leaves the
    // list empty.
    results = e.results();
    if (!run.autoMode) run.warn(fmt::format("Skill sync failed: {}", e.what()));
  } catch (const std::exception& e) {
    if (!run.autoMode) run.warn(fmt::format("Skill sync failed: {}", e.what()));
  }
  try {
    workspace = skills::SyncBundledWorkspaceSkills(home, home + "/.openclaw/workspace/skills");
  } catch (const skills::SkillSyncError& e) {
    workspace = e.results();
    if (!run.autoMode) run.warn(fmt::format("Workspace skill sync failed: {}", e.what()));
  } catch (const std::exception& e) {
    if (!run.autoMode) run.warn(fmt::format("Workspace skill sync failed: {}", e.what()));
  }
  // Reported in both modes and also after a failure, because folders may have been moved before
  // the sync stopped.
  reportKeptAside(run, "default skill", results);
  reportKeptAside(run, "workspace skill", workspace);
  if (!run.autoMode) {
    reportSkillSync(run, "default skill", results);
    reportSkillSync(run, "workspace skill", workspace);
  }
}

void syncRemoteSkills(const Run& run) {
  if (!releaseSyncFollows()) return;
  const std::string& home = run.home();
  std::vector<skills::SkillSyncResult> results;
  try {
    // The service address is loaded inside the try block, so a failure to read it counts as a
    // skipped sync and does not end the run.
    results = skills::SyncRemoteSkills(std::chrono::seconds(60), auth::LoadAPIURL(), home, home + "/.openclaw/skills");
  } catch (...) {
    const auto e = std::current_exception();
    // A sync that failed halfway may already have moved folders aside, so those are reported
    // before the error itself.
    if (const auto* failed = findError<skills::SkillSyncError>(e)) reportKeptAside(run, "Skill", failed->results());
    auto& err = run.ctx.io.err();
    // A hard failure is logged as "rejected", and other errors as "skipped" with an extra warning
    // in manual mode. Both lines go to standard error in either mode, and the run continues with
    // the next step.
    if (findError<skills::hardFailError>(e)) {
      err << fmt::format("vandu update: remote skill sync rejected: {}", errorText(e)) << "\n";
      err.flush();
    } else {
      err << fmt::format("vandu update: remote skill sync skipped: {}", errorText(e)) << "\n";
      err.flush();
      if (!run.autoMode) run.warn(fmt::format("Remote skill sync skipped: {}", errorText(e)));
    }
    return;
  }
  reportKeptAside(run, "Skill", results);
  if (run.autoMode) return;
  int installed = 0, updated = 0;
  for (const auto& r : results) {
    installed += r.Action == "installed";
    updated += r.Action == "updated";
  }
  if (installed > 0) run.success(fmt::format("Installed {} skill(s) from latest release", installed));
  if (updated > 0) run.success(fmt::format("Updated {} skill(s) from latest release", updated));
  for (const auto& r : results) {
    if (r.Action == "skipped-locally-edited") {
      run.warn(fmt::format("Skill {} has local edits — skipping remote update", base::quote(r.Name)));
    }
  }
}

void syncDashboardFiles(const Run& run) {
  if (run.home().empty()) return;
  std::vector<std::string> changed;
  try {
    changed = apps::SyncDashboard(run.home());
  } catch (const apps::DashboardSyncError& e) {
    run.log(fmt::format("dashboard sync: FAILED — {}", e.what()));
    // Files written before the failure are still on disk, so they are treated as changed and can
    // still lead to the restart below.
    changed = e.written();
  } catch (const std::exception& e) {
    run.log(fmt::format("dashboard sync: FAILED — {}", e.what()));
  }
  if (changed.empty()) return;
  std::string files;
  // Joins the names with commas and no spaces: "a" and "b" become "a,b".
  for (const auto& c : changed) files += (files.empty() ? "" : ",") + c;
  run.log(fmt::format("dashboard files updated count={} files=[{}]", changed.size(), files));
  const auto triggers = lifecycle::changedTriggers(changed);
  // Changed files alone do not cause a restart; at least one of them has to be a trigger.
  if (triggers.empty()) return;
  std::string list;
  for (const auto& t : triggers) list += (list.empty() ? "" : ",") + t;
  // This restarts the vandu API and not the gateway, so gatewayRestarts stays as it is.
  lifecycle::restartVanduAPIForUpdate(list, run.autoMode, [&](const std::string& l) { run.log(l); });
}

// Runs three repairs, each with its own error handling, so that one failure is logged and the next
// repair still starts. Each repair that changes something makes its own restart request.
void openclawHeals(Run& run) {
  std::string root;
  try {
    root = openclaw::DetectGlobalRoot();
  } catch (const std::exception&) {
    root.clear();  // no global npm folder: nothing to heal
  }
  if (!root.empty()) {
    try {
      auto installed = openclaw::HealMissingNpmModules(root + "/openclaw",
                                                       [&](const std::string& l) { run.log("openclaw-heal: " + l); });
      if (!installed.empty()) {
        run.log(fmt::format("openclaw-heal: installed {} missing package(s), restarting gateway", installed.size()));
        // The request is inside the try block, so an exception from the restart is logged as a
        // failure of this repair as well.
        run.requestRestart("Installing missing OpenClaw npm modules");
      }
    } catch (const std::exception& e) {
      run.log(fmt::format("openclaw-heal: FAILED — {}", e.what()));
    }
  }
  const std::string& home = run.home();
  // The repair above needs only the npm folder, while the two below work on files in the home
  // folder.
  if (home.empty()) return;
  try {
    if (openclaw::EnsureNoAutoUpdateDropin(home, [&](const std::string& l) { run.log("openclaw-autoupdate: " + l); })) {
      try {
        // systemd reads changed drop-ins only after a reload, so this has to come before the
        // restart. If it fails, the restart is requested all the same.
        host::systemctlUser({"daemon-reload"});
      } catch (const std::exception&) {
        // result ignored
      }
      run.requestRestart("Disabling OpenClaw native auto-updater");
    }
  } catch (const std::exception& e) {
    run.log(fmt::format("openclaw-autoupdate: FAILED — {}", e.what()));
  }
  std::string installedVersion;
  try {
    base::RunOptions quiet;
    quiet.err = base::Stdio::Null;
    // Asks the installed program for its version and discards its error output. If it is missing
    // or exits with an error, the version stays empty and is passed on that way.
    auto r = base::run({home + "/.npm-global/bin/openclaw", "--version"}, quiet);
    if (r.ok()) installedVersion = r.out;
  } catch (const std::exception&) {
    installedVersion.clear();
  }
  try {
    if (openclaw::ResetFutureConfigStamp(openclaw::openclawJsonPath(home), installedVersion,
                                         [&](const std::string& l) { run.log("openclaw-config-stamp: " + l); })) {
      run.requestRestart("Clearing future-dated OpenClaw config stamp");
    }
  } catch (const std::exception& e) {
    run.log(fmt::format("openclaw-config-stamp: FAILED — {}", e.what()));
  }
}

// The three migrations are independent, and each one that changes something requests its own
// restart. If the configuration and the approvals both change, gatewayRestarts goes up by 2.
void migrations(Run& run) {
  const auto out = run.migrationOutput();
  if (run.home().empty()) return;
  openclaw::MigrationEnv menv;
  menv.home = run.home();
  if (openclaw::applyConfigMigrations(menv, out, run.autoMode)) {
    run.log("config migrations changed openclaw.json — restarting gateway");
    run.requestRestart("Applying configuration updates");
  }
  if (openclaw::applyExecApprovalsMigrations(menv, out, run.autoMode)) {
    run.log("exec-approvals migrations changed the allowlist — restarting gateway");
    run.requestRestart("Applying exec-approval updates");
  }
  if (openclaw::backfillProjectPersona(run.home(), run.autoMode, out)) {
    run.log("project-persona backfill linked SOUL.md — restarting gateway");
    run.requestRestart("Repairing project agent personas");
  }
}

}  // namespace

void runUpdate(const RunContext& ctx, bool autoMode) {
  Run run{ctx, autoMode};
  const auto start = ctx.clock.now();
  // systemd sets this variable for the services it starts, so the start line can be matched to a
  // journal entry. In a run without it the field is left empty.
  const char* invocation = std::getenv("INVOCATION_ID");
  const std::string version = ctx.version.empty() ? std::string(buildinfo::Version) : ctx.version;
  run.log(fmt::format("start version={} pid={} invocation={}", version, ::getpid(), invocation ? invocation : ""));
  // A destructor writes the finish line so that it also appears after the early return below and
  // when the self-update throws. It holds a reference to `run` and so reads the restart count as
  // it stands at the end. `finish` is declared after `run` and is therefore destroyed first, while
  // `run` still exists.
  struct Finish {
    Run& run;
    const base::Clock& clock;
    base::Clock::Steady::time_point start;
    ~Finish() {
      run.log(fmt::format("finish duration={} gateway_restarts={}", lifecycle::compactDuration(clock.now() - start),
                          run.gatewayRestarts));
    }
  } finish{run, ctx.clock, start};

  // Off an instance (an operator's own machine: no ~/.vandu/domain, no pool marker, no instance
  // API key) the maintenance steps have nothing to keep current and would lay down timers, skills
  // and drop-ins for services that do not exist: the run updates the executable alone. A pool
  // machine has no domain before its hand-over and still gets every step but the two below that
  // need the service.
  if (!identity::isInstanceHome(ctx.home)) {
    run.log("not an instance (no ~/.vandu/domain) — maintenance steps skipped, updating the executable only");
    if (!autoMode) {
      auto& out = ctx.io.out();
      out << "Not an instance (no ~/.vandu/domain): maintenance steps skipped; updating the vandu executable only.\n";
      out.flush();
    }
    selfUpdate(ctx, autoMode);
    return;
  }

  const std::string& home = ctx.home;
  // A restart an earlier automatic run deferred; one deferred by this run waits for its own run.
  const bool pendingAtStart = host::gatewayRestartPending(home);
  // During pool preparation the two steps at the end are left out: the single-sign-on back-fill
  // and the self-update.
  const bool poolPrep = !home.empty() && sso::isPoolPrepPhase(home);
  if (poolPrep) run.log("pool-prep phase detected — will skip backend-dependent paths (sso-backfill, version-check)");

  // The timers and the start hook live under the home folder, so nothing is installed without one.
  // Three timers are ensured, while the migration report timer is removed.
  if (!home.empty()) {
    const host::WarnFunc warn = [&run](const std::string& m) { run.warn(m); };
    lifecycle::ensureMetricsTimer(home, warn);
    lifecycle::ensureAutoUpdateTimer(home, warn);
    lifecycle::ensureSSOSweepTimer(home, warn);
    lifecycle::removeMigrationReportTimer(home, warn);
    lifecycle::ensureGatewayStartupHook(home, warn);
  }
  ensureWorkspaceVersionsFile(nullptr);  // no process-wide client under `update`
  // The built-in skills have to be synced before the release. This sync leaves release-installed
  // skills alone when releaseSyncFollows() says that the other sync will handle them, and that one
  // asks the same function, so the two agree.
  syncBundledSkills(run);
  if (!home.empty()) syncRemoteSkills(run);

  chat::RefreshLog chatOut;
  // These callbacks refer to the local `run`, which stays alive until this function returns.
  chatOut.log = [&](const std::string& l) { run.log(l); };
  chatOut.success = [&run](const std::string& s) { run.success(s); };
  chatOut.warn = [&run](const std::string& s) { run.warn(s); };
  // Only a reported change leads to a restart, so a run that finds the files current leaves the
  // gateway alone.
  if (chat::updateVanduchatFiles(home, autoMode, chatOut)) {
    run.log("VanduChat runtime files changed — restarting gateway");
    run.requestRestart("Updating chat system");
  }
  syncDashboardFiles(run);
  if (!home.empty()) lifecycle::healCaddyForwardAuthReturn(home, [&](const std::string& l) { run.log(l); });
  claude_code::healClaudeCodeTelegram([&](const std::string& l) { run.log(l); }, ctx.clock);
  openclawHeals(run);
  migrations(run);
  // A restart an earlier automatic run deferred is carried out now, also when nothing changed.
  if (pendingAtStart && host::restartPendingGatewayForUpdate(autoMode, run.restartEnv())) ++run.gatewayRestarts;

  if (!poolPrep) {
    // The back-fill comes before the self-update because the latter may throw. With the
    // self-update last, such an error cannot cost the run any other step.
    if (applySsoBackfill(ctx.io, ctx.home)) run.log("sso-backfill wrote ~/.vandu/sso-secret");
    selfUpdate(ctx, autoMode);
  }
}

}  // namespace vandu::commands
