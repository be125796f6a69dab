// `vandu bootstrap` (first boot of an instance) and `vandu bootstrap install` (the host install
// steps). The work lives in lifecycle/; these wire the flags and the process state to it.
#include <memory>

#include "commands/bootstrap/bootstrap.hpp"

#include "auth/credentials.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/workspace_versions.hpp"
#include "lifecycle/first_boot.hpp"
#include "lifecycle/host_install.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

void runBootstrapInstall(const RunContext& ctx, const lifecycle::InstallOptions& opts);

// The flags write into `opts` through raw pointers while the run closure holds a shared_ptr to it.
// That shared ownership keeps the options alive after this function returns, until the command
// itself is gone.
cli::CommandPtr newBootstrapInstallCmd() {
  auto opts = std::make_shared<lifecycle::InstallOptions>();
  auto cmd = cli::Command::make({
      .use = "install",
      .short_ = "Run the first-boot install (replaces .vandu-init.sh)",
      .long_ = "EXPERIMENTAL. Runs the host-level first-boot install: folders, the dashboard database,\n"
               "Chromium, the workspace's npm dependencies, a clean OpenClaw state, openclaw.json, the\n"
               "auth profiles, the local Caddy front, the dashboard server and the OpenClaw gateway.\n"
               "\n"
               "Each step is a built-in operation. With --legacy-bash the command falls back to invoking\n"
               ".vandu-init.sh directly.",
      .args = cli::NoArgs(),
      .run = [opts](cli::Command&, const cli::Args&) { runBootstrapInstall(runContext(), *opts); },
  });
  cmd->flags().boolVar(&opts->LegacyBash, "legacy-bash", "", false,
                       "skip the built-in install steps and invoke .vandu-init.sh directly");
  cmd->flags().boolVar(&opts->SkipPostgres, "skip-postgres", "", false, "Skip dashboard DB setup (tests only)");
  return cmd;
}

}  // namespace

cli::CommandPtr newBootstrapCmd() {
  // `force` lives on the heap for the same reason as the install options: the flag parser fills it
  // in later, and the run closure reads it once parsing is done.
  auto force = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "bootstrap",
      .short_ = "First-boot-only VM setup sentinel",
      .long_ = "EXPERIMENTAL. First-boot-only set-up of this VM.\n"
               "\n"
               "Three intent-named commands share the lifecycle of a VM:\n"
               "  bootstrap   first boot only\n"
               "  claim       at claim time\n"
               "  reconcile   every other run\n"
               "\n"
               "Once the sentinel ~/.vandu/.bootstrapped exists, re-runs are refused unless --force is given.",
      .args = cli::NoArgs(),
      .run = [force](cli::Command&, const cli::Args&) {
        // The context is a named local because runBootstrap takes it by non-const reference; a
        // temporary would not bind.
        RunContext ctx = runContext();
        runBootstrap(ctx, *force);
      },
  });
  cmd->flags().boolVar(force.get(), "force", "", false, "Re-run even if the sentinel exists (recovery only)");
  cmd->addCommand(newBootstrapInstallCmd());
  return cmd;
}

// Translates the run context into a lifecycle::BootstrapEnv, so that lifecycle/ gets its home
// folder, client, output and message functions handed in. The sentinel check belongs to
// lifecycle::runBootstrap; `force` is only passed through.
void runBootstrap(RunContext& ctx, bool force) {
  lifecycle::BootstrapEnv env;
  env.home = ctx.requireHome();
  env.client = ctx.client;
  env.recordedAPIURL = auth::LoadAPIURL();
  env.out = &ctx.io.out();
  // The two message functions keep a reference to `ctx.io`, so `env` may be used only while `ctx`
  // lives.
  env.success = [&io = ctx.io](const std::string& m) { output::Success(io, m); };
  env.warn = [&io = ctx.io](const std::string& m) { output::Warn(io, m); };
  // Copying the pointer lets the closure capture the client by value instead of holding on to the
  // whole context.
  api::Client* client = ctx.client;
  env.seedWorkspaceVersions = [client] { return ensureWorkspaceVersionsFile(client); };
  lifecycle::runBootstrap(env, force);
}

namespace {

// Sets just the `notice` function of the environment, which shows install notices as warnings; the
// other members keep their defaults. The flag values travel unchanged in `opts`.
void runBootstrapInstall(const RunContext& ctx, const lifecycle::InstallOptions& opts) {
  lifecycle::InstallEnv env;
  env.notice = [&io = ctx.io](const std::string& m) { output::Warn(io, m); };
  lifecycle::Install(ctx.requireHome(), opts, env);
}

}  // namespace

}  // namespace vandu::commands
