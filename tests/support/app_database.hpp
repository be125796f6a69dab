// A private PostgreSQL server for tests of the app databases: a throw-away cluster (initdb as
// the postgres user in a folder under /var/tmp) listening on 127.0.0.1:5432 inside a sandbox's
// network, with the role vandu (LOGIN, CREATEDB, the build's app database password), as an
// instance has it. The machine's shared cluster of postgres.hpp cannot stand in: app commands
// connect to 127.0.0.1 with no port and the role vandu, and their database names are app names.
//
//   VANDU_REQUIRE_APP_DATABASE(pg);              // skips, saying why, when none can be had
//   pg.createAppDatabase("shop");                // owned by vandu, made afresh
//   CliRunner cli(api);                          // FakeAPI api({.sandbox = &pg.sandbox()});
//   cli.options().inSandbox = &pg.sandbox();     // vandu reaches 127.0.0.1:5432 there
//
// There is one server per test program, started on first use and stopped at exit, so the
// tests of one program share it (and its sandbox): each uses database names of its own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/sandbox.hpp"

namespace vandu::bench {

// A program started inside a sandbox's network (as another user when the argument list says so,
// through runuser), its output thrown away; killed with its process group when this goes.
class NetProcess {
 public:
  NetProcess(const Sandbox& box, std::vector<std::string> argv, const std::string& home = "/var/tmp");
  ~NetProcess();
  NetProcess(const NetProcess&) = delete;
  NetProcess& operator=(const NetProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class AppDatabaseServer {
 public:
  AppDatabaseServer();
  ~AppDatabaseServer();
  AppDatabaseServer(const AppDatabaseServer&) = delete;
  AppDatabaseServer& operator=(const AppDatabaseServer&) = delete;

  // Why there is no server ("" when it runs).
  const std::string& failure() const { return failure_; }
  const Sandbox& sandbox() const { return *box_; }

  // Runs SQL as the superuser over the cluster's own socket (`psql -tA`, the SQL as -c).
  RunResult psqlAsPostgres(const std::string& sql, const std::string& database = "postgres") const;
  // Runs SQL as the superuser in the background (psql over the cluster's own socket), until the
  // process returned goes: for a session that holds a lock while a test runs.
  std::unique_ptr<NetProcess> backgroundAsPostgres(const std::string& sql, const std::string& database) const;
  // Drops database `name` when it exists and makes it again, owned by vandu. Fails the test
  // (and returns false) when that does not work.
  bool createAppDatabase(const std::string& name) const;

 private:
  std::string dir_;
  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<NetProcess> server_;
  std::string failure_;
};

// Why this machine cannot run the server (not root, no sandbox, PostgreSQL 15 missing), or "".
std::string appDatabaseUnavailableReason();

// The server of this test program, started on first use.
const AppDatabaseServer& appDatabaseServer();

}  // namespace vandu::bench

#define VANDU_REQUIRE_APP_DATABASE(var)                                                       \
  if (auto vandu_appdb_reason_ = ::vandu::bench::appDatabaseUnavailableReason();            \
      !vandu_appdb_reason_.empty()) {                                                        \
    GTEST_SKIP() << vandu_appdb_reason_;                                                     \
  }                                                                                          \
  const ::vandu::bench::AppDatabaseServer& var = ::vandu::bench::appDatabaseServer();       \
  ASSERT_EQ(var.failure(), "") << "the private PostgreSQL server did not start"
