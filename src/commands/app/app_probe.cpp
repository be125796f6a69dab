// `vandu app probe`: HTTP checks of an app without a browser — `internal` asks the app's own
// process on 127.0.0.1, `external` goes through the public HTTPS front (route and login gate
// included), `assets` checks the index page's scripts and stylesheets; the browser-driven probes
// join the group from their own files.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "apps/app_name.hpp"
#include "apps/probe.hpp"
#include "base/text.hpp"
#include "commands/app/app.hpp"
#include "commands/commands.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Builds the `probe` command group and runs its two plain HTTP checks. Both subcommands come from
// one factory, which binds a run function to a body limit read from a flag. Each run function
// checks the app name, builds a URL from the path argument, hands it with the limit to
// apps::probeURL, and prints the result as JSON or through renderProbe.
constexpr int kDefaultBodyMax = 4096;

cli::CommandPtr newAppProbeInternalCmd();
cli::CommandPtr newAppProbeExternalCmd();

}  // namespace

cli::CommandPtr newAppProbeCmd() {
  auto cmd = cli::Command::make({.use = "probe", .short_ = "HTTP probes against the app (internal port or external URL)"});
  cmd->addCommand(newAppProbeInternalCmd());
  cmd->addCommand(newAppProbeExternalCmd());
  cmd->addCommand(newAppProbeAssetsCmd());
  cmd->addCommand(newAppProbeBrowserCmd());
  cmd->addCommand(newAppProbeMobileCmd());
  cmd->addCommand(newAppProbeE2ECmd());
  return cmd;
}

// The result starts with a slash because callers append it straight after a port or an app name:
// "health" becomes "/health", while a missing or empty argument gives "/". Without it, port 3000
// and "health" would run together as "3000health".
std::string probePath(const cli::Args& args) {
  std::string path = args.size() > 1 ? args[1] : "/";
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return path;
}

// Reports the outcome without throwing, so neither an unanswered probe nor an HTTP error status
// becomes a command error here.
void renderProbe(RunContext& ctx, const apps::ProbeResult& r) {
  if (!r.answered) {
    output::Error(ctx.io, fmt::format("{}: {}", r.url, r.error));
    return;
  }
  std::string line = fmt::format("HTTP {}  {}ms  {}", r.status, r.timeMs, r.url);
  // Redirects count as success: a 302 prints as one, with its target on the next line, while a 404
  // is a warning.
  if (r.status >= 200 && r.status <= 399) output::Success(ctx.io, line);
  else output::Warn(ctx.io, line);
  if (!r.location.empty()) ctx.io.out() << output::OutsideText(ctx.io, "→ " + r.location) << "\n";
  if (!r.body.empty()) ctx.io.out() << output::OutsideText(ctx.io, r.body) << "\n";
}

namespace {

void runAppProbeInternal(RunContext& ctx, const cli::Args& args, int bodyMax) {
  std::string name(base::trimSpace(args[0]));
  // The name is checked before it is used to look up the port.
  apps::validateAppName(name);
  std::string path = probePath(args);
  std::int64_t port = apps::resolveAppPort(ctx.requireHome(), name);
  auto result = apps::probeURL(fmt::format("http://127.0.0.1:{}{}", port, path), bodyMax);
  if (ctx.json) output::PrintJSON(ctx.io, apps::probeJSON(result));
  else renderProbe(ctx, result);
}

void runAppProbeExternal(RunContext& ctx, const cli::Args& args, int bodyMax) {
  std::string name(base::trimSpace(args[0]));
  apps::validateAppName(name);
  std::string path = probePath(args);
  std::string domain = apps::resolveDomain();
  auto result = apps::probeURL(fmt::format("https://{}/apps/{}{}", domain, name, path), bodyMax);
  if (ctx.json) output::PrintJSON(ctx.io, apps::probeJSON(result));
  else renderProbe(ctx, result);
}

using ProbeRun = void (*)(RunContext&, const cli::Args&, int);

cli::CommandPtr probeCmd(std::string use, std::string short_, ProbeRun run) {
  // Shared because the flag writes through a raw pointer at parse time, after this function has
  // returned; the copy captured by the run lambda keeps the integer alive until it is read.
  auto bodyMax = std::make_shared<int>(kDefaultBodyMax);
  auto cmd = cli::Command::make({
      .use = std::move(use),
      .short_ = std::move(short_),
      .args = cli::RangeArgs(1, 2),
      .run = [bodyMax, run](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        run(ctx, args, *bodyMax);
      },
  });
  cmd->flags().intVar(bodyMax.get(), "body-max", "", kDefaultBodyMax, "Maximum response body bytes to capture");
  return cmd;
}

cli::CommandPtr newAppProbeInternalCmd() {
  return probeCmd("internal <name> [path]", "GET http://127.0.0.1:<port><path> directly against the app's process",
                  runAppProbeInternal);
}

cli::CommandPtr newAppProbeExternalCmd() {
  return probeCmd("external <name> [path]", "GET https://<domain>/apps/<name><path> through Caddy",
                  runAppProbeExternal);
}

}  // namespace

}  // namespace vandu::commands
