// The one way the tool runs `psql` against an app's database: host 127.0.0.1, role vandu, the
// database named like the app, ON_ERROR_STOP, and the password in the environment.
#pragma once

#include <string>
#include <vector>

namespace vandu::apps {

struct PsqlOptions {
  // Runs every transaction read-only (PGOPTIONS "-c default_transaction_read_only=on", after any
  // options the environment already sets): a writing statement fails in PostgreSQL.
  bool readOnly = false;
};

struct PsqlResult {
  std::string output;  // standard output and standard error together
  std::string error;   // "" when psql exited 0; else "exit status 3", or why it could not start
  bool ok() const { return error.empty(); }
};

// The password of the role vandu: PGPASSWORD when it is set and not empty, else the instance's
// setting (the one app creation and first boot use).
std::string appDatabasePassword();

// Runs `psql -h 127.0.0.1 -U vandu -d <dbName> -v ON_ERROR_STOP=1 <args…>` with PGPASSWORD set to
// appDatabasePassword(); `stdinText`, when not empty, is its standard input (else it has none).
PsqlResult runPsql(const std::string& dbName, const std::vector<std::string>& args, const std::string& stdinText,
                   const PsqlOptions& options = {});

}  // namespace vandu::apps
