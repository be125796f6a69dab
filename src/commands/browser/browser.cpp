// `vandu browser`: the Chromium the tool renders and scrapes with. `ensure` finds or downloads one
// and prints its path; `start`, `stop` and `status` manage the one shared headless browser with a
// remote-debugging endpoint and its time-to-live watchdog (browser/browser.hpp does the work).
#include <chrono>
#include <memory>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "browser/browser.hpp"
#include "commands/browser/browser_binary.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "output/json.hpp"
#include "output/print.hpp"

namespace vandu::commands {

namespace {

// Gets the path from browser::Ensure with a limit of five minutes, download included. Both
// branches do the same work and differ only in what is reported meanwhile.
void runBrowserEnsure(RunContext& ctx, bool quiet) {
  std::string path;
  if (quiet) {
    // An empty Logger and a plain context leave out both the messages and the progress line.
    path = browser::Ensure(browser::Context::withTimeout(std::chrono::seconds(300)), browser::Logger{});
  } else {
    // `progress` lives only in this block, so its line is gone from the terminal before the path
    // is printed below.
    BrowserProgress progress(ctx);
    path = browser::Ensure(progress.context(std::chrono::seconds(300)), progress.logger());
  }
  if (ctx.json) {
    nlohmann::ordered_json doc;
    doc["path"] = path;
    output::PrintJSON(ctx.io, doc);
    return;
  }
  // The path stands alone on standard output, since the progress goes to standard error; a script
  // can capture it as it is.
  ctx.io.out() << path << '\n';
  ctx.io.out().flush();
}

// Starts the shared browser, or gets the state of the one already running, and prints its
// endpoint. The limit is 360 seconds, one minute more than `ensure` has.
void runBrowserStart(RunContext& ctx, int port, std::chrono::nanoseconds ttl) {
  // Whole seconds, any fraction dropped; 0 starts no watchdog.
  int ttlSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  // With the ttl cut to whole seconds, 90.5 s is passed as 90. Anything under one second becomes
  // 0, which means no watchdog.
  browser::ManagedState st =
      browser::Start(browser::Context::withTimeout(std::chrono::seconds(360)), port, ttlSeconds, browserProgress(ctx));
  if (ctx.json) {
    nlohmann::ordered_json doc;
    doc["pid"] = st.PID;
    doc["port"] = st.Port;
    doc["ws_endpoint"] = st.WSEndpoint;
    doc["ttl_seconds"] = st.TTLSeconds;
    doc["browser_bin"] = st.BrowserBin;
    output::PrintJSON(ctx.io, doc);
    return;
  }
  // Without JSON only the endpoint is printed, so that callers can hand the line straight to a
  // DevTools client.
  ctx.io.out() << st.WSEndpoint << '\n';
  ctx.io.out().flush();
}

void runBrowserStop(RunContext& ctx) {
  // Stop returns true when it ended a browser. Finding none is not an error: the note goes to
  // standard error and the command still succeeds.
  if (browser::Stop(browserProgress(ctx))) {
    output::Success(ctx.io, "Managed browser stopped");
    return;
  }
  ctx.io.err() << "No managed browser was running\n";
  ctx.io.err().flush();
}

// Reports the managed browser without starting one. Not running is a normal answer here, and the
// command returns without an error in both output forms.
void runBrowserStatus(RunContext& ctx) {
  browser::StatusResult s = browser::Status();
  if (ctx.json) {
    nlohmann::ordered_json doc;
    doc["running"] = s.running;
    // `running` is present in each JSON answer, but the other keys appear only when there is a
    // recorded state. Readers must check before they use them.
    if (s.state) {
      doc["pid"] = s.state->PID;
      doc["port"] = s.state->Port;
      doc["ws_endpoint"] = s.state->WSEndpoint;
      doc["remaining_ttl_seconds"] = static_cast<std::int64_t>(s.state->RemainingTTL().count());
    }
    output::PrintJSON(ctx.io, doc);
    return;
  }
  // The text form needs both the running flag and the state, because the lines below read through
  // `s.state`.
  if (!s.running || !s.state) {
    ctx.io.err() << "No managed browser is running\n";
    ctx.io.err().flush();
    return;
  }
  ctx.io.out() << fmt::format("Managed browser running\n  pid:         {}\n  port:        {}\n  endpoint:    {}\n  remaining:   {}\n",
                              s.state->PID, s.state->Port, output::OutsideText(ctx.io, s.state->WSEndpoint),
                              base::formatDuration(s.state->RemainingTTL()));
  ctx.io.out().flush();
}

}  // namespace

cli::CommandPtr newBrowserEnsureCmd() {
  // Shared between the flag and the run closure, so the value outlives this function.
  auto quiet = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "ensure",
      .short_ = "Ensure a Chromium binary is available, downloading one if missing",
      .long_ = "Find a Chromium for rendering and scraping, downloading one when none is installed.\n\n"
               "System locations are checked first (snap, apt, Google Chrome), then the tool's cache. When\n"
               "nothing is found, a pinned Chrome build is downloaded into ~/.cache/vandu/browser (first\n"
               "run only, about 150 MB). The binary's path is printed on standard output for skills and\n"
               "renderers to read. No browser is started.",
      .args = cli::NoArgs(),
      .run = [quiet](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runBrowserEnsure(ctx, *quiet);
      },
  });
  cmd->flags().boolVar(quiet.get(), "quiet", "q", false, "Suppress progress messages on stderr");
  return cmd;
}

