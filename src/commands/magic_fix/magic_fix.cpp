// `vandu magic-fix`: the instance's local self-repair, run on the machine itself without the
// service API, SSH or an approval. Prints one line (or one JSON object) per step report and a
// summary; always exits 0.
#include <fmt/format.h>

#include <memory>

#include "base/json.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "repair/magic_fix.hpp"
#include "host/repair_tools.hpp"
#include "openclaw/config.hpp"
#include "openclaw/forced_settings.hpp"
#include "openclaw/gateway_unit.hpp"
#include "openclaw/heal_modules.hpp"
#include "openclaw/install.hpp"
#include "openclaw/update_hook.hpp"
#include "openclaw/config_writer.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Runs the local repair and reports on it while it goes. The command's callback passes the context
// from runContext() to runMagicFix, which fills the options with the home folder, the clock and a
// table of callbacks, and gives them to repair::runLocalMagicFix along with a printer for step
// results. The callbacks tie the repair run to the OpenClaw functions. Two of them, the config
// rewrite and the channel guard, turn standard exceptions into error text in their results. The
// summary comes back last and is printed after the steps.
void runMagicFix(const RunContext& ctx, bool jsonOutput);

}  // namespace

cli::CommandPtr newMagicFixCmd() {
  // The flag writes through the raw pointer and the callback reads the value later, so the
  // callback holds a shared_ptr to keep the bool alive after this function returns.
  auto jsonOutput = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "magic-fix",
      .short_ = "Local magic fix — auto-diagnose and repair this instance",
      .long_ = "Runs locally on a Vandu instance (no API calls, no SSH, no approval).\n"
               "Auto-diagnoses and repairs the most common issues that cause chat,\n"
               "Telegram, or the gateway to stop working. Non-destructive to user content.\n"
               "\n"
               "Steps performed:\n"
               "  1. Run openclaw doctor --fix\n"
               "  2. Ensure ~/.vandu/domain file exists\n"
               "  3. Fix openclaw.json config (port, bind, trustedProxies, etc.)\n"
               "  4. Fix local Caddyfile (additive — only patches missing routes)\n"
               "  5. Ensure Caddy service is active (start if inactive)\n"
               "  6. Clear stale Telegram offset files (>24h old only)\n"
               "  7. Reset bloated agent session (>5MB)\n"
               "  8. Fix/reinstall gateway service file\n"
               "  9. Repair workspace template paths (docs/reference/templates)\n"
               " 10. Detect + clear corrupt plugin-runtime-deps mirror\n"
               " 11. Restart gateway (only if something was fixed)\n"
               " 12. Verify gateway (systemctl + HTTP + chat route)\n"
               " 13. Clear Telegram webhook\n"
               "\n"
               "To reinstall the OpenClaw binary itself, run \"vandu openclaw update\"\n"
               "separately. Magic-fix is intentionally config-only so it runs in\n"
               "seconds, not minutes.",
      .example = "  vandu magic-fix\n  vandu magic-fix --json",
      .args = cli::NoArgs(),
      .run = [jsonOutput](cli::Command&, const cli::Args&) { runMagicFix(runContext(), *jsonOutput); },
  });
  cmd->flags().boolVar(jsonOutput.get(), "json", "", false, "Output JSON lines (one per step) for machine parsing");
  return cmd;
}

