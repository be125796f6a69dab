// `vandu init`: the compatibility dispatcher over claim apply, bootstrap and reconcile
// (lifecycle/init.hpp).
#include <memory>

#include "commands/bootstrap/bootstrap.hpp"
#include "commands/claim/claim.hpp"
#include "commands/commands.hpp"
#include "lifecycle/drift_check.hpp"
#include "lifecycle/init.hpp"

namespace vandu::commands {

// Builds the `init` command, which leaves the choice of work to lifecycle::runInit. The run
// callback makes one RunContext, wraps claim, bootstrap and reconcile as callbacks over it, and
// passes them on with the manifest path. An empty path stands for a flag that was not given.
cli::CommandPtr newInitCmd() {
  // The flag writes through the raw pointer and the run callback reads later, so the callback's
  // shared copy keeps the string alive after this function returns.
  auto manifest = std::make_shared<std::string>();
  auto cmd = cli::Command::make({
      .use = "init",
      .short_ = "Initialize / re-converge this VM (dispatcher: bootstrap/claim/reconcile)",
      .long_ = "Initialize or re-converge this VM by handing over to one of three commands:\n"
               "\n"
               "  --manifest given                   vandu claim apply --manifest <path>\n"
               "  ~/.vandu/.bootstrapped missing     vandu bootstrap\n"
               "  otherwise                          vandu reconcile\n"
               "\n"
               "init is no longer called directly: call the intent-named commands (bootstrap, claim\n"
               "apply, reconcile). It remains as a compatibility entry point for the scripts unpacked\n"
               "from the init archive that still invoke it.",
      .run = [manifest](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        lifecycle::InitRunners runners;
        // The runners hold ctx by reference, so they are valid just while this callback is
        // running.
        runners.claim = [&](const std::string& path) { runClaimApply(ctx, path, false, false); };
        runners.bootstrap = [&] { runBootstrap(ctx, false); };
        runners.reconcile = [&] { lifecycle::runReconcile(ctx.requireHome(), false, ctx.io.out()); };
        // Home is passed as a callable, so requireHome runs when runInit asks for it, not before.
        lifecycle::runInit(*manifest, [&ctx] { return ctx.requireHome(); }, runners);
      },
  });
  cmd->flags().stringVar(manifest.get(), "manifest", "", "",
                         "Optional manifest path; if given, dispatches to `vandu claim apply --manifest <path>`");
  return cmd;
}

}  // namespace vandu::commands
