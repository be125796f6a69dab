// `vandu reconcile`: the drift check of an instance (lifecycle/drift_check.hpp).
#include <memory>

#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "lifecycle/drift_check.hpp"

namespace vandu::commands {

cli::CommandPtr newReconcileCmd() {
  // The flag's value sits on the heap under shared ownership because the command outlives this
  // function: the run lambda captures a copy of the pointer, so the bool lasts as long as the
  // lambda does.
  auto fix = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "reconcile",
      .short_ = "Detect drift in this VM's state and optionally fix it",
      .long_ = "EXPERIMENTAL. Compares the live state of this VM with what should be there.\n"
               "\n"
               "Three intent-named commands share the lifecycle of a VM:\n"
               "  bootstrap   first boot only\n"
               "  claim       at claim time\n"
               "  reconcile   every other run\n"
               "\n"
               "When nothing drifted it has no side effects. Every drift case is logged as its own entry in\n"
               "the phase log under ~/.vandu/logs/. By default it only reports (dry run); --fix applies\n"
               "minimal repairs. Per-user state (identity files, openclaw.json values) is left to\n"
               "`vandu claim apply`.",
      .args = cli::NoArgs(),
      .run = [fix](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        // The flag is dereferenced when the command runs, after parsing has stored into it;
        // capturing the bool by value would freeze it at false.
        lifecycle::runReconcile(ctx.requireHome(), *fix, ctx.io.out());
      },
  });
  // boolVar receives a raw pointer and so takes no ownership; the copy held by the run lambda
  // keeps the target alive.
  cmd->flags().boolVar(fix.get(), "fix", "", false,
                       "Apply minimal repairs to detected drift (default: dry-run, report only)");
  return cmd;
}

}  // namespace vandu::commands
