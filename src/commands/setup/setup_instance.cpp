// `vandu setup instance --trusted-proxy IP`: the fast hand-over of a pre-warmed pool machine
// (see lifecycle/setup_instance.hpp).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/setup/setup.hpp"
#include "lifecycle/setup_instance.hpp"
#include "output/output.hpp"
#include "output/print.hpp"
#include "output/spinner.hpp"

namespace vandu::commands {

namespace {

void runSetupInstance(const RunContext& ctx, const std::string& trustedProxy) {
  withSetupInstanceOutput(ctx.io, [&](const lifecycle::SetupInstanceOutput& out) {
    lifecycle::runSetupInstance(trustedProxy, {}, out);
  });
}

}  // namespace

// The waits for the services show as a progress line on standard error (a terminal only). That
// line is drawn from the start of the terminal's line, over the step's header that stands there
// unfinished on standard output; once the line is gone the header is written again in place.
void withSetupInstanceOutput(const base::IO& io, const std::function<void(const lifecycle::SetupInstanceOutput&)>& run) {
  std::string header;  // what standard output shows since its last line break
  std::optional<output::Spinner> waitLine;
  lifecycle::SetupInstanceOutput out;
  out.print = [&](const std::string& text) {
    io.out() << text;
    io.out().flush();
    const std::size_t lastBreak = text.rfind('\n');
    if (lastBreak == std::string::npos) header += text;
    else header = text.substr(lastBreak + 1);
  };
  out.success = [&](const std::string& m) {
    output::Success(io, m);
    header.clear();
  };
  out.warn = [&](const std::string& m) {
    output::Warn(io, m);
    header.clear();
  };
  out.error = [&io](const std::string& m) { output::Error(io, m); };
  out.waiting = [&](const std::string& what) {
    if (!what.empty()) {
      if (waitLine) waitLine->setMessage(what);
      else waitLine.emplace(io, what, output::kProgressLine);
      return;
    }
    if (!waitLine) return;
    waitLine.reset();
    if (io.outIsTerminal() && io.errIsTerminal() && !header.empty()) {
      io.out() << '\r' << output::terminalSafe(header);
      io.out().flush();
    }
  };
  run(out);
}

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
