// `vandu projects`: the opt-in switch of this OpenClaw VM to Projects mode (`projects enable`) and
// the embedded description of that migration for the agent's skill (`projects spec`).
#include <chrono>
#include <exception>
#include <istream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "openclaw/migration_record.hpp"
#include "openclaw/projects_mode.hpp"

namespace vandu::commands {

namespace {

// Builds the `projects` command with its two subcommands and runs the switch to Projects mode.
// `spec` prints a built-in text; `enable` resolves the home folder, checks the host, stops if the
// migration is already recorded, asks for consent unless --yes was given, and then calls
// openclaw::enableProjectsMode. The migration itself lives behind that call: this code supplies
// the service call, the gateway restart, the health wait and the notice output as callbacks.
// Errors leave as exceptions, so the closing success text appears only after a normal return.
struct ProjectsEnableOptions {
  bool yes = false;
};

// Declared ahead because the handlers in newProjectsCmd call these, while the definitions follow
// in the reopened unnamed namespace.
void runProjectsSpec(const RunContext& ctx);
void runProjectsEnable(const RunContext& ctx, bool assumeYes);
bool confirmEnable(const RunContext& ctx);

}  // namespace

// The parent has no handler of its own. Both subcommands call runContext() inside their handlers,
// so the context is fetched when a command runs and not while the command tree is being built.
cli::CommandPtr newProjectsCmd() {
  auto cmd = cli::Command::make({
      .use = "projects",
      .short_ = "Manage Projects-mode on this VM",
      .long_ = "Enable opt-in Projects-mode on this OpenClaw VM.\n"
               "\n"
               "Projects-mode splits your work into separate spaces, each with its own memory and chat\n"
               "history, without losing any of your existing customisations. Your current workspace\n"
               "becomes the \"default\" project; new projects are isolated from it.\n"
               "\n"
               "The migration is reversible and never moves data: workspace-p_default/ points at\n"
               "workspace/ through symbolic links.\n"
               "\n"
               "Read `vandu projects spec` before enabling.",
  });

  cmd->addCommand(cli::Command::make({
      .use = "spec",
      .short_ = "Print the embedded Projects-mode migration spec",
      .long_ = "Print the Projects-mode migration specification built into this executable.\n"
               "\n"
               "The agent's vandu-enable-projects skill reads this output to learn the exact steps\n"
               "that the installed version takes.",
      .run = [](cli::Command&, const cli::Args&) { runProjectsSpec(runContext()); },
  }));

  // The flag parser gets a raw pointer into this object, and the handler's captured shared_ptr
  // keeps the object alive after this function has returned.
  auto opts = std::make_shared<ProjectsEnableOptions>();
  auto enable = cli::Command::make({
      .use = "enable",
      .short_ = "Enable Projects-mode on this VM (opt-in, reversible)",
      .long_ = "Run the Projects-mode migration on this VM.\n"
               "\n"
               "Safety nets:\n"
               "  - Symbolic links only, no data movement: your workspace stays where it is.\n"
               "  - Automatic rollback if openclaw-gateway fails to come back healthy.\n"
               "\n"
               "--yes skips the interactive confirmation (used by the agent skill).",
      .run = [opts](cli::Command&, const cli::Args&) { runProjectsEnable(runContext(), opts->yes); },
  });
  enable->flags().boolVar(&opts->yes, "yes", "y", false, "Skip confirmation prompt (used by the agent skill)");
  cmd->addCommand(enable);
  return cmd;
}

namespace {

void runProjectsSpec(const RunContext& ctx) { ctx.io.out() << openclaw::projectsSpec() << "\n"; }

// Safe to repeat in the sense that a second run finds the migration record and ends normally
// without touching the gateway.
void runProjectsEnable(const RunContext& ctx, bool assumeYes) {
  std::string home;
  try {
    home = ctx.requireHome();
  } catch (...) {
    wrapError("resolve $HOME", std::current_exception());
  }
  // Comes before the record is read and before the question, so an error thrown here ends the
  // command without a prompt.
  openclaw::checkProjectsModeHost(home);

  if (openclaw::migrationAlreadyApplied(home, std::string(openclaw::kProjectsModeMigrationID))) {
    ctx.io.out() << "Projects-mode is already enabled on this VM. Nothing to do.\n";
    return;
  }
  // Asked after the check for an earlier migration, so an enabled VM gets no needless question.
  // With --yes the short-circuit skips confirmEnable and standard input is not read. A refusal
  // returns normally and is not an error.
  if (!assumeYes && !confirmEnable(ctx)) {
    ctx.io.out() << "Aborted.\n";
    return;
  }

  // The callbacks hold references to locals and to ctx, so they are valid only during this call.
  // enableProjectsMode decides when each one runs.
  const openclaw::ProjectsModeSteps steps{
      .initClient =
          [&] {
            // The root's pre-run builds the client for this command (or stops it before it runs).
            if (!ctx.client) throw Error("no API client was set up");
          },
      .notifyService =
          [&] {
            // Dereferences ctx.client without a check of its own, so initClient must have run
            // before it. The migration ID sent here is the same constant that the check for an
            // earlier run looks up. The answer is not used; only an exception would signal
            // failure.
            ctx.client->Post("/api/v1/me/projects/enable",
                         nlohmann::json{{"migration_id", std::string(openclaw::kProjectsModeMigrationID)}});
          },
      .restartGateway = [] { openclaw::restartGateway(); },
      .waitGatewayHealthy = [&] { openclaw::waitGatewayHealthy(std::chrono::seconds(30), ctx.clock); },
      .rollbackNotice = [&](const std::string& line) { ctx.io.err() << line << "\n"; },
  };
  // A failure reaches the caller as an exception and skips the message below.
  openclaw::enableProjectsMode(home, steps, ctx.clock);

  ctx.io.out() << "\n"
               << "✓ Projects-mode enabled.\n"
               << "  - workspace-p_default/ created with symlinks to your existing workspace/\n"
               << "  - Rails: user.projects_enabled = true, default Project created\n"
               << "  - openclaw-gateway restarted and healthy\n"
               << "\n"
               << "Reload " << buildinfo::CustomerWebURL << " to see the project sidebar. Your existing files\n"
               << "live under the 'default' project — new projects are isolated.\n";
}

// Shows what will happen and reads one line: its first word must be "y" in either case.
bool confirmEnable(const RunContext& ctx) {
  ctx.io.out() << "This will enable Projects-mode on this VM.\n"
               << "  - Your existing workspace stays untouched.\n"
               << "  - A 'default' project will be created that points at your\n"
               << "    workspace via symlinks (zero data movement).\n"
               << "  - The openclaw-gateway will restart at the end.\n"
               << "\n"
               << "Continue? [y/N] ";
  // The prompt ends without a newline, so it must be flushed to be visible before the read blocks.
  ctx.io.out().flush();
  std::string line;
  // At the end of input the line stays empty, no word is read and the result is false, so a run
  // without an answer changes nothing. Only the first word counts: " Y please" is accepted, while
  // "yes", "n" and a bare Enter are refused.
  std::getline(ctx.io.in(), line);
  std::istringstream words(line);
  std::string first;
  words >> first;
  return base::toLower(first) == "y";
}

}  // namespace

}  // namespace vandu::commands
