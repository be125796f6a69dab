// `vandu gateway`: restarts of the OpenClaw gateway with chat notices (`restart`), the detached
// notifier that posts "I'm back" after a restart (`post-restart-notify`, hidden) and the start
// report that the gateway unit's start hook sends (`report-started`, hidden).
#include <unistd.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/metrics.hpp"
#include "auth/credentials.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/gateway/gateway.hpp"
#include "host/event_log.hpp"
#include "host/gateway_restart.hpp"
#include "identity/files.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Builds the `gateway` command group and does the work of its three subcommands. A restart takes
// one of two paths: at once, with notices before it and a wait for the unit after it, or, when
// called from inside the gateway's cgroup without a terminal, through a 45-second timer. Each
// action builds its own RunContext, and the helpers take the client and clock from it. Restart
// failures are thrown as Error, while the start report writes its failures to stderr and returns.
void deferGatewayRestart(RunContext& ctx, bool quiet);
void runGatewayReportStarted(RunContext& ctx);
host::GatewayRestartEnv restartEnv(RunContext& ctx);

}  // namespace

cli::CommandPtr newGatewayRestartCmd() {
  // The parser writes through the raw pointer and the action reads it later; the lambda's
  // shared_ptr copy keeps the bool alive after this function returns.
  auto quiet = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "restart",
      .short_ = "Restart the gateway with chat notification",
      .long_ = "Restart the OpenClaw gateway with chat notifications.\n\n"
               "Sends a \"going away\" message to the user's chat before the restart and an \"I'm back\"\n"
               "message once the gateway is confirmed active again. Use --quiet to skip the notifications.\n\n"
               "This is the recommended way to restart the gateway after applying workspace updates or\n"
               "configuration changes.",
      .run = [quiet](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runGatewayRestart(ctx, *quiet);
      },
  });
  cmd->flags().boolVar(quiet.get(), "quiet", "q", false, "Skip chat notifications");
  return cmd;
}

cli::CommandPtr newGatewayPostRestartNotifyCmd() {
  return cli::Command::make({
      .use = "post-restart-notify",
      .short_ = "Send post-restart chat notification (internal)",
      .hidden = true,
      .run = [](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        host::runPostRestartNotify(restartEnv(ctx));
      },
  });
}

cli::CommandPtr newGatewayReportStartedCmd() {
  return cli::Command::make({
      .use = "report-started",
      .short_ = "Report gateway startup to Rails (internal, fired by systemd)",
      .hidden = true,
      .run = [](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runGatewayReportStarted(ctx);
      },
  });
}

cli::CommandPtr newGatewayCmd() {
  auto cmd = cli::Command::make({.use = "gateway", .short_ = "Manage the OpenClaw gateway"});
  cmd->addCommand(newGatewayRestartCmd());
  cmd->addCommand(newGatewayPostRestartNotifyCmd());
  cmd->addCommand(newGatewayReportStartedCmd());
  return cmd;
}

namespace {

using namespace std::chrono_literals;

// Only the client and the clock come from the context; any other field of the struct keeps its
// default.
host::GatewayRestartEnv restartEnv(RunContext& ctx) {
  host::GatewayRestartEnv env;
  env.client = ctx.client;
  env.clock = ctx.clock;
  return env;
}

}  // namespace

