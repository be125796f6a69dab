// The lifecycle actions of `instance`: start, stop, restart, restart-gateway, rename and
// force-status. Each resolves its argument first, then sends one request (inside the approval
// gate, except force-status) and prints a success line or, under -o json, the service's reply.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "api/client.hpp"
#include "api/instances.hpp"
#include "base/error.hpp"
#include "buildinfo.hpp"
#include "gate/approval.hpp"
#include "commands/context.hpp"
#include "commands/instance/instance.hpp"
#include "commands/root.hpp"
#include "output/output.hpp"
#include "resolve/resolver.hpp"

namespace vandu::commands {

namespace {

// Prints the reply under -o json, else the success line.
void printActionResult(const RunContext& ctx, const std::string& reply, const std::string& successLine) {
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, reply);
  } else {
    output::Success(ctx.io, output::OutsideText(ctx.io, successLine));  // it names the instance by its id
  }
}

// The one shape of start, restart-gateway and the two prompted actions: resolve, optionally ask,
// send the gated POST, print.
using InstanceAction = std::string (*)(api::Client&, std::string_view);

void runGatedAction(const RunContext& ctx, const std::string& nameOrID, InstanceAction action,
                    const char* successFormat, const std::string* warning) {
  std::string id = resolveInstance(ctx, nameOrID);
  if (warning && !gate::confirmAction(ctx.io, *warning, ctx.json)) throw Error("aborted");
  std::string reply = gate::withConfirmation(ctx.client, [&] { return action(*ctx.client, id); }, ctx.clock);
  printActionResult(ctx, reply, fmt::format(fmt::runtime(successFormat), output::ShortID(id)));
}

void runInstanceRename(const RunContext& ctx, const std::string& nameOrID, const std::string& newName) {
  std::string id = resolveInstance(ctx, nameOrID);
  std::string reply = gate::withConfirmation(ctx.client, [&] {
    return api::RenameInstance(*ctx.client, id, api::RenameInstanceRequest{.Name = newName});
  }, ctx.clock);
  if (ctx.resolver) ctx.resolver->InvalidateCache();
  printActionResult(ctx, reply, "Instance renamed to " + newName);
}

void runInstanceForceStatus(const RunContext& ctx, const std::string& nameOrID, const std::string& status) {
  std::string id = resolveInstance(ctx, nameOrID);
  std::string reply = output::SpinWhile(ctx.io, "Updating status to " + status, [&] {
    return api::ForceInstanceStatus(*ctx.client, id, status);
  });
  output::PrintRawJSON(ctx.io, reply);
}

cli::CommandPtr promptedActionCmd(cli::CommandSpec spec, InstanceAction action,
                                  const char* successFormat, std::string warning) {
  auto yes = std::make_shared<bool>(false);
  spec.args = cli::ExactArgs(1);
  spec.groupID = "basic";
  spec.run = [yes, action, successFormat, warning](cli::Command&, const cli::Args& args) {
    runGatedAction(runContext(), args[0], action, successFormat, *yes ? nullptr : &warning);
  };
  auto cmd = cli::Command::make(std::move(spec));
  cmd->flags().boolVar(yes.get(), "yes", "y", false, "Skip confirmation prompt");
  return cmd;
}

}  // namespace

cli::CommandPtr newInstanceStartCmd() {
  return cli::Command::make({
      .use = "start <name-or-id>",
      .short_ = "Start an instance",
      .long_ = "Start a stopped instance.\n"
               "\n"
               "Enqueues an asynchronous start job: the instance goes from \"stopped\" to \"running\"\n"
               "once the VM has booted and SSH is reachable. Requires an approval in the browser.",
      .groupID = "basic",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        runGatedAction(runContext(), args[0], api::StartInstance, "Instance {} started", nullptr);
      },
  });
}

cli::CommandPtr newInstanceStopCmd() {
  return promptedActionCmd(
      {.use = "stop <name-or-id>",
       .short_ = "Stop an instance",
       .long_ = "Stop an instance.\n"
                "\n"
                "Prompts for confirmation unless -y is given. The instance stays unresponsive until\n"
                "it is started again. Requires an approval in the browser."},
      api::StopInstance, "Instance {} stopped",
      std::string("Your Vandu will become unresponsive. To restart it, go to ") +
          buildinfo::ServiceOrigin);
}

cli::CommandPtr newInstanceRestartCmd() {
  return promptedActionCmd(
      {.use = "restart <name-or-id>",
       .short_ = "Restart an instance (full VM reboot)",
       .long_ = "Restart an instance with a full VM reboot.\n"
                "\n"
                "Prompts for confirmation unless -y is given. The instance is unavailable while the\n"
                "VM reboots. Requires an approval in the browser. To restart only the OpenClaw\n"
                "gateway, use 'vandu instance restart-gateway'."},
      api::RestartInstance, "Instance {} restart enqueued",
      "This will reboot the VM. Your Vandu will be temporarily unavailable.");
}

cli::CommandPtr newInstanceRestartGatewayCmd() {
  return cli::Command::make({
      .use = "restart-gateway <name-or-id>",
      .short_ = "Restart the OpenClaw gateway service",
      .groupID = "basic",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        runGatedAction(runContext(), args[0], api::RestartGateway, "Gateway restarted for instance {}", nullptr);
      },
  });
}

cli::CommandPtr newInstanceRenameCmd() {
  return cli::Command::make({
      .use = "rename <name-or-id> <new-name>",
      .short_ = "Rename an instance",
      .long_ = "Rename an instance.\n"
               "\n"
               "The new name must be unique and contain only lowercase letters, numbers and\n"
               "hyphens. The instance's domain changes to the new name under the service's\n"
               "instance domain. Admin only; requires an approval in the browser.",
      .groupID = "admin",
      .args = cli::ExactArgs(2),
      .run = [](cli::Command&, const cli::Args& args) { runInstanceRename(runContext(), args[0], args[1]); },
  });
}

cli::CommandPtr newInstanceForceStatusCmd() {
  return cli::Command::make({
      .use = "force-status <name> <status>",
      .short_ = "Force-update instance status (admin)",
      .long_ = "Force-update an instance's status in the database. Use for stuck instances where "
               "the status doesn't match reality. Requires admin access.",
      .groupID = "admin",
      .args = cli::ExactArgs(2),
      .run = [](cli::Command&, const cli::Args& args) { runInstanceForceStatus(runContext(), args[0], args[1]); },
  });
}

}  // namespace vandu::commands
