// The dashboard database step against Debian's PostgreSQL through the real sudo and psql, with a
// role and database of the test's own.
#include <gtest/gtest.h>

#include "lifecycle/host_install.hpp"
#include "support/postgres.hpp"
#include "support/temp_home.hpp"

namespace vandu::lifecycle {
namespace {

TEST(DashboardDB, RoleDatabaseInitSQLOnceAndTheSettingsRowEveryTime) {
  VANDU_REQUIRE_POSTGRES(pg);
  const std::string name = pg.scratchName("dash");
  struct dropLater {
    const bench::Postgres& pg;
    std::string name;
    ~dropLater() { pg.dropScratch(name); }
  } cleanup{pg, name};

  bench::TempHome home;
  home.write(".openclaw/workspace/.secrets/.keep", "");
  home.write("init.sql",
             "CREATE TABLE IF NOT EXISTS settings (id int PRIMARY KEY, username text);\n"
             "CREATE TABLE IF NOT EXISTS loads (n serial);\n"
             "INSERT INTO loads DEFAULT VALUES;\n");
  InstallEnv env;
  env.db.role = name;
  env.db.database = name;
  env.db.password = "pa'ss:wo\\rd";  // quotes and the .pgpass separators are escaped
  env.db.port = pg.port;

  auto count = [&](const std::string& table) { return pg.superuserSQL("SELECT count(*) FROM " + table + ";", name); };

  // Missing table: init.sql is loaded, then the row is inserted.
  setupDashboardDB(home.path(), {}, env);
  EXPECT_EQ(pg.superuserSQL("SELECT rolcreatedb FROM pg_roles WHERE rolname = '" + name + "';"), "t");
  EXPECT_EQ(count("loads"), "1");
  EXPECT_EQ(count("settings"), "1");
  EXPECT_EQ(bench::fileMode(home.path(".pgpass")), 0600u);

  // One row: not loaded again; the insert changes nothing.
  setupDashboardDB(home.path(), {}, env);
  EXPECT_EQ(count("loads"), "1");
  EXPECT_EQ(count("settings"), "1");

  // Empty table: loaded again, and the row is back.
  pg.superuserSQL("DELETE FROM settings;", name);
  setupDashboardDB(home.path(), {}, env);
  EXPECT_EQ(count("loads"), "2");
  EXPECT_EQ(count("settings"), "1");
}

TEST(DashboardDB, SkipPostgresDoesNothing) {
  bench::TempHome home;
  InstallEnv env;
  env.db.role = "never_made";
  setupDashboardDB(home.path(), {.SkipPostgres = true}, env);
  EXPECT_FALSE(home.exists(".pgpass"));
  EXPECT_FALSE(home.exists(".openclaw"));
}

}  // namespace
}  // namespace vandu::lifecycle