void runGatewayRestart(RunContext& ctx, bool quiet) {
  // Both conditions must hold to defer: a caller with a terminal on stdin gets the immediate
  // restart even inside the cgroup.
  if (host::isInsideGatewayCgroup() && !::isatty(STDIN_FILENO)) {
    deferGatewayRestart(ctx, quiet);
    return;
  }
  std::ostream& out = ctx.io.out();
  if (!quiet) {
    // Must come before the restart, so that the notifier is already running when the unit goes
    // down.
    host::spawnPostRestartNotifier();
    // No newline ends this text, so without the flush it could stay buffered while the notice is
    // being sent.
    out << "Sending pre-restart notification... " << std::flush;
    host::notifyChat(std::string(host::kNoticeImmediateRestart), ctx.client);
    output::Success(ctx.io, "done");
    // Leaves two seconds between the notice and the restart; a quiet run has neither.
    ctx.clock.sleep(2s);
  }
  out << "Restarting gateway... " << std::flush;
  std::string output;
  // An empty string means success. On failure the unit call's output goes into the warning only,
  // and the thrown error carries just the failure text.
  std::string failure = host::restartGatewayUnit(&output);
  if (!failure.empty()) {
    output::Warn(ctx.io, fmt::format("failed: {} — {}", failure, output));
    throw Error("gateway restart failed: " + failure);
  }
  output::Success(ctx.io, "done");
  out << "Waiting for gateway... " << std::flush;
  // The 30 here is repeated in the two messages below and has to change with them. Running out of
  // time is an error even though the restart call itself succeeded.
  if (host::waitForGatewayActive(30, ctx.clock)) {
    output::Success(ctx.io, "active");
    return;
  }
  output::Warn(ctx.io, "not active after 30s");
  throw Error("gateway did not become active within 30 seconds");
}

namespace {

// Run by the agent from inside the gateway: restarting now would kill this process and cut the
// conversation off, so a transient timer restarts the gateway 45 seconds later.
void deferGatewayRestart(RunContext& ctx, bool quiet) {
  // The delay is written three times, as "45" here and in the message below and as 45s in the
  // scheduling call; they must stay equal.
  if (!quiet) host::notifyChat(host::deferredRestartNotice("45"), ctx.client);
  host::ScheduledRestart s = host::scheduleGatewayRestart(45s, ctx.clock);
  if (s.error.empty()) {
    if (!quiet) {
      ctx.io.out() << fmt::format(
          "Deferred gateway restart by {}s (unit={}) — invoked from inside gateway cgroup, avoiding mid-conversation "
          "cutoff.\n",
          "45", s.unit);
    }
    return;
  }
  // Without a timer the restart happens right here, inside the cgroup. This process may not
  // survive it, so the warning and the notifier come first, and nothing waits for the unit to
  // become active.
  output::Warn(ctx.io, fmt::format("Could not defer restart ({}: {}) — falling back to immediate restart", s.error, s.output));
  if (!quiet) host::spawnPostRestartNotifier();
  std::string failure = host::restartGatewayUnit();
  if (!failure.empty()) throw Error(failure);
}

// A missing domain, a missing key or a failed post each end in a stderr line and a normal return,
// so none of them makes the command fail. The timestamp is taken once, so the log line and the
// posted event carry the same time.
void runGatewayReportStarted(RunContext& ctx) {
  std::ostream& err = ctx.io.err();
  const std::string at = host::logTimestamp(base::fromTimePoint(ctx.clock.wallNow()));
  err << fmt::format("[vandu gateway report-started] firing at={}\n", at);
  const std::string domain = ctx.domain;
  if (domain.empty()) {
    err << "[vandu gateway report-started] no instance domain configured — skipping\n";
    return;
  }
  std::string key;
  // Kept apart from the post's try block so that a key that can't be loaded is logged as a skip,
  // not as a failed post.
  try {
    key = auth::LoadAPIKey();
  } catch (const std::exception& e) {
    err << fmt::format("[vandu gateway report-started] no API key ({}) — skipping\n", e.what());
    return;
  }
  try {
    auto client = api::NewClient(auth::LoadAPIURL(), key);
    api::GatewayEventResponse r = api::PostGatewayEvent(*client, {.InstanceDomain = domain, .Event = "started", .At = at});
    err << fmt::format("[vandu gateway report-started] ok status={}\n", r.Status);
  } catch (const std::exception& e) {
    err << fmt::format("[vandu gateway report-started] post failed: {}\n", e.what());
  }
}

}  // namespace

}  // namespace vandu::commands
