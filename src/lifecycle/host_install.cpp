/*
 * Brings a machine to its installed state through an ordered table of named steps, which Install
 * runs in turn. Steps share no state in memory: they look at the disk, the search path and
 * systemd, and mostly act only where something is missing or stale, so the list can be run again.
 * Commands for packages, services and the database ignore failure, while an exception that leaves
 * a step ends the run under that step's name. A legacy option bypasses the table and runs a script
 * from the home folder instead.
 */
#include "host/systemd.hpp"
#include "lifecycle/host_install.hpp"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "identity/home.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::lifecycle {

namespace {

// Two digits per byte with leading zeros kept, so SHA-256 always gives 64 characters that can be
// compared as text.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// ---- Database text ----------------------------------------------------------------------------

// A name as an SQL identifier: as it is when it is a plain lower-case identifier, else in double
// quotes.
std::string sqlIdentifier(const std::string& name) {
  // PostgreSQL folds unquoted names to lower case, so a name with capitals must be quoted to keep
  // its spelling. A leading digit or an empty name also rules out the plain form.
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (plain) return name;
  std::string out = "\"";
  for (char c : name) {
    // A double quote inside the name is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A text as an SQL string literal.
std::string sqlLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote is doubled so that it does not end the literal: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A field of a ~/.pgpass line, with ":" and "\" escaped.
std::string pgpassField(const std::string& text) {
  std::string out;
  for (char c : text) {
    // An unescaped colon would be read as the end of the field. For example, a:b\c becomes
    // a\:b\\c.
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// `psql` connection arguments of the superuser's runs, which go through the local socket.
std::vector<std::string> superuserPsql(const DashboardDatabase& db) {
  std::vector<std::string> argv = {"sudo", "-u", "postgres", "psql"};
  if (db.port != "5432") argv.insert(argv.end(), {"-p", db.port});
  return argv;
}

// `psql -h <host> -U <role> -d <database>` (and -p when the port is not the standard one).
std::vector<std::string> rolePsql(const DashboardDatabase& db) {
  std::vector<std::string> argv = {"psql", "-h", db.host};
  if (db.port != "5432") argv.insert(argv.end(), {"-p", db.port});
  argv.insert(argv.end(), {"-U", db.role, "-d", db.database});
  return argv;
}

// ---- Steps ------------------------------------------------------------------------------------

void ensureDirectories(const std::string& home, const InstallOptions&, const InstallEnv&) {
  for (const char* rel : {".openclaw/workspace/.secrets", "www/apps", "data"}) {
    try {
      base::ensureDir(home + "/" + rel, 0755);
    } catch (...) {
      // The relative path is added to the error, so the message shows which of the directories
      // failed.
      wrapError(fmt::format("mkdir {}", rel), std::current_exception());
    }
  }
}

void ensureChromium(const std::string&, const InstallOptions&, const InstallEnv&) {
  // The browser goes by either name, depending on how it was installed, and one of them is enough.
  if (base::onPath("chromium-browser") || base::onPath("chromium")) return;
  // The apt package is tried only when the snap install fails. If both fail, the installation
  // continues without a browser.
  if (base::runSucceeds({"sudo", "snap", "install", "chromium"}, base::discardingOutput())) return;
  base::runIgnoringFailure({"sudo", "apt-get", "install", "-y", "chromium-browser"}, base::discardingOutput());
}

void ensureSkillDeps(const std::string& home, const InstallOptions&, const InstallEnv&) {
  const std::string ws = home + "/.openclaw/workspace";
  // The puppeteer-extra folder stands for a finished npm install. Without a package.json there is
  // nothing to install.
  if (!base::pathExists(ws + "/package.json") || base::pathExists(ws + "/node_modules/puppeteer-extra")) return;
  base::RunOptions opts;
  // npm works on the package in its current directory, so it must be started in the workspace.
  opts.dir = ws;
  base::runIgnoringFailure({"npm", "install", "--no-audit", "--no-fund", "--omit=dev"}, base::discardingOutput(opts));
}

void removeMatching(const std::string& pattern) {
  glob_t g{};
  // glob returns non-zero when nothing matches, which is the normal case on a clean home and
  // deletes nothing.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) ::unlink(g.gl_pathv[i]);
  }
  ::globfree(&g);
}

// The template's conversations, locks and Telegram offsets are removed only while the instance
// is not in use yet (never bootstrapped, or still a pool machine): on a live instance they are
// the customer's own.
void clearTemplateData(const std::string& home, const InstallOptions&, const InstallEnv& env) {
  // Both markers matter: a machine with .bootstrapped and pre-warmed still counts as unused and is
  // cleared, while one with .bootstrapped alone is left as it is.
  const bool inUse = base::pathExists(identity::vanduPath(home, ".bootstrapped")) && !base::pathExists(identity::vanduPath(home, "pre-warmed"));
  if (inUse) {
    if (env.notice) {
      env.notice("Kept the agent's conversations: this instance is in use (~/.vandu/.bootstrapped present)");
    }
  } else {
    removeMatching(home + "/.openclaw/agents/main/sessions/*.jsonl");
    removeMatching(home + "/.openclaw/agents/main/sessions/*.lock");
    removeMatching(home + "/.openclaw/telegram/update-offset-*.json");
  }
  const std::string hooks = home + "/.openclaw/hooks";
  // An existing file is left alone. The one written below makes Node treat the .js files in this
  // folder as ES modules.
  if (base::pathExists(hooks + "/package.json")) return;
  try {
    base::ensureDir(hooks, 0755);
    base::atomicWrite(hooks + "/package.json", "{\"type\": \"module\"}\n", 0644, {.fsync = false});
  } catch (const std::exception&) {
  }
}

void writeOpenclawConfig(const std::string& home, const InstallOptions&, const InstallEnv&) {
  base::ensureDir(home + "/.openclaw", 0700);
  std::string failure;
  std::string output;
  try {
    base::RunOptions opts;
    opts.dir = home;
    // The command's messages are collected because they go into the error text below.
    opts.combineOutput = true;
    base::RunResult r = base::run({"vandu", "config", "generate"}, opts);
    output = r.out;
    if (!r.ok()) failure = r.statusText();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Failing to start and exiting non-zero meet here and raise one error. Unlike most commands in
  // this file, this one is required: the exception ends the installation.
  if (!failure.empty()) {
    throw Error(fmt::format("vandu config generate failed: {} ({})", failure, base::trimSpace(output)));
  }
}

void writeGatewayConfig(const std::string& home, const InstallOptions&, const InstallEnv&) {
  const std::string dir = home + "/.openclaw/agents/main/agent";
  const std::string path = dir + "/auth-profiles.json";
  // An existing file may hold real profiles, so the empty one is written only when there is none.
  if (base::pathExists(path)) return;
  base::ensureDir(dir, 0700);
  base::atomicWrite(path, "{\"version\": 1, \"profiles\": {}}\n", 0600);
}

bool userUnitActive(const std::string& unit) { return base::runSucceeds(host::systemctlUserArgv({"is-active", unit}), base::discardingOutput()); }

// The stored hash identifies the Caddyfile last handed to the service, so a repeated installation
// does not reload Caddy for an unchanged file. Without a Caddyfile the step does nothing.
void ensureLocalCaddy(const std::string& home, const InstallOptions&, const InstallEnv&) {
  const std::string caddyfile = home + "/Caddyfile";
  const std::string hashFile = identity::vanduPath(home, ".caddy-config-hash");
  if (!base::pathExists(caddyfile)) return;
  // Reads the file afresh at the time of recording. If the hash cannot be saved, the only cost is
  // another reload on the next run.
  auto record = [&] {
    auto bytes = base::tryReadFile(caddyfile);
    if (!bytes) return;
    try {
      identity::ensureVanduDir(home);
      base::atomicWrite(hashFile, sha256Hex(*bytes), 0600, {.fsync = false});
    } catch (const std::exception&) {
    }
  };
  // A stopped service is started rather than reloaded, and it reads the current Caddyfile as it
  // starts.
  if (!userUnitActive("caddy.service")) {
    base::runIgnoringFailure(host::systemctlUserArgv({"start", "caddy.service"}), base::discardingOutput());
    record();
    return;
  }
  auto bytes = base::tryReadFile(caddyfile);
  auto recorded = base::tryReadFile(hashFile);
  // Skipping the reload needs both files to be readable and the hashes to agree; a missing hash
  // file therefore leads to a reload. Trimming tolerates a newline at the end of the stored hash.
  if (bytes && recorded && base::trimSpace(*recorded) == sha256Hex(*bytes)) return;
  base::runIgnoringFailure(host::systemctlUserArgv({"reload", "caddy.service"}), base::discardingOutput());
  record();
}

void ensureVanduAPI(const std::string&, const InstallOptions&, const InstallEnv&) {
  // Only starts the service. The unit file itself is not created in this step.
  if (!userUnitActive("vandu-api.service")) base::runIgnoringFailure(host::systemctlUserArgv({"start", "vandu-api.service"}), base::discardingOutput());
}

void ensureOpenclawGateway(const std::string& home, const InstallOptions&, const InstallEnv&) {
  // A pool machine, marked by pre-warmed, gets no gateway yet, and without openclaw.json there is
  // no configuration to run it with.
  if (base::pathExists(identity::vanduPath(home, "pre-warmed")) || !base::pathExists(openclaw::openclawJsonPath(home))) return;
  auto unit = base::tryReadFile(home + "/.config/systemd/user/openclaw-gateway.service");
  // The unit is rewritten when it cannot be read, when it uses the form "openclaw start" without
  // "openclaw daemon start", or when it does not mention "--port 3000". A unit that passes all
  // three tests is kept.
  const bool reinstall = !unit ||
                         (unit->find("openclaw start") != std::string::npos &&
                          unit->find("openclaw daemon start") == std::string::npos) ||
                         unit->find("--port 3000") == std::string::npos;
  if (reinstall) {
    // The per-user bin folders go in front of the search path so that openclaw is found there
    // first. getenv may return null, which counts as empty.
    const char* path = std::getenv("PATH");
    base::RunOptions opts;
    opts.env.emplace_back("PATH", std::string("/home/openclaw/.npm-global/bin:/home/openclaw/.local/bin:") +
                                      (path ? path : ""));
    base::runIgnoringFailure({"openclaw", "daemon", "install", "--port", "3000", "--force"}, base::discardingOutput(opts));
    // systemd keeps using the unit it has loaded until it is told to read the files again.
    base::runIgnoringFailure(host::systemctlUserArgv({"daemon-reload"}), base::discardingOutput());
  }
  if (!userUnitActive("openclaw-gateway.service")) {
    base::runIgnoringFailure(host::systemctlUserArgv({"start", "openclaw-gateway.service"}), base::discardingOutput());
  }
}

}  // namespace

DashboardDatabase DashboardDatabase::standard() {
  DashboardDatabase db;
  // Only the password is filled in here; the other fields keep the defaults of the struct.
  db.password = buildinfo::DashboardDBPassword;
  return db;
}

// The order matters: the role must exist before it can own the database, and the database before
// the grant, the schema load and the settings row. On a repeated run, creating the role or the
// database fails because it already exists, and that failure is ignored.
void setupDashboardDB(const std::string& home, const InstallOptions& opts, const InstallEnv& env) {
  if (opts.SkipPostgres) return;
  const DashboardDatabase& db = env.db;

  // The role's password goes to psql on its standard input, never on its command line.
  base::RunOptions roleOpts;
  roleOpts.input = fmt::format("CREATE ROLE {} WITH LOGIN PASSWORD {} CREATEDB;\n", sqlIdentifier(db.role),
                               sqlLiteral(db.password));
  auto su = superuserPsql(db);
  base::runIgnoringFailure(su, base::discardingOutput(roleOpts));
  std::vector<std::string> createdb = {"sudo", "-u", "postgres", "createdb"};
  // The same rule as in the psql helpers: the port is passed only when it differs from 5432.
  if (db.port != "5432") createdb.insert(createdb.end(), {"-p", db.port});
  createdb.insert(createdb.end(), {"-O", db.role, db.database});
  base::runIgnoringFailure(createdb, base::discardingOutput());
  auto grant = su;
  // The public schema belongs to one database, so the grant has to connect to the new one with -d.
  grant.insert(grant.end(), {"-d", db.database, "-c", fmt::format("GRANT ALL ON SCHEMA public TO {};", sqlIdentifier(db.role))});
  base::runIgnoringFailure(grant, base::discardingOutput());

  const std::string pgpass = home + "/.pgpass";
  try {
    // The line follows libpq's order of host, port, database, user and password. Mode 0600 is
    // required: libpq ignores the file when group or others have access to it.
    base::atomicWrite(pgpass,
                      fmt::format("{}:{}:{}:{}:{}\n", pgpassField(db.host), pgpassField(db.port),
                                  pgpassField(db.database), pgpassField(db.role), pgpassField(db.password)),
                      0600);
  } catch (const std::exception&) {
  }

  const std::string secrets = home + "/.openclaw/workspace/.secrets";
  if (!base::pathExists(secrets)) base::ensureDir(secrets, 0700);
  try {
    base::atomicWrite(secrets + "/postgres.env",
                      fmt::format("PGHOST={}\nPGPORT={}\nPGDATABASE={}\nPGUSER={}\nPGPASSWORD={}\n", db.host, db.port,
                                  db.database, db.role, db.password),
                      0600);
  } catch (const std::exception&) {
  }

  base::RunOptions withPassword;
  // libpq prefers PGPASSWORD to the password file, so these runs do not depend on the file having
  // been written.
  withPassword.env = {{"PGPASSWORD", db.password}, {"PGPASSFILE", pgpass}};
  const std::string initSQL = home + "/init.sql";
  if (base::pathExists(initSQL)) {
    base::RunOptions countOpts;
    countOpts.combineOutput = true;
    countOpts.env = {{"PGPASSFILE", pgpass}};
    auto count = rolePsql(db);
    // -t and -A strip headers and padding, so an empty table prints a bare 0.
    count.insert(count.end(), {"-tAc", "SELECT COUNT(*) FROM settings"});
    auto r = base::runIgnoringFailure(count, base::discardingOutput(countOpts));
    const std::string output = r ? r->out : "";
    std::string lower = output;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // init.sql is loaded only into a database without settings: either the count is 0, or psql
    // says that something "does not exist", as it does for a missing table. Any other text, such
    // as a count of 3 or a refused connection, skips the load and leaves existing data alone.
    if (base::trimSpace(output) == "0" || lower.find("does not exist") != std::string::npos) {
      auto load = rolePsql(db);
      load.insert(load.end(), {"-f", initSQL});
      base::runIgnoringFailure(load, base::discardingOutput(withPassword));
    }
  }
  auto insert = rolePsql(db);
  // ON CONFLICT makes this repeatable: row 1 is created if it is missing and keeps its values if
  // it is there.
  insert.insert(insert.end(), {"-c", "INSERT INTO settings (id) VALUES (1) ON CONFLICT (id) DO NOTHING;"});
  base::runIgnoringFailure(insert, base::discardingOutput(withPassword));
}

// The order is part of the contract. For example, write_openclaw_config comes before
// ensure_openclaw_gateway, which returns at once when openclaw.json does not exist. The names
// appear in the error messages of Install. The table is built once, on the first call.
const std::vector<namedStep>& installSteps() {
  static const std::vector<namedStep> steps = {
      {"ensure_directories", ensureDirectories},
      {"setup_dashboard_db", setupDashboardDB},
      {"ensure_chromium", ensureChromium},
      {"ensure_skill_deps", ensureSkillDeps},
      {"clear_template_data", clearTemplateData},
      {"write_openclaw_config", writeOpenclawConfig},
      {"write_gateway_config", writeGatewayConfig},
      {"ensure_local_caddy", ensureLocalCaddy},
      {"ensure_vandu_api", ensureVanduAPI},
      {"ensure_openclaw_gateway", ensureOpenclawGateway},
  };
  return steps;
}

void Install(const std::string& home, const InstallOptions& opts, const InstallEnv& env) {
  if (opts.LegacyBash) {
    runLegacyInstall(home);
    return;
  }
  for (const auto& step : installSteps()) {
    try {
      step.fn(home, opts, env);
    } catch (...) {
      // The first step that throws ends the loop, so later steps do not run on a half-prepared
      // home. The cause is kept behind a prefix such as "bootstrap step write_openclaw_config
      // failed".
      wrapError(fmt::format("bootstrap step {} failed", step.name), std::current_exception());
    }
  }
}

void runLegacyInstall(const std::string& home) {
  const std::string script = home + "/.vandu-init.sh";
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) {
    // Saved at once, because the calls that build the message could change errno.
    const int err = errno;
    throw Error(fmt::format("legacy install: cannot use {} and there is no built-in implementation to fall back "
                            "on either: {}",
                            script, base::errnoText(err)));
  }
  // The script runs in the home folder with its output going straight to the user. The variable is
  // added to its environment so that it can recognise this mode.
  base::RunOptions opts;
  opts.dir = home;
  opts.env.emplace_back("VANDU_BOOTSTRAP_LEGACY", "1");
  opts.out = base::Stdio::Inherit;
  opts.err = base::Stdio::Inherit;
  base::RunResult r = base::run({"bash", script}, opts);
  // The script's failure reaches the caller of Install as it is, without a step name, because the
  // table was never entered.
  if (!r.ok()) throw Error(r.statusText());
}

}  // namespace vandu::lifecycle