namespace {

// Step 8: the inputs read, a backup of the current file, the change-aware write.
repair::ConfigRegenResult regenerateConfig(const std::string& home) {
  repair::ConfigRegenResult r;
  openclaw::OpenclawConfigParams params;
  try {
    // The inputs are read before anything is touched: if that fails, only ReadError is set and the
    // current file gets neither a backup nor a write.
    params = openclaw::ReadOpenclawConfigParams(home);
  } catch (const std::exception& e) {
    r.ReadError = e.what();
    return r;
  }
  const std::string path = openclaw::openclawJsonPath(home);
  try {
    // The backup has to come before the write, otherwise it would hold the new content. Any
    // standard exception here is dropped, so a failed backup does not stop the write.
    host::backupFile(path, host::BackupKind::Secrets);
  } catch (const std::exception&) {
    // A missing file has nothing to back up; the writer creates it.
  }
  try {
    // If the writer throws, the assignment does not happen: Changed keeps its initial value and
    // WriteError carries the reason. ReadError and WriteError are not both set, since a read
    // failure has already returned.
    r.Changed = openclaw::WriteOpenclawConfigIfChanged(home, params);
  } catch (const std::exception& e) {
    r.WriteError = e.what();
  }
  return r;
}

// The OpenClaw-runtime services the steps call. Their progress and warning lines are dropped:
// magic-fix prints only its step reports (one JSON object per line under --json).
repair::MagicFixServices magicFixServices(const std::string& home) {
  const openclaw::LogFunc quiet = [](const std::string&) {};
  repair::MagicFixServices s;
  s.regenerateConfig = regenerateConfig;
  s.forceTtsAutoOff = openclaw::forceTtsAutoOff;
  s.forceHeartbeatLightContextTrue = openclaw::forceHeartbeatLightContextTrue;
  s.pinnedVersion = [] { return openclaw::PinnedVersion(); };
  // The version argument is ignored, as InstallFromRegistry is given no version to choose. The
  // quiet logger goes in twice, once for the install and once for the hook it is handed.
  s.installPinned = [quiet](const std::string&) {
    openclaw::InstallFromRegistry(quiet, openclaw::openclawUpdatePreDaemonInstall(quiet));
  };
  s.detectGlobalRoot = [] { return openclaw::DetectGlobalRoot(); };
  s.ensureUnitExecStart = [](const std::string& installDir, int port, const std::string& version) {
    return openclaw::EnsureUnitExecStart(installDir, port, version);
  };
  s.removeStaleUpstreamOpenclaw = [quiet] { return openclaw::RemoveStaleUpstreamOpenclaw(quiet); };
  s.healMissingNpmModules = [quiet](const std::string& dir) { return openclaw::HealMissingNpmModules(dir, quiet); };
  // Captures home by value because the callback outlives the reference this function was given.
  s.ensureNoAutoUpdateDropin = [home, quiet] { return openclaw::EnsureNoAutoUpdateDropin(home, quiet); };
  // The doctor's output is kept even when the preservation fails after the doctor ran.
  s.preserveChannels = [](const std::string& configPath, const std::function<std::string()>& runDoctor) {
    repair::ChannelGuardResult r;
    try {
      // The output is stored in r from inside the callback, so it is already there if
      // preserveChannels throws afterwards; Restored then keeps its initial value and Error is
      // filled.
      r.Restored = openclaw::preserveChannels(configPath, [&] { r.DoctorOutput = runDoctor(); });
    } catch (const std::exception& e) {
      r.Error = e.what();
    }
    return r;
  };
  s.extractDoctorKeys = [](const std::string& doctorOutput) { return openclaw::extractDoctorKeys(doctorOutput); };
  s.resetFutureConfigStamp = [quiet](const std::string& configPath, const std::string& versionOutput) {
    return openclaw::ResetFutureConfigStamp(configPath, versionOutput, quiet);
  };
  return s;
}

// Prints through one lambda, handed to the repair run as its reporter, so text and JSON modes
// share the same steps and differ only in how a result is written.
void runMagicFix(const RunContext& ctx, bool jsonOutput) {
  repair::MagicFixOptions options;
  options.home = ctx.home;
  options.services = magicFixServices(options.home);
  options.clock = ctx.clock;

  auto& out = ctx.io.out();
  auto show = [&](const repair::stepResult& r) {
    if (jsonOutput) {
      out << base::toJSONText(r) << "\n";
    } else {
      // The marks keep their colours under --no-color: they are styled here, not by the helpers.
      std::string mark = r.Status == "error"     ? output::Red.render("✗", ctx.io.color())
                         : r.Status == "skipped" ? output::Yellow.render("–", ctx.io.color())
                                                 : output::Green.render("✓", ctx.io.color());
      out << "  " << mark << " " << output::OutsideText(ctx.io, r.Message) << "\n";
    }
    // Flushed after each step so that a reader on a pipe or terminal sees it before the next,
    // possibly slow, step begins.
    out.flush();
  };

  repair::MagicFixSummary summary = repair::runLocalMagicFix(options, show);
  if (jsonOutput) {
    // The summary takes the shape of a step named "summary", so a parser can read every line the
    // same way. Its status is "ok" whatever the counts say; the outcome is in the message.
    out << base::toJSONText(repair::stepResult{"summary", "ok", summary.Message}) << "\n";
    return;
  }
  out << "\n";
  // Warns only when the counts differ: 3 found and 2 fixed is a warning, while 3 found and 3
  // fixed, or none found, is a success.
  if (summary.IssuesFound != 0 && summary.IssuesFound != summary.IssuesFixed) {
    output::Warn(ctx.io, summary.Message);
  } else {
    output::Success(ctx.io, summary.Message);
  }
}

}  // namespace

}  // namespace vandu::commands
