#include "apps/psql.hpp"

#include <cstdlib>
#include <exception>

#include "base/proc.hpp"
#include "buildinfo.hpp"

namespace vandu::apps {

std::string appDatabasePassword() {
  const char* pw = std::getenv("PGPASSWORD");
  if (pw != nullptr && *pw != '\0') return pw;
  return buildinfo::DashboardDBPassword;
}

PsqlResult runPsql(const std::string& dbName, const std::vector<std::string>& args, const std::string& stdinText,
                   const PsqlOptions& options) {
  std::vector<std::string> argv = {"psql", "-h", "127.0.0.1", "-U", "vandu", "-d", dbName, "-v", "ON_ERROR_STOP=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunOptions o;
  o.combineOutput = true;
  // The password goes through the environment, never the command line.
  o.env.emplace_back("PGPASSWORD", appDatabasePassword());
  if (options.readOnly) {
    // Later -c settings win, so the caller's own options stay and read-only holds.
    const char* existing = std::getenv("PGOPTIONS");
    std::string value = existing != nullptr && *existing != '\0' ? std::string(existing) + " " : "";
    o.env.emplace_back("PGOPTIONS", value + "-c default_transaction_read_only=on");
  }
  if (!stdinText.empty()) o.input = stdinText;
  PsqlResult result;
  try {
    base::RunResult r = base::run(argv, o);
    result.output = std::move(r.out);
    result.error = r.statusText();
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace vandu::apps
