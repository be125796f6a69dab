// `vandu app create <name>`: a running customer app in one command — the project folder from the
// template, its npm dependencies, a database, a Caddy route behind the dashboard login, a systemd
// user service, a static route and a tile on the home dashboard. Running it again on an existing
// folder ("adopting") keeps the customer's files and adds only what is missing.
#include <sys/stat.h>

#include <fmt/format.h>

#include "apps/app_name.hpp"
#include "apps/app_template.hpp"
#include "apps/caddy_route.hpp"
#include "apps/registry.hpp"
#include "apps/scaffold.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "commands/app/app.hpp"
#include "commands/commands.hpp"
#include "host/caddy.hpp"
#include "host/systemd.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

void runAppCreate(const ScaffoldOptions& opts, const cli::Args& args);
void createSystemdService(RunContext& ctx, const std::string& home, const std::string& name, const std::string& dir,
                          int port);
void addDashboardTile(RunContext& ctx, const std::string& home, const std::string& name, const std::string& title,
                      const ScaffoldOptions& opts);
void selfTest(const std::string& name);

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

void scaffoldApp(RunContext& ctx, const ScaffoldOptions& opts) {
  auto& out = ctx.io.out();
  const std::string& name = opts.name;
  std::string home = identity::requireHomeDir();
  std::string dir = home + "/apps/" + name;
  int port = opts.port;

  struct stat st {};
  bool adopting = ::stat(dir.c_str(), &st) == 0;
  if (adopting) {
    out << fmt::format(
        "Adopting existing app directory ~/apps/{}/ (keeping your files; adding route, tile, and service)...\n", name);
    if (int existing = host::existingServicePort(home, name); existing > 0) port = existing;
  }
  if (port == 0) port = apps::findFreePort(home, apps::portHeldByProcess);
  if (port == 0) throw Error("no free port found in range 3082-3099");
  out << fmt::format("Creating app {} on port {}...\n", base::quote(name), port);

  for (const std::string& d : {dir, dir + "/public", dir + "/tests", dir + "/uploads"}) {
    try {
      base::ensureDir(d, 0755);
    } catch (const base::SystemError& e) {
      throw Error(fmt::format("mkdir {}: {}", d, base::errnoText(e.code())), std::current_exception());
    }
  }

  std::string title = apps::appTitle(name);
  std::map<std::string, std::string> files;
  try {
    files = apps::AppTemplateFiles({.Name = name,
                                    .Title = title,
                                    .Port = port,
                                    .TestPort = port + 100,
                                    .DBPassword = buildinfo::DashboardDBPassword});
  } catch (...) {
    wrapError("render templates", std::current_exception());
  }
  apps::writeScaffoldFiles(dir, files, adopting);
  output::Success(adopting ? "Scaffold filled in (your existing files kept)" : "Files created");

  out << "Installing dependencies...\n";
  out.flush();
  {
    base::RunOptions o;
    o.dir = dir;
    o.out = base::Stdio::Inherit;
    o.err = base::Stdio::Inherit;
    base::RunResult r;
    try {
      r = base::run({"npm", "install"}, o);
    } catch (...) {
      wrapError("npm install failed", std::current_exception());
    }
    if (!r.ok()) throw Error("npm install failed: " + r.statusText());
  }
  output::Success("Dependencies installed");

  out << "Creating database...\n";
  {
    base::RunOptions o;
    o.dir = dir;
    o.combineOutput = true;
    // The password reaches createdb and psql through the environment, never the command text.
    o.env.emplace_back("PGPASSWORD", buildinfo::DashboardDBPassword);
    std::string failure;
    try {
      auto r = base::runBash(
          R"(createdb -h 127.0.0.1 -U vandu "$1" 2>/dev/null; psql -h 127.0.0.1 -U vandu -d "$1" -f init.sql 2>&1)",
          {name}, o);
      if (r.signaled) failure = std::string(base::trimSpace(r.out));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty()) output::Success("Database created");
    else output::Warn(fmt::format("Database setup: {} (may already exist)", failure));
  }

  out << "Adding Caddy route...\n";
  std::string caddyfile = home + "/Caddyfile";
  bool routeOK = true;
  try {
    apps::addCaddyRoute(caddyfile, name, port);
  } catch (const std::exception& e) {
    routeOK = false;
    output::Warn(fmt::format("Caddy route: {}", e.what()));
  }
  if (routeOK) {
    out << "Reloading Caddy...\n";
    base::RunOptions o;
    o.combineOutput = true;
    std::string error, text;
    bool ok = false;
    try {
      auto r = base::run({"caddy", "reload", "--config", caddyfile, "--force"}, o);
      ok = r.ok();
      error = r.statusText();
      text = std::string(base::trimSpace(r.out));
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (ok) {
      output::Success("Caddy route added (reloaded)");
    } else {
      output::Warn(fmt::format("caddy reload failed: {}", error));
      ctx.io.err() << output::OutsideTextErr(indentOutput(text));
      out << "Falling back to systemctl restart caddy.service...\n";
      if (runOrWarn(ctx, "Caddy restart", host::systemctlUserArgv({"restart", "caddy.service"}))) {
        output::Success("Caddy restarted");
      } else {
        output::Warn("Caddy could not be reloaded — the new route is written to Caddyfile but not active");
      }
    }
  }

  out << "Creating systemd service...\n";
  try {
    createSystemdService(ctx, home, name, dir, port);
    output::Success("Service started");
  } catch (const std::exception& e) {
    output::Warn(fmt::format("Systemd service: {}", e.what()));
  }

  out << "Adding dashboard tile...\n";
  try {
    addDashboardTile(ctx, home, name, title, opts);
    output::Success("Dashboard tile added");
  } catch (const std::exception& e) {
    output::Warn(fmt::format("Dashboard tile: {}", e.what()));
  }

  out << "Self-test: verifying route through Caddy...\n";
  selfTest(name);

  output::Success(fmt::format("App {} ready!", base::quote(name)));
  out << fmt::format("  Directory: ~/apps/{}/\n", name);
  out << fmt::format("  Port:      {}\n", port);
  out << fmt::format("  URL:       /apps/{}/\n", name);
  out << "  Next: edit public/index.html, public/app.js, server.js, init.sql\n";
  out << "  Test: cd ~/apps/" << name << " && npm test\n";
}

namespace {

void createSystemdService(RunContext& ctx, const std::string& home, const std::string& name, const std::string& dir,
                          int port) {
  std::string unitDir = home + "/.config/systemd/user";
  try {
    base::ensureDir(unitDir, 0755);
  } catch (const std::exception&) {
  }
  base::atomicWrite(unitDir + "/" + name + ".service", apps::appUnitText(name, dir, port), 0644, {.fsync = false});
  std::string unit = name + ".service";
  runOrWarn(ctx, "systemctl daemon-reload", host::systemctlUserArgv({"daemon-reload"}));
  runOrWarn(ctx, "systemctl enable " + name, host::systemctlUserArgv({"enable", unit}));
  runOrWarn(ctx, "systemctl start " + name, host::systemctlUserArgv({"start", unit}));
}

void addDashboardTile(RunContext& ctx, const std::string& home, const std::string& name, const std::string& title,
                      const ScaffoldOptions& opts) {
  if (apps::addStaticRoute(home, name)) {
    runOrWarn(ctx, "restart vandu-api", host::systemctlUserArgv({"restart", "vandu-api.service"}));
  }
  try {
    apps::MigrateLegacyTiles(home);
  } catch (...) {
    wrapError("cannot capture legacy app tiles before registry write", std::current_exception());
  }
  auto look = apps::resolveTileCustomization(name, opts.emoji, opts.description, opts.color);
  try {
    apps::UpsertUserApp(home, apps::App{.Slug = name,
                                        .Name = title,
                                        .Icon = look.emoji,
                                        .Color = look.color,
                                        .Description = look.description});
  } catch (...) {
    wrapError("cannot record app in user-apps registry", std::current_exception());
  }
  pushRegistryBestEffort(ctx, home);
}

void selfTest(const std::string& name) {
  std::string url = fmt::format("http://127.0.0.1:3080/apps/{}/", name);
  base::HttpResponse r;
  try {
    r = base::httpGet(url, {.timeout = std::chrono::seconds(5), .followRedirects = true});
  } catch (const std::exception& e) {
    output::Warn(fmt::format("Self-test: could not reach Caddy at {}: {}", url, e.what()));
    return;
  }
  if (r.status == 404) {
    output::Warn(fmt::format("Self-test FAILED: Caddy returned 404 for {}", url));
    output::Warn("  The Caddyfile route was added but Caddy is not serving it.");
    output::Warn("  Try: systemctl --user restart caddy.service");
    return;
  }
  output::Success(fmt::format("Self-test passed: Caddy returned HTTP {}", r.status));
}

}  // namespace

}  // namespace vandu::commands
