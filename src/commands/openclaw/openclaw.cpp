// `vandu openclaw`: the OpenClaw install on this VM. `update` re-asserts the pinned release (or, for
// an operator, installs a tarball with a known SHA-256 digest); `heal-modules` installs the npm
// packages the OpenClaw bundles import but the tree lacks.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "host/gateway_restart.hpp"
#include "openclaw/heal_modules.hpp"
#include "openclaw/install.hpp"
#include "openclaw/update_hook.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Installs or repairs OpenClaw on this machine and reports progress. The update path builds a
// logger, a set of migration callbacks and a pre-daemon hook around one progress line, then
// installs either the given tarball or the pinned release. The heal path runs two module repairs
// on the installed tree, adds up what they installed and restarts the gateway only if the total is
// above zero. Both take time from the context's clock, and their callbacks refer to local objects,
// so these must not be called after the run function returns.
struct UpdateOptions {
  std::string tarball;
  std::string sha256;
};

void runOpenClawUpdate(RunContext& ctx, const UpdateOptions& opts);
void runOpenClawHealModules(RunContext& ctx);

}  // namespace

cli::CommandPtr newOpenClawUpdateCmd() {
  // Both flags write into this record through raw pointers; the run callback shares ownership, so
  // the values are still there when the command runs.
  auto opts = std::make_shared<UpdateOptions>();
  auto cmd = cli::Command::make({
      .use = "update",
      .short_ = "(Re)install the pinned OpenClaw version on this VM from the npm registry",
      .long_ = "Reinstalls OpenClaw on the VM this CLI is running on.\n\n"
               "This installs EXACTLY the pinned OpenClaw version embedded in this CLI\n"
               "(via npm ci against an embedded lockfile) — it can never install a newer\n"
               "version. The user-facing \"update my OpenClaw\" request routes here and\n"
               "simply re-asserts the pinned version.\n\n"
               "--tarball is an operator-only escape hatch to install an explicit build\n"
               "(e.g. an unreleased tag for debugging). It is never reached by the normal\n"
               "update flow.",
      .args = cli::NoArgs(),
      .run = [opts](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runOpenClawUpdate(ctx, *opts);
      },
  });
  cmd->flags().stringVar(&opts->tarball, "tarball", "", "",
                         "Override the server-provided URL with an explicit tarball URL");
  cmd->flags().stringVar(&opts->sha256, "sha256", "", "",
                         "SHA-256 digest (64 hex digits) the --tarball download must match");
  return cmd;
}

cli::CommandPtr newOpenClawHealModulesCmd() {
  return cli::Command::make({
      .use = "heal-modules",
      .short_ = "Install any npm packages dist/*.js imports but node_modules/ lacks (idempotent)",
      .long_ = "Scans the OpenClaw bundles (dist/*.js) for non-relative imports, compares them with what is\n"
               "under node_modules/ and installs the difference package by package (only packages the\n"
               "pinned lockfile lists, at their locked versions).\n\n"
               "The service's pool preparation runs it after unpacking the OpenClaw release, so the heal\n"
               "targets the tree that stays. It is idempotent: with nothing missing it exits 0 without\n"
               "changes. It restarts openclaw-gateway only when at least one package landed.",
      .run = [](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runOpenClawHealModules(ctx);
      },
  });
}

cli::CommandPtr newOpenClawCmd() {
  auto cmd = cli::Command::make({.use = "openclaw", .short_ = "Manage the OpenClaw install on this VM"});
  cmd->addCommand(newOpenClawUpdateCmd());
  cmd->addCommand(newOpenClawHealModulesCmd());
  return cmd;
}

namespace {

// The step of a progress line: the bullet's text, cut to fit beside the spinner and the time.
std::string progressStep(const std::string& line) {
  // Counts characters, not bytes, because the limit is about width on the screen.
  constexpr std::size_t kMax = 70;  // with the frame and the time, within 80 columns
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // In UTF-8 each byte after the first of a character has the form 10xxxxxx. Skipping those
    // counts "é" (C3 A9) once: A9 & C0 is 80.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    // Cuts at the first byte of the 71st character, so no character is split. A line of exactly 70
    // comes back whole; a longer one becomes 70 characters and the ellipsis.
    if (++chars > kMax) return line.substr(0, i) + "…";
  }
  return line;
}