cli::CommandPtr newBrowserStartCmd() {
  // The zero `ttl` is just a starting value. The fifteen minutes that users get come from the
  // durationVar call below, and the port's 9222 is written in both places, so change the two
  // together.
  struct startOptions {
    int port = 9222;
    std::chrono::nanoseconds ttl{};
  };
  auto o = std::make_shared<startOptions>();
  auto cmd = cli::Command::make({
      .use = "start",
      .short_ = "Start a managed headless Chromium with a remote-debugging endpoint",
      .long_ = "Start one shared headless Chromium with a remote-debugging endpoint on 127.0.0.1.\n\n"
               "Other tools connect through the browser's DevTools WebSocket endpoint instead of each\n"
               "starting their own. A watchdog kills the browser after --ttl even when nobody calls\n"
               "`vandu browser stop`. Idempotent: when a managed browser already runs, its endpoint is\n"
               "printed and nothing new is started.",
      .args = cli::NoArgs(),
      .run = [o](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runBrowserStart(ctx, o->port, o->ttl);
      },
  });
  auto& f = cmd->flags();
  f.intVar(&o->port, "port", "", 9222, "Remote-debugging port to listen on (127.0.0.1)");
  f.durationVar(&o->ttl, "ttl", "", std::chrono::minutes(15), "Auto-kill the browser after this duration (safety net)");
  return cmd;
}

// Builds the group, which has no run function of its own. `stop` and `status` take no flags and
// therefore no shared options, so they are built in place.
cli::CommandPtr newBrowserCmd() {
  auto cmd = cli::Command::make({
      .use = "browser",
      .short_ = "Manage the Chromium used for rendering and scraping",
      .long_ = "The tool owns the headless Chromium it uses to render PDFs and slide decks and to scrape\n"
               "pages.\n\n"
               "The instance image ships without a browser: `ensure` downloads one on first use. `start`\n"
               "runs one shared instance behind a time-to-live watchdog, so it can never leak.",
  });
  cmd->addCommand(newBrowserEnsureCmd());
  cmd->addCommand(newBrowserStartCmd());
  cmd->addCommand(cli::Command::make({
      .use = "stop",
      .short_ = "Stop the managed Chromium if it is running",
      .args = cli::NoArgs(),
      .run = [](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runBrowserStop(ctx);
      },
  }));
  cmd->addCommand(cli::Command::make({
      .use = "status",
      .short_ = "Show the managed Chromium's pid, endpoint, and remaining TTL",
      .args = cli::NoArgs(),
      .run = [](cli::Command&, const cli::Args&) {
        RunContext ctx = runContext();
        runBrowserStatus(ctx);
      },
  }));
  return cmd;
}

}  // namespace vandu::commands
