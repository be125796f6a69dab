// `vandu status`: on an instance, the instance this machine is, found by its own domain among the
// caller's instances.
#include <fmt/format.h>

#include "api/client.hpp"
#include "api/instances.hpp"
#include "base/error.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "identity/files.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

void runStatus(const RunContext& ctx) {
  auto vm = identity::DetectVM();
  if (!vm) throw Error("not running on a Vandu VM (no ~/.vandu/domain found)");

  // Every page of the listing: an account with many instances may have this one far down.
  std::vector<api::Instance> instances = api::ListAllInstances(*ctx.client, "");
  const api::Instance* found = nullptr;
  for (const auto& inst : instances) {
    if (inst.Domain == vm->Domain) {
      found = &inst;
      break;
    }
  }
  if (!found) throw Error(fmt::format("no instance found for domain {}", vm->Domain));

  api::Instance inst = api::GetInstance(*ctx.client, found->ID);
  if (ctx.json) {
    output::PrintJSON(ctx.io, inst);
    return;
  }
  output::KeyValue(ctx.io, "Instance", output::OutsideText(ctx.io, inst.Name));
  output::KeyValue(ctx.io, "Status", output::StatusIcon(inst.Status, ctx.io.color()));
  output::KeyValue(ctx.io, "Domain", output::OutsideText(ctx.io, inst.Domain));
  output::KeyValue(ctx.io, "Server", output::OutsideText(ctx.io, inst.ServerName));
}

}  // namespace

cli::CommandPtr newStatusCmd() {
  return cli::Command::make({
      .use = "status",
      .short_ = "Show current instance status (VM shorthand)",
      .long_ = "When run on a Vandu VM, auto-detects the current instance and shows its status.",
      .run = [](cli::Command&, const cli::Args&) { runStatus(runContext()); },
  });
}

}  // namespace vandu::commands
