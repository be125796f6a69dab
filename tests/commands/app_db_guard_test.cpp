// `vandu app db` against a private PostgreSQL server, for what a read-only query and a migration
// may do beyond plain statements: a query without --allow-write leaves no large object created,
// changed or removed and sends no notification, whether it names the function or reaches it
// through another one; a migration that manages its own transaction, reconnects or drops by
// other means (DROP OWNED, a DO block with EXECUTE) is refused before anything runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "buildinfo.hpp"
#include "support/app_database.hpp"
#include "support/bench.hpp"

namespace vandu::commands::app_db_guard_test {

using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(AppDbGuard, ReadOnlyQueryWritesNoLargeObjectAndSendsNoNotification) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("lobs"));
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/lobs"));
  // One large object of the app's, and two functions of the app's that reach the writers.
  bench::RunResult setUp = pg.psqlAsPostgres(
      "SELECT lo_from_bytea(424242, 'orig'); ALTER LARGE OBJECT 424242 OWNER TO vandu;"
      "CREATE FUNCTION make_lo() RETURNS oid LANGUAGE sql AS $$ SELECT lo_from_bytea(0, 'x') $$;"
      "CREATE FUNCTION tell(text) RETURNS void LANGUAGE sql AS $$ SELECT pg_notify('chan', $1) $$;"
      "ALTER FUNCTION make_lo() OWNER TO vandu; ALTER FUNCTION tell(text) OWNER TO vandu",
      "lobs");
  ASSERT_EQ(setUp.exitCode, 0) << setUp;
  auto largeObjects = [&] {
    return pg.psqlAsPostgres("SELECT string_agg(oid::text || '=' || encode(lo_get(oid, 0, 8), 'escape'), ',' ORDER BY oid)"
                             " FROM pg_largeobject_metadata",
                             "lobs")
        .out;
  };
  ASSERT_EQ(largeObjects(), "424242=orig\n");

  struct Case {
    std::string sql;
    std::string refusal;  // "" when the query runs (and its transaction is rolled back)
  };
  const Case cases[] = {
      {"SELECT lo_from_bytea(424243, 'x')", "query refuses lo_from_bytea(): it writes even in a read-only transaction"},
      {"select count(lo_from_bytea(0, repeat('x', 100000)::bytea)) from generate_series(1, 20)", "lo_from_bytea()"},
      {"select pg_catalog.lo_put(424242, 0, 'EVIL')", "lo_put()"},
      {"select \"pg_catalog\".\"lo_unlink\"(424242)", "lo_unlink()"},
      {"select U&\"lo\\005funlink\"(424242)", "lo_unlink()"},
      {"select lo_create(0)", "lo_create()"},
      {"select pg_notify('chan', 'direct')", "pg_notify()"},
      // Reached through other functions: they run, and nothing they did is kept.
      {"SELECT make_lo()", ""},
      {"select query_to_xml('select lo_unlink(424242)', true, false, '')", ""},
      {"select query_to_xml('select lo_put(424242, 0, ''EVIL'')', true, false, '')", ""},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(c.sql + (json ? " -o json" : ""));
      std::vector<std::string> args = {"app", "db", "query", "lobs", "--sql", c.sql};
      if (json) args.insert(args.end(), {"-o", "json"});
      bench::RunResult r = cli.run(args);
      if (c.refusal.empty()) {
        EXPECT_EQ(r.exitCode, 0) << r;
      } else {
        EXPECT_EQ(r.exitCode, 1) << r;
        EXPECT_THAT(r.err, HasSubstr(c.refusal)) << r;
      }
      EXPECT_EQ(largeObjects(), "424242=orig\n");
    }
  }

  // A notification sent by a function the query calls is never delivered; one sent outside is.
  // The listener listens for a while (longer on a slow machine, where the query and the outside
  // notification take longer too); both are sent once it is listening.
  bench::RunResult heard;
  const std::string listenFor = std::to_string(bench::scaled(std::chrono::seconds(4)).count() / 1000.0);
  std::thread listener([&] {
    bench::RunOptions o;
    o.inSandbox = &pg.sandbox();
    o.env["PGPASSWORD"] = buildinfo::DashboardDBPassword;
    heard = bench::runProgram("/usr/bin/psql", {"-h", "127.0.0.1", "-U", "vandu", "-d", "lobs", "-X", "-c", "LISTEN chan",
                                                "-c", "SELECT pg_sleep(" + listenFor + ")"},
                              o);
  });
  const bool listening = bench::pollUntil(
      [&] {
        return pg.psqlAsPostgres("SELECT count(*) FROM pg_stat_activity WHERE datname = 'lobs' AND query LIKE "
                                 "'SELECT pg_sleep(%' AND pid <> pg_backend_pid()",
                                 "lobs")
                   .out == "1\n";
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  EXPECT_TRUE(listening) << "the listener never got to listen";
  bench::RunResult told = cli.run({"app", "db", "query", "lobs", "--sql", "select tell('from-query')"});
  EXPECT_EQ(told.exitCode, 0) << told;
  EXPECT_EQ(pg.psqlAsPostgres("SELECT pg_notify('chan', 'from-outside')", "lobs").exitCode, 0);
  listener.join();
  EXPECT_THAT(heard.out, HasSubstr("from-outside"));
  EXPECT_THAT(heard.out, ::testing::Not(HasSubstr("from-query")));

  // With --allow-write the same functions do write.
  bench::RunResult written = cli.run({"app", "db", "query", "lobs", "--sql", "select lo_put(424242, 0, 'ORIG')", "--allow-write"});
  EXPECT_EQ(written.exitCode, 0) << written;
  EXPECT_EQ(largeObjects(), "424242=ORIG\n");
}

TEST(AppDbGuard, MigrationsThatWouldLeaveTheirTransactionAreRefused) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("txn"));
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/txn"));
  ASSERT_EQ(pg.psqlAsPostgres("CREATE TABLE t (id int PRIMARY KEY); ALTER TABLE t OWNER TO vandu", "txn").exitCode, 0);
  auto ids = [&] {
    return pg.psqlAsPostgres("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '-') FROM t", "txn").out;
  };
  auto migrate = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"app", "db", "migrate", "txn"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli.run(args);
  };
  const std::string control = "migrate refuses transaction control (";
  const std::string meta = "migrate refuses psql meta-commands";
  struct Case {
    std::string sql;
    std::string refusal;
  };
  const Case cases[] = {
      // Each would apply its first insert and then fail on the duplicate or missing table.
      {"INSERT INTO t VALUES (1);\nCOMMIT;\nINSERT INTO t VALUES (1);\n", control + "COMMIT)"},
      {"begin;\ninsert into t values (2);\ncommit;\ninsert into nope values (1);\n", control + "BEGIN)"},
      {"insert into t values (3); end; insert into nope values (1)", control + "END)"},
      {"\\connect txn\ninsert into t values (4);\ninsert into nope values (1);\n", meta},
      {"insert into t values (5);\nselect 'commit' \\gexec\ninsert into nope values (1);\n", meta},
      {"copy t from stdin;\n6\n\\.\ninsert into nope values (1);\n", meta},
      // Destructive without --force: every object of the role, or SQL built at run time.
      {"DROP OWNED BY vandu", "refusing destructive statement (DROP OWNED) without --force"},
      {"DO $$ BEGIN EXECUTE 'DROP ' || 'TABLE t'; END $$",
       "refusing destructive statement (DO block with EXECUTE) without --force"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    cli.home().write("m.sql", c.sql);
    for (const std::vector<std::string>& how : {std::vector<std::string>{"--sql", c.sql},
                                                std::vector<std::string>{"--file", cli.home().path("m.sql")}}) {
      bench::RunResult r = migrate(how);
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.err, HasSubstr(c.refusal)) << r;
      EXPECT_EQ(ids(), "-\n");
      EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM pg_tables WHERE tablename = 't'", "txn").out, "1\n");
    }
  }
  // --force lets destructive forms through, never transaction control.
  bench::RunResult forced = migrate({"--sql", "insert into t values (1); commit", "--force"});
  EXPECT_EQ(forced.exitCode, 1) << forced;
  EXPECT_THAT(forced.err, EndsWith(control + "COMMIT): the migration runs in one transaction of its own, remove "
                                             "BEGIN/COMMIT from the SQL\n"));
  EXPECT_EQ(ids(), "-\n");

  // What stays inside the one transaction runs: savepoints, DO without EXECUTE, a routine whose
  // BEGIN ATOMIC body has statements and an END of its own.
  bench::RunResult fine = migrate(
      {"--sql",
       "SAVEPOINT a; INSERT INTO t VALUES (7); ROLLBACK TO SAVEPOINT a; INSERT INTO t VALUES (8);\n"
       "DO $$ BEGIN INSERT INTO t VALUES (9); END $$;\n"
       "CREATE FUNCTION sign_of(x int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN x > 0 THEN 1 ELSE 0 END; END;\n"
       "INSERT INTO t SELECT sign_of(5) + 9"});
  ASSERT_EQ(fine.exitCode, 0) << fine;
  EXPECT_EQ(fine.out, "✓ migrate ok\nSAVEPOINT\nINSERT 0 1\nROLLBACK\nINSERT 0 1\nDO\nCREATE FUNCTION\nINSERT 0 1\n");
  EXPECT_EQ(ids(), "8,9,10\n");
}

}  // namespace vandu::commands::app_db_guard_test