// Everything printed during the install goes through printAbove, as a direct write would mix with
// the line being redrawn. The two branches share the same logger, hook and environment.
void runOpenClawUpdate(RunContext& ctx, const UpdateOptions& opts) {
  std::ostream& out = ctx.io.out();
  std::ostream& err = ctx.io.err();
  // The install has silent stretches of minutes (npm ci, the gateway's start): on a terminal a
  // progress line on standard error names the last step and the time taken; each printed line
  // goes above it.
  output::Spinner progress(ctx.io, "Installing OpenClaw", output::kProgressLine);
  // Prints the full line first and then makes its shortened form the new progress text, so the
  // line on display names the step most recently reported.
  openclaw::LogFunc bullet = [&out, &io = ctx.io, &progress](const std::string& line) {
    progress.printAbove([&] {
      out << fmt::format("  {} {}\n", output::Green.render("•", io.color()), line) << std::flush;
    });
    progress.setMessage(progressStep(line));
  };
  // Success and warning lines use the normal output helpers, while notices go to standard error,
  // flushed at once.
  openclaw::MigrationOutput mig{
      .success = [&io = ctx.io, &progress](const std::string& m) { progress.printAbove([&] { output::Success(io, m); }); },
      .warn = [&io = ctx.io, &progress](const std::string& m) { progress.printAbove([&] { output::Warn(io, m); }); },
      .notice = [&err, &progress](const std::string& m) { progress.printAbove([&] { err << m << "\n" << std::flush; }); },
  };
  // Takes the logger and the migration callbacks, so lines from the hook pass through the same
  // progress line as those of the install.
  const openclaw::PreDaemonInstall hook = openclaw::openclawUpdatePreDaemonInstall(bullet, mig);
  const openclaw::InstallEnv env{.clock = ctx.clock};

  // Tested first, so the pinned version is not looked up for a tarball install.
  if (!opts.tarball.empty()) {
    out << output::Yellow.render("Operator override: installing explicit tarball " + opts.tarball, ctx.io.color()) << "\n\n";
    std::string version = openclaw::InstallTarball(opts.tarball, opts.sha256, bullet, hook, env);
    // Stopped before the closing line is printed, since that line no longer goes through
    // printAbove.
    progress.stop();
    output::Success(ctx.io, "OpenClaw installed from tarball: " + version);
    return;
  }
  // Reached only without a tarball. Stopping here tells the user that the digest would have
  // checked nothing, where going on would silently ignore it.
  if (!opts.sha256.empty()) throw Error("--sha256 is only used with --tarball");

  std::string pinned;
  try {
    // Read ahead of the install so that a failure is reported with its own prefix and before
    // anything has been announced or changed.
    pinned = openclaw::PinnedVersion();
  } catch (...) {
    wrapError("read pinned OpenClaw version", std::current_exception());
  }
  out << output::Cyan.render("Installing pinned OpenClaw " + pinned + " from the npm registry", ctx.io.color()) << "\n";
  out << output::Yellow.render(
             "⏱  Installs the pinned dependency tree (npm ci) and restarts the gateway — ~4-5 min. Don't interrupt.",
             ctx.io.color())
      << "\n\n";
  std::string version = openclaw::InstallFromRegistry(bullet, hook, env);
  progress.stop();
  // An empty version means that the install call returned but the version could not be determined.
  // It still counts as success, and the message asks for a manual look.
  if (version.empty()) {
    output::Success(ctx.io, "OpenClaw installed (version check failed — inspect manually)");
  } else {
    output::Success(ctx.io, "OpenClaw installed: " + version);
  }
}

// Progress goes to standard error with a fixed prefix, so a log that gathers several commands
// shows where each line came from.
void runOpenClawHealModules(RunContext& ctx) {
  std::ostream& err = ctx.io.err();
  const auto start = ctx.clock.now();
  std::string home;
  try {
    home = ctx.requireHome();
  } catch (...) {
    wrapError("home dir", std::current_exception());
  }
  // Looks only under the home folder's own npm prefix; an OpenClaw installed elsewhere is not
  // found and gives the error below.
  const std::string root = home + "/.npm-global/lib/node_modules/openclaw";
  if (!std::filesystem::exists(root)) throw Error(fmt::format("openclaw install not found at {} — nothing to heal", root));
  err << fmt::format("[heal-modules] scanning {} for missing dist/* imports...\n", root) << std::flush;
  openclaw::LogFunc log = [&err](const std::string& line) { err << "[heal-modules] " << line << "\n" << std::flush; };
  openclaw::HealOptions hopts{.clock = ctx.clock};

  std::vector<std::string> dist;
  // A failure of this first heal ends the command, so neither the second heal nor the restart is
  // reached, even if some packages were already installed.
  try {
    dist = openclaw::HealMissingNpmModules(root, log, hopts);
  } catch (...) {
    wrapError("heal", std::current_exception());
  }
  std::vector<std::string> sub;
  try {
    // A failure here is only logged. The list stays empty and counts as 0, so the packages of the
    // first heal still lead to a restart.
    sub = openclaw::HealKnownBrokenSubpackages(root, log, hopts);
  } catch (const std::exception& e) {
    err << fmt::format("[heal-modules] subpackage heal FAILED (non-fatal): {}\n", e.what());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock.now() - start);
  // With 2 packages from the first heal and 1 from the second the total is 3. The restart depends
  // on this sum, so either heal alone can cause it.
  const std::size_t total = dist.size() + sub.size();
  err << fmt::format("[heal-modules] done in {} — installed={} (dist={}, subpackages={})\n", base::formatDuration(took),
                     total, dist.size(), sub.size())
      << std::flush;
  // With nothing installed the running gateway has nothing new to load, so it is not interrupted.
  // This is what makes repeated runs harmless to it.
  if (total == 0) return;
  err << "[heal-modules] restarting openclaw-gateway...\n" << std::flush;
  // Hands the restart the same client and clock, and the home folder already resolved above. Its
  // log lines go to standard error, while its own printing, successes and warnings go through the
  // command's output helpers.
  host::GatewayRestartEnv renv;
  renv.client = ctx.client;
  renv.clock = ctx.clock;
  renv.home = home;
  renv.logLine = [&err](const std::string& l) { err << l << "\n" << std::flush; };
  renv.print = [&ctx](const std::string& t) { ctx.io.out() << t << std::flush; };
  renv.success = [&io = ctx.io](const std::string& m) { output::Success(io, m); };
  renv.warn = [&io = ctx.io](const std::string& m) { output::Warn(io, m); };
  // Last step, and outside any try, so an exception from the restart becomes the command's own
  // error although the packages are already in place.
  host::restartGatewayForUpdate("Installing missing OpenClaw npm modules (heal-modules)", false, renv);
}

}  // namespace

}  // namespace vandu::commands
