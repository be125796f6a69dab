// `vandu app create <name>`: a running customer app in one command — the project folder from the
// template, its npm dependencies, a database, a Caddy route behind the dashboard login, a systemd
// user service, a static route and a tile on the home dashboard. Running it again on an existing
// folder ("adopting") keeps the customer's files and adds only what is missing. The steps after
// the npm install warn when they fail and the next one runs; a run with a failed step ends naming
// those steps (exit 1) instead of "ready!". The work is apps/scaffold_app; this file wires the
// flags and prints its progress and the summary.
#include <fmt/format.h>

#include "apps/app_name.hpp"
#include "apps/scaffold_app.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "commands/app/app.hpp"
#include "commands/commands.hpp"
#include "caddy/caddy.hpp"
#include "host/systemd.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

void runAppCreate(const ScaffoldOptions& opts, const cli::Args& args);

}  // namespace

cli::CommandPtr newAppCreateCmd() {
  auto opts = std::make_shared<ScaffoldOptions>();
  auto cmd = cli::Command::make({
      .use = "create <name>",
      .short_ = "Scaffold a new app with Express, tests, Caddy route, and systemd service",
      .long_ =
          "Scaffold a new app in ~/apps/<name>/ with:\n"
          "  - an Express server (server.js) with a PostgreSQL pool and static files from public/\n"
          "  - Jest and Supertest tests, including an in-process smoke test\n"
          "  - a PostgreSQL database named like the app (schema in init.sql)\n"
          "  - a Caddy route at /apps/<name>/ gated by forward_auth to /api/auth/verify\n"
          "  - a systemd user service <name>.service\n"
          "  - a favicon placeholder\n\n"
          "Apps are private by default: visitors must be logged in to the dashboard. Never use\n"
          "/api/auth/check as the gate (it answers 200 to anyone), and do not build a login of the\n"
          "app's own. Customise the dashboard tile at creation with --emoji, --description and\n"
          "--color (see step 4 of the vandu-builder skill), so the dashboard HTML never needs editing.",
      .example = "  vandu app create hivetracker\n"
                 "  vandu app create hivetracker --port 3085\n"
                 "  vandu app create hivetracker --emoji \"🐝\" --description \"Track hive inspections + feed "
                 "schedules\" --color amber",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) { runAppCreate(*opts, args); },
  });
  cmd->flags().intVar(&opts->port, "port", "", 0, "Port for the Express server (auto-assigned if not set)");
  cmd->flags().stringVar(&opts->emoji, "emoji", "", "",
                         "Dashboard tile emoji (default: one of twelve, chosen by the app name)");
  cmd->flags().stringVar(&opts->description, "description", "", "",
                         "Dashboard tile description (default \"Custom app\", replace with one short SPEC line)");
  cmd->flags().stringVar(&opts->color, "color", "", "",
                         "Dashboard tile color (one of: purple, green, amber, pink, cyan, sand — default is "
                         "hash-derived)");
  return cmd;
}

namespace {

void runAppCreate(const ScaffoldOptions& flags, const cli::Args& args) {
  ScaffoldOptions opts = flags;
  opts.name = std::string(base::trimSpace(args[0]));
  if (opts.name.empty()) throw Error("app name is required");
  if (!apps::appNameCharsOK(opts.name)) {
    throw Error(fmt::format("app name must be lowercase alphanumeric with hyphens only: {}", base::quote(opts.name)));
  }
  // Every other app command requires a leading letter; an app they could not manage is refused
  // here already.
  apps::validateAppName(opts.name);
  opts.emoji = std::string(base::trimSpace(opts.emoji));
  opts.description = std::string(base::trimSpace(opts.description));
  opts.color = std::string(base::trimSpace(opts.color));
  auto ctx = runContext();
  scaffoldApp(ctx, opts);
}

}  // namespace

namespace {

// Progress lines on standard output, a failed program's output indented on standard error.
apps::StepLog appStepLog(RunContext& ctx) {
  apps::StepLog log;
  log.line = [&ctx](const std::string& text) {
    ctx.io.out() << text << "\n";
    ctx.io.out().flush();  // before a child that writes to the same terminal
  };
  log.success = [&ctx](const std::string& text) { output::Success(ctx.io, text); };
  log.warn = [&ctx](const std::string& text) { output::Warn(ctx.io, text); };
  log.output = [&ctx](const std::string& text) { ctx.io.err() << output::OutsideTextErr(ctx.io, indentOutput(text)); };
  return log;
}

}  // namespace

void scaffoldApp(RunContext& ctx, const ScaffoldOptions& opts) {
  apps::ScaffoldParams params;
  params.home = ctx.requireHome();
  params.name = opts.name;
  params.port = opts.port;
  params.emoji = opts.emoji;
  params.description = opts.description;
  params.color = opts.color;
  params.pushRegistry = [&ctx, home = params.home] { pushRegistryBestEffort(ctx, home); };
  params.clock = ctx.clock;
  const apps::ScaffoldResult r = apps::scaffoldApp(params, appStepLog(ctx));
  if (!r.failedSteps.empty()) {
    throw Error(fmt::format("App {} is not ready — failed steps: {}", base::quote(r.name),
                            fmt::join(r.failedSteps, ", ")));
  }

  auto& out = ctx.io.out();
  output::Success(ctx.io, fmt::format("App {} ready!", base::quote(r.name)));
  out << fmt::format("  Directory: ~/apps/{}/\n", r.name);
  out << fmt::format("  Port:      {}\n", r.port);
  out << fmt::format("  URL:       /apps/{}/\n", r.name);
  out << "  Next: edit public/index.html, public/app.js, server.js, init.sql\n";
  out << "  Test: cd ~/apps/" << r.name << " && npm test\n";
}

}  // namespace vandu::commands
