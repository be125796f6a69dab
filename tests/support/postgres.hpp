// Debian's own PostgreSQL cluster for tests that need a real database server (the dashboard's
// database set-up, the dashboard server's routes).
//
//   #include "support/postgres.hpp"
//
//   TEST(DashboardDb, MadeOnce) {
//     VANDU_REQUIRE_POSTGRES(pg);                 // skips, saying why, when no cluster can be had
//     auto db = pg.scratchName("dash");           // "dash_<pid>_<n>": unique per test
//     RunResult r = runProgram({"psql", "-h", pg.socketDir, "-p", pg.port, "-U", "postgres", …});
//   }
//
// There is one cluster per machine (the package's "15 main", or whichever `pg_lsclusters` lists
// first); the first test that asks starts it when it is down (as root, with `pg_ctlcluster`) and
// leaves it running for the rest of the run, so every test process shares it. Tests keep out of
// each other's way by using names from scratchName() for the roles and databases they make, and
// drop them when done (dropScratch). As a non-root user a cluster that is down cannot be started:
// the tests skip and say so.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace vandu::bench {

struct Postgres {
  std::string version;     // "15"
  std::string cluster;     // "main"
  std::string port;        // "5432"
  std::string socketDir;   // "/var/run/postgresql"
  std::string bindir;      // "/usr/lib/postgresql/15/bin"
  std::string skipReason;  // why there is no cluster (empty when there is one)

  bool available() const { return skipReason.empty(); }

  // A role or database name of its own for one test: <prefix>_<pid>_<counter>, lower case.
  std::string scratchName(const std::string& prefix) const;

  // Runs SQL as the cluster's superuser (through `runuser -u postgres -- psql`, the SQL on
  // standard input, ON_ERROR_STOP); returns psql's standard output. Throws std::runtime_error
  // with psql's error text when it fails.
  std::string superuserSQL(const std::string& sql, const std::string& database = "postgres") const;

  // Drops a database and a role of that name when they exist (best effort, for clean-up).
  void dropScratch(const std::string& name) const;
};

// Finds the cluster and starts it when needed (once per process); the result is kept. A machine
// without PostgreSQL's packages, or a non-root run with the cluster down, gives a skipReason; a
// cluster that fails to start as root throws, so a broken set-up fails rather than skips.
const Postgres& postgres();

}  // namespace vandu::bench

#define VANDU_REQUIRE_POSTGRES(var)                                       \
  const ::vandu::bench::Postgres& var = ::vandu::bench::postgres();        \
  if (!var.available()) GTEST_SKIP() << var.skipReason
