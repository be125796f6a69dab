/*
 * Finds the machine's PostgreSQL cluster, starts it when it is down and the process is root, and
 * runs SQL on it through psql. The result of the search is one object shared by the whole process,
 * and its socket folder and port direct each later psql call. Conditions that a test cannot change
 * become a skipReason, while a failed start or failed SQL throws.
 */
#include "support/postgres.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/slowdown.hpp"
#include "support/run.hpp"

namespace vandu::bench {
namespace {

std::string trimLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// `pg_lsclusters --no-header`: "15  main    5432 down   postgres /var/lib/… /var/log/…".
bool readCluster(Postgres& pg, std::string& status) {
  RunResult r;
  try {
    // An exception from the run counts the same as a failing exit code: no cluster.
    r = runProgram("pg_lsclusters", {"--no-header"});
  } catch (const std::exception&) {
    return false;
  }
  if (r.exitCode != 0) return false;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string version, cluster, port, state;
    // The first line with four readable fields wins; blank or shorter lines are passed over.
    if (fields >> version >> cluster >> port >> state) {
      pg.version = version;
      pg.cluster = cluster;
      pg.port = port;
      status = state;
      return true;
    }
  }
  return false;
}

// A prefix test, because the status can carry more after a comma, as in "online,recovery".
bool isOnline(const std::string& status) { return status.rfind("online", 0) == 0; }

Postgres findAndStart() {
  Postgres pg;
  pg.socketDir = "/var/run/postgresql";
  std::string status;
  if (!readCluster(pg, status)) {
    pg.skipReason = "no PostgreSQL cluster on this machine (pg_lsclusters lists none)";
    return pg;
  }
  pg.bindir = "/usr/lib/postgresql/" + pg.version + "/bin";
  if (isOnline(status)) return pg;
  if (::geteuid() != 0) {
    pg.skipReason = "the PostgreSQL cluster " + pg.version + "/" + pg.cluster +
                    " is down and only root can start it";
    return pg;
  }
  // Parallel test processes may all try: pg_ctlcluster refuses a second start of a running
  // cluster, so a failed start is only a failure when the cluster is still not online after it.
  RunResult r = runProgram("pg_ctlcluster", {pg.version, pg.cluster, "start"},
                           RunOptions{.timeout = std::chrono::seconds(120)});
  // The exit code of the start is not checked here; r only supplies the text of the error below.
  // Each pass reads the cluster list again, so a start made by another process counts too.
  for (const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
       std::chrono::steady_clock::now() < end;) {
    if (readCluster(pg, status) && isOnline(status)) {
      // A cluster can be listed as online before it accepts connections, so pg_isready must also
      // succeed.
      RunResult ready = runProgram(pg.bindir + "/pg_isready", {"-h", pg.socketDir, "-p", pg.port});
      if (ready.exitCode == 0) return pg;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("PostgreSQL cluster " + pg.version + "/" + pg.cluster +
                           " did not start: " + r.describe());
}

}  // namespace

const Postgres& postgres() {
  // Initialised once even when threads race. If findAndStart throws, nothing is stored and the
  // next call tries again, whereas a skipReason is kept.
  static const Postgres pg = findAndStart();
  return pg;
}

std::string Postgres::scratchName(const std::string& prefix) const {
  static std::atomic<int> counter{0};
  // The process id separates parallel test processes, and the counter, shared by all prefixes,
  // separates names within one process.
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

std::string Postgres::superuserSQL(const std::string& sql, const std::string& database) const {
  // -X ignores any psqlrc, and -q, -A and -t leave bare values in the output. Without
  // ON_ERROR_STOP, psql would carry on after a failed statement and could still exit with 0.
  std::vector<std::string> psql = {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", socketDir,
                                   "-p", port, "-d", database};
  RunOptions o;
  o.input = sql;
  o.timeout = std::chrono::seconds(60);
  RunResult r;
  if (::geteuid() == 0) {
    // Peer authentication over the socket: the superuser role is the postgres system user.
    std::vector<std::string> args = {"-u", "postgres", "--", "psql"};
    args.insert(args.end(), psql.begin(), psql.end());
    r = runProgram("runuser", args, o);
  } else {
    r = runProgram("psql", psql, o);
  }
  if (r.exitCode != 0) throw std::runtime_error("psql failed: " + r.describe());
  return trimLine(r.out);
}

void Postgres::dropScratch(const std::string& name) const {
  try {
    // The database goes first, since PostgreSQL refuses to drop a role that still owns one. FORCE
    // ends sessions left open on it, which would otherwise block the drop.
    superuserSQL("DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE);\nDROP ROLE IF EXISTS \"" + name + "\";\n");
  } catch (const std::exception&) {
  }
}

}  // namespace vandu::bench
