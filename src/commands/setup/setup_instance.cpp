// `vandu setup instance --trusted-proxy IP`: the fast hand-over of a pre-warmed pool machine
// (see lifecycle/setup_instance.hpp).
#include <memory>

#include "commands/setup/setup.hpp"
#include "lifecycle/setup_instance.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

void runSetupInstance(const RunContext& ctx, const std::string& trustedProxy) {
  lifecycle::SetupInstanceOutput out;
  out.print = [&io = ctx.io](const std::string& text) {
    io.out() << text;
    io.out().flush();
  };
  out.success = [&io = ctx.io](const std::string& m) { output::Success(io, m); };
  out.warn = [&io = ctx.io](const std::string& m) { output::Warn(io, m); };
  out.error = [&io = ctx.io](const std::string& m) { output::Error(io, m); };
  lifecycle::runSetupInstance(trustedProxy, {}, out);
}

}  // namespace

cli::CommandPtr newSetupInstanceCmd() {
  auto trustedProxy = std::make_shared<std::string>();
  auto cmd = cli::Command::make({
      .use = "instance",
      .short_ = "Configure a pre-warmed instance (fast path)",
      .long_ = "Finishes a pre-warmed pool machine for its customer. The service's provisioning writes\n"
               "~/.vandu/api-key, ~/.vandu/domain and ~/.vandu/gateway-token first; this command reads\n"
               "them and then, skipping whatever the pool image already has:\n"
               "\n"
               "  1. refreshes the dashboard files\n"
               "  2. writes openclaw.json (only when it changes)\n"
               "  3. writes the auth profiles\n"
               "  4. installs or starts the gateway daemon\n"
               "  5. sets up VanduChat\n"
               "  6. starts the dashboard API\n"
               "  7. verifies the services and the VanduChat port\n"
               "  8. removes the pre-warmed marker",
      .args = cli::NoArgs(),
      .run = [trustedProxy](cli::Command&, const cli::Args&) { runSetupInstance(runContext(), *trustedProxy); },
  });
  cmd->flags()
      .stringVar(trustedProxy.get(), "trusted-proxy", "", "", "IP of the Caddy server that fronts this instance (required)")
      .required = true;
  return cmd;
}

}  // namespace vandu::commands
