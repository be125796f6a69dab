#include "apps/scaffold_app.hpp"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "apps/app_name.hpp"
#include "apps/app_template.hpp"
#include "apps/caddy_route.hpp"
#include "apps/psql.hpp"
#include "apps/registry.hpp"
#include "apps/scaffold.hpp"
#include "apps/sql_script.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "caddy/caddy.hpp"
#include "host/systemd.hpp"
#include "host/tcp_ports.hpp"

namespace vandu::apps {

namespace {

bool createDatabase(const StepLog& log, const std::string& dir, const std::string& name);
bool loadSchema(const StepLog& log, const std::string& dir, const std::string& name);
bool createSystemdService(const StepLog& log, const std::string& home, const std::string& name, const std::string& dir,
                          int port, const base::Clock& clock);
void addDashboardTile(const StepLog& log, const std::string& home, const std::string& name, const std::string& title,
                      const ScaffoldParams& opts);

}  // namespace

bool runOrWarn(const StepLog& log, const std::string& label, const std::vector<std::string>& argv) {
  base::RunOptions o;
  o.combineOutput = true;
  std::string error, text;
  try {
    auto r = base::run(argv, o);
    if (r.ok()) return true;
    error = r.statusText();
    text = std::string(base::trimSpace(r.out));
  } catch (const std::exception& e) {
    error = e.what();
  }
  log.warn(fmt::format("{} failed: {}", label, error));
  if (!text.empty()) log.output(text);
  return false;
}

bool routeSelfTest(const StepLog& log, const std::string& url, const base::Clock& clock) {
  constexpr auto kRetryFor = std::chrono::seconds(5);
  constexpr auto kRetryEvery = std::chrono::milliseconds(500);
  const auto start = clock.now();
  base::HttpResponse r;
  for (;;) {
    try {
      r = base::httpGet(url, {.timeout = std::chrono::seconds(5), .followRedirects = true});
    } catch (const std::exception& e) {
      log.warn(fmt::format("Self-test: could not reach Caddy at {}: {}", url, e.what()));
      return false;
    }
    // Caddy's own empty answer to a request that no site or route takes never reached the app.
    if (r.status >= 200 && r.status < 400 && !caddy::caddysOwnAnswer(r.status, r.body.size())) {
      log.success(fmt::format("Self-test passed: Caddy returned HTTP {}", r.status));
      return true;
    }
    if (clock.now() - start >= kRetryFor) break;
    clock.sleep(kRetryEvery);
  }
  if (caddy::caddysOwnAnswer(r.status, r.body.size())) {
    log.warn(fmt::format("Self-test FAILED: Caddy answered {} itself with an empty HTTP 200 (no site or route of its "
                         "configuration takes that request), so it never reached the app",
                         url));
    log.warn("  No site of the Caddyfile takes requests for 127.0.0.1:3080: give the front's site an address that takes "
             "them (such as :3080).");
    return false;
  }
  if (r.status == 404) {
    log.warn(fmt::format("Self-test FAILED: Caddy returned 404 for {}", url));
    log.warn("  The Caddyfile route was added but Caddy is not serving it.");
    log.warn("  Try: systemctl --user restart caddy.service");
    return false;
  }
  log.warn(fmt::format("Self-test FAILED: Caddy returned HTTP {} for {}", r.status, url));
  log.warn("  Caddy or the app is not serving the route yet: check the app's service and its logs.");
  return false;
}

ScaffoldResult scaffoldApp(const ScaffoldParams& opts, const StepLog& log) {
  const std::string& name = opts.name;
  const std::string& home = opts.home;
  std::string dir = home + "/apps/" + name;

  // The port is chosen and the files are laid down under one lock: creates running at once (of
  // this app too) get one port per app, and a create that finds a write's leftover knows it is
  // not one under way.
  std::optional<base::FileLock> createLock = lockAppCreates(home);
  if (createLock) removeUnfinishedClaims(home);
  struct stat st {};
  bool adopting = ::stat(dir.c_str(), &st) == 0;
  if (adopting) {
    log.line(fmt::format(
        "Adopting existing app directory ~/apps/{}/ (keeping your files; adding route, tile, and service)...", name));
  }
  PortClaim claim = claimAppPort(home, name, dir, opts.port, host::tcpPortUse);
  const int port = claim.port();
  if (port == 0) throw Error("no free port found in range 3082-3099");
  log.line(fmt::format("Creating app {} on port {}...", base::quote(name), port));
  if (claim.fromUnit() && opts.port != 0 && opts.port != port) {
    log.warn(fmt::format("--port {} not used: the app keeps port {}, which its unit ~/.config/systemd/user/{}.service "
                         "records (change that unit's Environment=PORT= line to move the app)",
                         opts.port, port, name));
  }

  for (const std::string& d : {dir, dir + "/public", dir + "/tests", dir + "/uploads"}) {
    try {
      base::ensureDir(d, 0755);
    } catch (const base::SystemError& e) {
      throw Error(fmt::format("mkdir {}: {}", d, base::errnoText(e.code())), std::current_exception());
    }
  }

  std::string title = appTitle(name);
  std::map<std::string, std::string> files;
  try {
    files = AppTemplateFiles({.Name = name,
                                    .Title = title,
                                    .Port = port,
                                    .TestPort = port + 100,
                                    .DBPassword = buildinfo::DashboardDBPassword});
  } catch (...) {
    wrapError("render templates", std::current_exception());
  }
  writeScaffoldFiles(dir, files, adopting);
  log.success(adopting ? "Scaffold filled in (your existing files kept)" : "Files created");
  // An adopted app's .env may name another port than its unit (an earlier run cut short, or one
  // of two creates at once): the unit's port is the one the app gets.
  if (adopting && alignEnvPort(dir, port)) {
    log.success(fmt::format("PORT in .env set to {}, the port of the app's unit", port));
  }
  createLock.reset();

  log.line("Installing dependencies...");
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
  log.success("Dependencies installed");

  // The steps that failed without ending the run, by the names their warnings start with.
  std::vector<std::string> failed;

  log.line("Creating database...");
  if (!createDatabase(log, dir, name)) {
    failed.push_back("Database setup");
  } else if (loadSchema(log, dir, name)) {
    log.success("Database created");
  } else {
    failed.push_back("Database schema");
  }

  log.line("Adding Caddy route...");
  std::string caddyfile = home + "/Caddyfile";
  bool routeOK = true;
  try {
    addCaddyRoute(caddyfile, name, port);
  } catch (const std::exception& e) {
    routeOK = false;
    log.warn(fmt::format("Caddy route: {}", e.what()));
    failed.push_back("Caddy route");
  }
  if (routeOK) {
    log.line("Reloading Caddy...");
    // With `admin off` (as the instance's Caddyfile has it) the reload cannot work: the restart
    // comes at once, without a failure report about the reload.
    const std::optional<std::string> text = base::tryReadFile(caddyfile);
    const bool adminOff = text && caddy::adminEndpointOff(*text);
    bool ok = false;
    if (!adminOff) {
      const base::RunOutcome r = caddy::reloadThroughAdmin(caddyfile, text.value_or(""));
      ok = r.ok;
      if (!ok) {
        log.warn(fmt::format("caddy reload failed: {}", r.failure));
        log.output(std::string(base::trimSpace(r.output)));
        log.line("Falling back to systemctl restart caddy.service...");
      }
    }
    std::string refused;
    if (ok) {
      log.success("Caddy route added (reloaded)");
    } else if (!caddy::caddyfileRestartable(caddyfile, &refused)) {
      // A restart onto a file Caddy refuses would take the dashboard and every app offline.
      log.warn(fmt::format("Caddy refuses {}, so it was not restarted: {}", caddyfile, refused));
      failed.push_back("Caddy route");
    } else if (runOrWarn(log, "Caddy restart", host::systemctlUserArgv({"restart", "caddy.service"}))) {
      log.success("Caddy restarted");
    } else {
      log.warn("Caddy could not be reloaded — the new route is written to Caddyfile but not active");
      failed.push_back("Caddy route");
    }
  }

  log.line("Creating systemd service...");
  try {
    if (createSystemdService(log, home, name, dir, port, opts.clock)) {
      log.success("Service started");
    } else {
      failed.push_back("Systemd service");
    }
  } catch (const std::exception& e) {
    log.warn(fmt::format("Systemd service: {}", e.what()));
    failed.push_back("Systemd service");
  }

  log.line("Adding dashboard tile...");
  try {
    addDashboardTile(log, home, name, title, opts);
    log.success("Dashboard tile added");
  } catch (const std::exception& e) {
    log.warn(fmt::format("Dashboard tile: {}", e.what()));
    failed.push_back("Dashboard tile");
  }

  log.line("Self-test: verifying route through Caddy...");
  if (!routeSelfTest(log, fmt::format("http://127.0.0.1:3080/apps/{}/", name), opts.clock)) {
    failed.push_back("Self-test");
  }
  claim.finish();
  return {name, port, adopting, failed};
}

namespace {

// Makes the app's database and checks that the app's role can reach it; whether it can. Warns
// "Database setup: …" when not.
bool createDatabase(const StepLog& log, const std::string& dir, const std::string& name) {
  base::RunOptions o;
  o.dir = dir;
  o.combineOutput = true;
  // The password reaches createdb through the environment, never the command line: the same
  // environment as every psql run of the app's database.
  setAppDatabaseEnvironment(o);
  try {
    (void)base::run({"createdb", "-h", "127.0.0.1", "-U", "vandu", name}, o);
  } catch (const std::exception&) {
    // No createdb: whether the database is there decides below.
  }
  // Neither createdb's failure (the database may exist already) nor its success decides: the
  // database is there when the app's role can connect to it.
  PsqlResult reached = runPsql(name, {"-X", "-tA", "-c", "SELECT 1"}, "");
  if (reached.ok()) return true;
  log.warn(fmt::format(
      "Database setup: database {} could not be created or reached — once PostgreSQL answers, running `vandu app "
      "create {}` again repairs it",
      base::quote(name), name));
  if (std::string output(base::trimSpace(reached.output)); !output.empty()) log.output(output);
  return false;
}

// Loads the app's init.sql, when there is one, as `app db apply` does: read once and sent through
// runSqlText, the one path of SQL texts, to run in one transaction, so that a refused or failing
// file leaves nothing of it behind. Whether the schema is loaded (true without an init.sql; a file
// that is there and cannot be read is a failed step). Warns "Database schema: …" with the reason,
// and psql's error as its output.
bool loadSchema(const StepLog& log, const std::string& dir, const std::string& name) {
  const std::string again = fmt::format("run `vandu app create {}` again", name);
  const SchemaFile schema = readSchemaFile(dir + "/init.sql");
  if (schema.missing) return true;
  if (!schema.error.empty()) {
    log.warn(fmt::format("Database schema: cannot read ~/apps/{}/init.sql ({}); nothing of it ran — make it a file this "
                         "account can read and {}",
                         name, schema.error, again));
    return false;
  }
  const SqlTextRun run =
      runSqlText(name, schema.text,
                 {.command = "app create",
                  .subject = "init.sql",
                  .tooLongAdvice = [&](std::size_t lines) { return splitSchemaAdvice(name, lines); }});
  if (run.refused()) {
    log.warn(fmt::format("Database schema: init.sql not loaded: {}; nothing of it ran — fix it and {}", run.refusal, again));
    return false;
  }
  const PsqlResult& r = run.result;
  if (r.ok()) return true;
  log.warn(fmt::format("Database schema: init.sql failed{} ({}); nothing of it was applied — fix it and {}",
                       r.failedAt.empty() ? "" : " at " + r.failedAt, r.error, again));
  if (std::string output(base::trimSpace(r.output)); !output.empty()) log.output(output);
  return false;
}

// Writes, enables and starts the unit; whether it started and was still running a moment later
// (a server that exits at once is restarted only five seconds on, and is not served meanwhile).
// Failures of the programs are warned about; a unit that cannot be written throws.
bool createSystemdService(const StepLog& log, const std::string& home, const std::string& name, const std::string& dir,
                          int port, const base::Clock& clock) {
  std::string unitDir = home + "/.config/systemd/user";
  try {
    base::ensureDir(unitDir, 0755);
  } catch (const std::exception&) {
  }
  base::atomicWrite(unitDir + "/" + name + ".service", appUnitText(name, dir, port), 0644, {.fsync = false});
  std::string unit = name + ".service";
  runOrWarn(log, "systemctl daemon-reload", host::systemctlUserArgv({"daemon-reload"}));
  runOrWarn(log, "systemctl enable " + name, host::systemctlUserArgv({"enable", unit}));
  if (!runOrWarn(log, "systemctl start " + name, host::systemctlUserArgv({"start", unit}))) return false;
  // A fixed number of looks, half a second apart: the verdict depends on what systemd says, not on
  // how fast the looks come.
  constexpr int kLooks = 2;
  constexpr auto kLookEvery = std::chrono::milliseconds(500);
  for (int look = 0; look < kLooks; ++look) {
    clock.sleep(kLookEvery);
    std::string state;
    try {
      auto r = base::run(host::systemctlUserArgv({"is-active", unit}));
      if (r.ok()) continue;
      state = std::string(base::trimSpace(r.out));
      if (state.empty()) state = r.statusText();
    } catch (const std::exception& e) {
      state = e.what();
    }
    log.warn(fmt::format("Systemd service: {} is not running a moment after its start ({}) — see `vandu app logs {}`",
                         unit, state, name));
    return false;
  }
  return true;
}

void addDashboardTile(const StepLog& log, const std::string& home, const std::string& name, const std::string& title,
                      const ScaffoldParams& opts) {
  if (addStaticRoute(home, name)) {
    runOrWarn(log, "restart vandu-api", host::systemctlUserArgv({"restart", "vandu-api.service"}));
  }
  try {
    MigrateLegacyTiles(home);
  } catch (...) {
    wrapError("cannot capture legacy app tiles before registry write", std::current_exception());
  }
  auto look = resolveTileCustomization(name, opts.emoji, opts.description, opts.color);
  try {
    UpsertUserApp(home, App{.Slug = name,
                                        .Name = title,
                                        .Icon = look.emoji,
                                        .Color = look.color,
                                        .Description = look.description});
  } catch (...) {
    wrapError("cannot record app in user-apps registry", std::current_exception());
  }
  if (opts.pushRegistry) opts.pushRegistry();
}


}  // namespace

}  // namespace vandu::apps
