// The host install steps of a new instance (`bootstrap install`): ten named steps in a fixed
// order that bring folders, the dashboard's local PostgreSQL database, a Chromium, the
// workspace's npm dependencies, a clean OpenClaw state, openclaw.json, an empty auth-profile file,
// the local Caddy front, the dashboard server and the OpenClaw gateway into place; or, on
// request, the legacy script ~/.vandu-init.sh instead. Most steps are best effort; only
// ensure_directories, setup_dashboard_db, write_openclaw_config and write_gateway_config can stop
// the run.
//
// The dashboard database password reaches programs only through PGPASSWORD, ~/.pgpass (0600) or
// the standard input of psql, never through their arguments.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vandu::lifecycle {

struct InstallOptions {
  bool SkipPostgres = false;  // skip the database step (--skip-postgres)
  bool LegacyBash = false;    // run ~/.vandu-init.sh instead of the steps (--legacy-bash)
};

// The dashboard's local database: role and database "vandu" on localhost:5432 with the
// installation's password. Tests name their own role and database.
struct DashboardDatabase {
  std::string role = "vandu";
  std::string database = "vandu";
  std::string password;  // the build's dashboard database password unless set
  std::string host = "localhost";
  std::string port = "5432";

  static DashboardDatabase standard();
};

// What the steps need besides the home folder.
struct InstallEnv {
  DashboardDatabase db = DashboardDatabase::standard();
  // One line about a step that chose not to act (the conversations kept on a live instance).
  std::function<void(const std::string&)> notice;
};

// One step: its name and its work.
struct namedStep {
  std::string name;
  std::function<void(const std::string& home, const InstallOptions& opts, const InstallEnv& env)> fn;
};

// The ten steps in their order.
const std::vector<namedStep>& installSteps();

// Runs the steps in order and stops at the first that fails: "bootstrap step <name> failed:
// <cause>". With LegacyBash, the legacy script's result instead.
void Install(const std::string& home, const InstallOptions& opts, const InstallEnv& env = {});

// The database step on its own (role, database, ~/.pgpass, postgres.env, init.sql, settings
// row); nothing with SkipPostgres. Throws only when the secrets folder cannot be made.
void setupDashboardDB(const std::string& home, const InstallOptions& opts, const InstallEnv& env);

// The legacy run: `bash ~/.vandu-init.sh` in the home folder with VANDU_BOOTSTRAP_LEGACY=1 and
// the output passed through; its failure (a non-zero exit included) is thrown.
void runLegacyInstall(const std::string& home);

}  // namespace vandu::lifecycle
