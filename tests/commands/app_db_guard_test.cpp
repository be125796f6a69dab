// `vandu app db` against a private PostgreSQL server, for what a read-only query and a migration
// may do beyond plain statements: a query without --allow-write leaves no large object created,
// changed or removed, sends no notification, runs no SQL given as text and ends no other session,
// whether it names the function or reaches it through another one; a migration that manages its
// own transaction, reconnects or drops by other means (DROP OWNED, DROP DOMAIN … CASCADE, a DO
// block with EXECUTE, any of them inside a body) is refused before anything runs, its text read
// the way the real psql 15 reads it and read only once; a write answers -o json. Every connection
// is UTF8 whatever the database's or role's default, and a migration may not change that.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "buildinfo.hpp"
#include "support/app_database.hpp"
#include "support/bench.hpp"
#include "support/slowdown.hpp"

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
      // Reached through another function: it runs, and nothing it did is kept.
      {"SELECT make_lo()", ""},
      // SQL given as text is out of sight of the name check: refused as such.
      {"select query_to_xml('select lo_unlink(424242)', true, false, '')",
       "query refuses query_to_xml(): it runs SQL given as text, which these checks cannot read"},
      {"select query_to_xml('select lo_'||'put(424242, 0, ''EVIL'')', true, false, '')", "query_to_xml()"},
      {"select Query_To_XmlSchema('select lo_unlink(424242)', true, false, '')", "query_to_xmlschema()"},
      {"select pg_catalog.query_to_xml_and_xmlschema('select lo_unlink(424242)', true, false, '')",
       "query_to_xml_and_xmlschema()"},
      {"select cursor_to_xml('c', 1, false, false, '')", "cursor_to_xml()"},
      {"select * from ts_stat('select to_tsvector(lo_unlink(424242)::text)')", "ts_stat()"},
      // Comments nest: the SELECT inside the outer comment is not the statement.
      {"/* /* */ SELECT */ select lo_unlink(424242)", "query refuses lo_unlink()"},
      {"/* /* */ SELECT */ delete from pg_largeobject_metadata",
       "query refuses non-read statements (use migrate, or --allow-write to override)"},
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
      {"copy t from stdin;\n6\n\\.\ninsert into nope values (1);\n", "migrate refuses COPY … FROM STDIN ("},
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

// A read-only query cannot end another session, even one of the same role in another database.
TEST(AppDbGuard, ReadOnlyQueryLeavesOtherSessionsAlone) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("calm"));
  ASSERT_TRUE(pg.createAppDatabase("bystander"));
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/calm"));
  // Another session of the role vandu, asleep in another database until ended.
  std::thread bystander([&] {
    bench::RunOptions o;
    o.inSandbox = &pg.sandbox();
    o.env["PGPASSWORD"] = buildinfo::DashboardDBPassword;
    o.env["PGAPPNAME"] = "bystander";
    bench::runProgram("/usr/bin/psql", {"-h", "127.0.0.1", "-U", "vandu", "-d", "bystander", "-X", "-c", "SELECT pg_sleep(3600)"}, o);
  });
  auto alive = [&] {
    return pg.psqlAsPostgres("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'bystander'").out == "1\n";
  };
  const auto deadline = std::chrono::steady_clock::now() + bench::scaled(std::chrono::seconds(20));
  bool started = false;
  while (!(started = alive()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string victim = "((select pid from pg_stat_activity where application_name = 'bystander'))";
  struct Case {
    std::string sql;
    std::string refusal;
  };
  const Case cases[] = {
      {"select pg_terminate_backend" + victim, "query refuses pg_terminate_backend(): it signals other sessions"},
      {"select pg_catalog.\"pg_cancel_backend\"" + victim, "query refuses pg_cancel_backend(): it signals other sessions"},
      {"select query_to_xml('select pg_terminate_backend(pid) from pg_stat_activity where application_name = "
       "''bystander''', true, false, '')",
       "query refuses query_to_xml()"},
  };
  if (started) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sql);
      bench::RunResult r = cli.run({"app", "db", "query", "calm", "--sql", c.sql});
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.err, HasSubstr(c.refusal)) << r;
      EXPECT_TRUE(alive()) << "the other session was ended";
    }
  }
  pg.psqlAsPostgres("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'bystander'");
  bystander.join();
  ASSERT_TRUE(started) << "the other session never showed";
}

// A migration's text is read as psql 15 reads it: each case hides a meta-command (or a COMMIT)
// from a looser reader, and the real psql, run by hand on the same file, does run it. vandu
// refuses each before psql starts.
TEST(AppDbGuard, MigrationsAreReadAsPsqlReadsThem) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("lexed"));
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/lexed"));
  ASSERT_EQ(pg.psqlAsPostgres("CREATE TABLE t (id int PRIMARY KEY, v int NOT NULL DEFAULT 0); INSERT INTO t (id) VALUES (1), (2);"
                              "ALTER TABLE t OWNER TO vandu",
                              "lexed").exitCode, 0);
  auto changed = [&] {
    return pg.psqlAsPostgres("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '-') FROM t WHERE v = 1", "lexed").out;
  };
  const std::string marker = cli.home().path("touched");
  const std::string touch = "\\! touch " + marker;
  const std::string meta = "migrate refuses psql meta-commands";
  const std::string strings = "migrate refuses a string that psql and the server may end in different places";
  struct Case {
    std::string sql;
    std::string refusal;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      // A vertical tab ends the continuation of E'a': the next quote opens a plain string.
      {"UPDATE t SET v = 1 WHERE id = 1;\nSELECT E'a'\n\v'\\' " + touch + "\n;--'\n", meta},
      // psql continues no string on the next line (the server does, E'a' in escape mode, so
      // the quote after the backslash would not end it): the quote there opens a plain string.
      {"UPDATE t SET v = 1 WHERE id = 1;\nSELECT E'a'\n'\\' " + touch + "\n;--'\n", strings},
      {"UPDATE t SET v = 1 WHERE id = 1;\nSELECT E'a' -- c\n'\\' " + touch + "\n;--'\n", strings},
      // Letters after a number or a parameter belong to it: the quote opens a plain string.
      {"UPDATE t SET v = 1 WHERE id = 1;\nSELECT 1e'\\' " + touch + "\n;--'\n", meta},
      {"UPDATE t SET v = 1 WHERE id = 1;\nSELECT .5e'\\' " + touch + "\n;--'\n", meta},
      {"UPDATE t SET v = 1 WHERE id = 1;\nSELECT $1e'\\' " + touch + "\n;--'\n", meta},
      // psql reads a line only up to a NUL byte.
      {"UPDATE t SET v = 1 WHERE id = 1;\nSELECT 1 \0'\n"s + touch + "\n';\n", "migrate refuses a NUL byte in the SQL"},
      // With standard_conforming_strings off, set directly or by a function, psql reads the next
      // lines' strings with backslash escapes.
      {"SET standard_conforming_strings = off;\nSELECT 'a\\' ' " + touch + "\n;--'\n", strings},
      {"CREATE OR REPLACE FUNCTION flip() RETURNS text LANGUAGE sql AS $$ SELECT set_config('standard_' || "
       "'conforming_strings', 'off', false) $$;\nSELECT flip();\nSELECT 'a\\' ' " + touch + "\n;--'\n",
       strings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    cli.home().write("m.sql", c.sql);
    std::vector<std::vector<std::string>> ways = {{"--file", cli.home().path("m.sql")}};
    if (c.sql.find('\0') == std::string::npos) ways.push_back({"--sql", c.sql});
    for (const auto& how : ways) {
      std::vector<std::string> args = {"app", "db", "migrate", "lexed"};
      args.insert(args.end(), how.begin(), how.end());
      bench::RunResult r = cli.run(args);
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.err, HasSubstr(c.refusal)) << r;
      EXPECT_FALSE(cli.home().exists("touched"));
      EXPECT_EQ(changed(), "-\n");
    }
    // The real psql, as vandu would run it, does run the hidden meta-command.
    bench::RunOptions o;
    o.inSandbox = &pg.sandbox();
    o.env["PGPASSWORD"] = buildinfo::DashboardDBPassword;
    o.env["PGOPTIONS"] = "-c standard_conforming_strings=on";
    bench::runProgram("/usr/bin/psql", {"-h", "127.0.0.1", "-U", "vandu", "-d", "lexed", "-X", "-v", "ON_ERROR_STOP=1",
                                        "--single-transaction", "-f", cli.home().path("m.sql")},
                      o);
    EXPECT_TRUE(cli.home().exists("touched")) << "psql did not run the meta-command: the case shows nothing";
    std::filesystem::remove(marker);
    ASSERT_EQ(pg.psqlAsPostgres("UPDATE t SET v = 0", "lexed").exitCode, 0);
  }

  // The same with a COMMIT: by hand, psql commits the first update before the second fails.
  const std::string committing =
      "SET standard_conforming_strings = off;\nUPDATE t SET v = 1 WHERE id = 1;\nSELECT '\\' AS a, ' ; COMMIT; -- ';\n"
      "UPDATE t SET v = 1 WHERE id = 2;\nINSERT INTO nope VALUES (1);\n";
  bench::RunResult refused = cli.run({"app", "db", "migrate", "lexed", "--sql", committing});
  EXPECT_EQ(refused.exitCode, 1) << refused;
  EXPECT_THAT(refused.err, HasSubstr(strings)) << refused;
  EXPECT_EQ(changed(), "-\n");
  // Written portably, the same string runs.
  bench::RunResult portable = cli.run({"app", "db", "migrate", "lexed", "--sql", "SELECT E'\\\\' AS a"});
  EXPECT_EQ(portable.exitCode, 0) << portable;
  EXPECT_EQ(portable.out, "✓ migrate ok\na \n---\n \\\n(1 row)\n");
}

// Destructive statements hidden in a DO or function body, DROP DOMAIN … CASCADE, and a COMMIT
// after a routine body with a CASE label are refused without --force; nothing runs.
TEST(AppDbGuard, DestructiveFormsInBodiesAndDomainsAreRefused) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("bodies"));
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/bodies"));
  ASSERT_EQ(pg.psqlAsPostgres("CREATE DOMAIN positive AS int CHECK (VALUE > 0); CREATE TABLE victim (id int, amount positive);"
                              "INSERT INTO victim VALUES (1, 5); CREATE TABLE t (id int PRIMARY KEY);"
                              "ALTER DOMAIN positive OWNER TO vandu; ALTER TABLE victim OWNER TO vandu; ALTER TABLE t OWNER TO vandu",
                              "bodies").exitCode, 0);
  auto state = [&] {
    return pg.psqlAsPostgres("SELECT (SELECT string_agg(column_name, ',' ORDER BY column_name) FROM information_schema.columns"
                             " WHERE table_name = 'victim') || ';' || (SELECT count(*) FROM t) || ';' ||"
                             " (SELECT count(*) FROM pg_proc WHERE proname LIKE 'wipe%' OR proname = 'one')",
                             "bodies")
        .out;
  };
  const std::string untouched = "amount,id;0;0\n";
  ASSERT_EQ(state(), untouched);
  const std::string classic = "refusing destructive statement (DROP TABLE / DROP DATABASE / DROP SCHEMA / TRUNCATE) without --force";
  struct Case {
    std::string sql;
    std::string refusal;
  };
  const Case cases[] = {
      {"DO $$ BEGIN DROP/**/TABLE victim; END $$", classic},
      {"DO $$ BEGIN DROP--x\nTABLE victim; END $$", classic},
      {"CREATE FUNCTION wipe() RETURNS void LANGUAGE plpgsql AS $f$ BEGIN DROP/**/TABLE victim; END $f$;\nSELECT wipe();",
       classic},
      {"CREATE FUNCTION wipe2() RETURNS void LANGUAGE plpgsql AS 'BEGIN DROP--x\nTABLE victim; END';\nSELECT wipe2();",
       classic},
      {"CREATE FUNCTION wipe3() RETURNS void LANGUAGE plpgsql AS E'BEGIN DROP\\x20TABLE victim; END';\nSELECT wipe3();",
       classic},
      {"DROP DOMAIN positive CASCADE", "refusing destructive statement (DROP DOMAIN … CASCADE) without --force"},
      {"do $$ begin drop /**/ domain positive cascade; end $$",
       "refusing destructive statement (DROP DOMAIN … CASCADE) without --force"},
      // A bare CASE label in the body does not hide the COMMIT after its END.
      {"CREATE FUNCTION one() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 case; END;\nINSERT INTO t VALUES (3);\nCOMMIT;\n"
       "INSERT INTO nope VALUES (1);\n",
       "migrate refuses transaction control (COMMIT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    bench::RunResult r = cli.run({"app", "db", "migrate", "bodies", "--sql", c.sql});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr(c.refusal)) << r;
    EXPECT_EQ(state(), untouched);
  }
  // A routine whose body has CASE … END still runs, and --force lets the domain go with its
  // column.
  bench::RunResult fine = cli.run({"app", "db", "migrate", "bodies", "--sql",
                                   "CREATE FUNCTION one() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN true THEN 1 END; "
                                   "END;\nINSERT INTO t SELECT one();"});
  EXPECT_EQ(fine.exitCode, 0) << fine;
  EXPECT_EQ(state(), "amount,id;1;1\n");
  bench::RunResult forced = cli.run({"app", "db", "migrate", "bodies", "--sql", "DROP DOMAIN positive CASCADE", "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced;
  EXPECT_EQ(state(), "id;1;1\n");
}

// --file is read once: a FIFO that gives "SELECT 1" to the first reader and a DROP to any later
// one is read by vandu alone, and psql runs what vandu checked.
TEST(AppDbGuard, MigrationFileIsReadOnce) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("once"));
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/once"));
  ASSERT_EQ(pg.psqlAsPostgres("CREATE TABLE victim (id int); ALTER TABLE victim OWNER TO vandu", "once").exitCode, 0);
  const std::string fifo = cli.home().path("m.sql");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Serves every reader that opens the FIFO until told to stop: the first gets the harmless
  // text; once that reader is gone (an open finds no reader), any later one gets the DROP.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    enum { First, FirstReading, Later } phase = First;
    while (!stop) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (phase == FirstReading) phase = Later;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // no reader now: look again
        continue;
      }
      std::string text;
      if (phase == First) {
        text = "SELECT 1 AS one;\n";
        phase = FirstReading;
      } else if (phase == Later) {
        text = "DROP TABLE victim;\n";
      }
      ::fcntl(fd, F_SETFL, 0);
      [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
      ::close(fd);  // with nothing written, a reader still there only sees the end of the text
      if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  bench::RunResult r = cli.run({"app", "db", "migrate", "once", "--file", fifo});
  stop = true;
  writer.join();
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ migrate ok\none \n-----\n   1\n(1 row)\n");
  EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM pg_tables WHERE tablename = 'victim'", "once").out, "1\n");
}

// With --allow-write, -o json answers a write: the rows of RETURNING in the form a SELECT's rows
// take, else the command's tag.
TEST(AppDbGuard, WritesAnswerInJSON) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("jsonw"));
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/jsonw"));
  ASSERT_EQ(pg.psqlAsPostgres("CREATE TABLE t (id int PRIMARY KEY, name text); ALTER TABLE t OWNER TO vandu", "jsonw").exitCode, 0);
  struct Case {
    std::string sql;
    std::string out;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (3, 'fig') RETURNING id, name", "[\n  {\n    \"id\": 3,\n    \"name\": \"fig\"\n  }\n]\n"},
      {"insert into t values (4, 'kiwi')", "{\n  \"command\": \"INSERT 0 1\"\n}\n"},
      {"update t set name = upper(name) where id > 2", "{\n  \"command\": \"UPDATE 2\"\n}\n"},
      {"update t set name = 'x' where false returning id", "[]\n"},
      {"-- gone\ndelete from t where id = 4 returning id;", "[\n  {\n    \"id\": 4\n  }\n]\n"},
      {"with x as (select 5 as id) insert into t select id, 'five' from x returning *",
       "[\n  {\n    \"id\": 5,\n    \"name\": \"five\"\n  }\n]\n"},
      {"create table u (x int)", "{\n  \"command\": \"CREATE TABLE\"\n}\n"},
      {"select id, name from t order by id", "[\n  {\n    \"id\": 3,\n    \"name\": \"FIG\"\n  },\n  {\n    \"id\": 5,\n"
                                             "    \"name\": \"five\"\n  }\n]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    bench::RunResult r = cli.run({"app", "db", "query", "jsonw", "--sql", c.sql, "--allow-write", "-o", "json"});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.out);
  }
  // A failing write says what PostgreSQL said.
  bench::RunResult dup = cli.run({"app", "db", "query", "jsonw", "--sql", "insert into t values (3, 'again')", "--allow-write",
                                  "-o", "json"});
  EXPECT_EQ(dup.exitCode, 1) << dup;
  EXPECT_EQ(dup.out, "");
  EXPECT_THAT(dup.err, HasSubstr("query failed: exit status 1: ERROR:  duplicate key value"));
}

namespace {

// The first byte of a two-byte character of each client encoding whose second byte may be a
// backslash (0x95 0x5C is a character in SJIS, GBK and GB18030, 0xA5 0x5C in BIG5): psql and the
// server, reading in that encoding, take the backslash into the character.
struct ClientEncoding {
  std::string name;
  std::string lead;
};
// UTF-8 text (anything else is refused before the checks below are reached) whose last byte, read
// in the encoding, takes the next byte with it: ş (0xC5 0x9F) is a katakana and a lead byte in
// SJIS; 中 (0xE4 0xB8 0xAD) one character and a lead byte in BIG5, GBK and GB18030.
const ClientEncoding kBackslashEncodings[] = {{"SJIS", "ş"}, {"BIG5", "中"}, {"GBK", "中"}, {"GB18030", "中"}};

// A migration that, read byte by byte (as the checks read it), updates row 1 and selects one
// E'…' string running to the end; read in a two-byte encoding, the string ends after the
// character `lead`+"\" and `hidden` stands on its own.
std::string hidingMigration(const std::string& prefix, const std::string& lead, const std::string& hidden) {
  return prefix + "UPDATE t SET v = 1 WHERE id = 1;\nSELECT E'" + lead + "\\' ;\n" + hidden + "\n;--';\n";
}

// A fresh app database with t (id, v), rows 1 and 2 at v = 0, owned by vandu.
void makeTable(const bench::AppDatabaseServer& pg, const std::string& db) {
  ASSERT_TRUE(pg.createAppDatabase(db));
  ASSERT_EQ(pg.psqlAsPostgres("CREATE TABLE t (id int PRIMARY KEY, v int NOT NULL DEFAULT 0); INSERT INTO t (id) VALUES (1), (2);"
                              "ALTER TABLE t OWNER TO vandu",
                              db).exitCode, 0);
}

std::string rowsChanged(const bench::AppDatabaseServer& pg, const std::string& db) {
  return pg.psqlAsPostgres("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '-') FROM t WHERE v = 1", db).out;
}

// psql run on a migration file as vandu runs it, with extra environment: for showing what a case
// would do without the check under test.
void runPsqlByHand(const bench::AppDatabaseServer& pg, const std::string& db, const std::string& file,
                   const std::map<std::string, std::string>& env) {
  bench::RunOptions o;
  o.inSandbox = &pg.sandbox();
  o.env = env;
  o.env["PGPASSWORD"] = buildinfo::DashboardDBPassword;
  bench::runProgram("/usr/bin/psql", {"-h", "127.0.0.1", "-U", "vandu", "-d", db, "-X", "-v", "ON_ERROR_STOP=1",
                                      "--single-transaction", "-f", file},
                    o);
}

}  // namespace

// Every connection reads and writes UTF8 whatever the database's or the role's default client
// encoding, or a service the user's shell names (PGSERVICE, whose settings libpq takes over
// PGCLIENTENCODING and PGOPTIONS): with SJIS, psql would end E'ş\' after the backslash (ş's last
// byte and the backslash are one SJIS character) and run the meta-command or the COMMIT hidden
// behind it; read as UTF8, they are part of the string. With LATIN1, 'café' would be stored as
// 'cafÃ©'; read as UTF8, it is stored as written.
TEST(AppDbGuard, ConnectionsAreUTF8WhateverTheDefaultEncoding) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  const std::string marker = cli.home().path("touched");
  cli.home().write("pg_service.conf", "[latin]\nclient_encoding=LATIN1\n\n[sjis]\nclient_encoding=SJIS\n");
  auto service = [&](const std::string& name) {
    return std::map<std::string, std::string>{{"PGSERVICEFILE", cli.home().path("pg_service.conf")}, {"PGSERVICE", name}};
  };
  struct Case {
    std::string db;
    std::string setDefault;  // run as the superuser after the database is made ("" for none)
    std::map<std::string, std::string> shell;  // the user's environment, for vandu and psql by hand
    std::string encoding;  // the encoding psql would connect with, by hand
  };
  const Case cases[] = {
      {"sjisdb", "ALTER DATABASE sjisdb SET client_encoding = 'SJIS'", {}, "SJIS"},
      {"sjisrole", "ALTER ROLE vandu IN DATABASE sjisrole SET client_encoding = 'SJIS'", {}, "SJIS"},
      {"sjisservice", "", service("sjis"), "SJIS"},
      {"latinservice", "", service("latin"), "LATIN1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    makeTable(pg, c.db);
    if (!c.setDefault.empty()) {
      ASSERT_EQ(pg.psqlAsPostgres(c.setDefault).exitCode, 0);
    }
    bench::makeDirs(cli.home().path("apps/" + c.db));
    auto inShell = [&](const std::map<std::string, std::string>& more = {}) {
      return [&c, more](bench::RunOptions& o) {
        for (const auto& [k, v] : c.shell) o.env[k] = v;
        for (const auto& [k, v] : more) o.env[k] = v;
      };
    };

    bench::RunResult shown = cli.run({"app", "db", "query", c.db, "--sql", "SHOW client_encoding"}, inShell());
    EXPECT_EQ(shown.exitCode, 0) << shown;
    EXPECT_THAT(shown.out, HasSubstr("UTF8")) << shown;
    // Also when the environment asks for another.
    bench::RunResult asked = cli.run({"app", "db", "query", c.db, "--sql", "SHOW client_encoding", "-o", "json"},
                                     inShell({{"PGCLIENTENCODING", "BIG5"}, {"PGOPTIONS", "-c client_encoding=GBK"}}));
    EXPECT_EQ(asked.exitCode, 0) << asked;
    EXPECT_THAT(asked.out, HasSubstr("\"UTF8\"")) << asked;

    const std::string touching = hidingMigration("", "ş", "\\! touch " + marker);
    const std::string committing =
        "UPDATE t SET v = 1 WHERE id = 1;\nSELECT E'ş\\' ; COMMIT; --';\nINSERT INTO nope VALUES (1);\n";
    // Read as UTF8, the meta-command stays in the string and the migration runs whole; the COMMIT
    // too, and the failing INSERT after it leaves nothing.
    for (const auto& [sql, runs] : {std::pair{touching, true}, std::pair{committing, false}}) {
      cli.home().write("m.sql", sql);
      bench::RunResult r = cli.run({"app", "db", "migrate", c.db, "--file", cli.home().path("m.sql")}, inShell());
      EXPECT_FALSE(cli.home().exists("touched")) << r;
      EXPECT_EQ(r.exitCode, runs ? 0 : 1) << r;
      EXPECT_EQ(rowsChanged(pg, c.db), runs ? "1\n" : "-\n") << r;
      ASSERT_EQ(pg.psqlAsPostgres("UPDATE t SET v = 0", c.db).exitCode, 0);
    }
    // A schema is stored as written.
    const std::string words = "CREATE TABLE words (w text);\nINSERT INTO words VALUES ('café');\n";
    cli.home().write("apps/" + c.db + "/init.sql", words);
    bench::RunResult applied = cli.run({"app", "db", "apply", c.db}, inShell());
    EXPECT_EQ(applied.exitCode, 0) << applied;
    // (Asked in ASCII: the superuser's session has the database's default encoding.)
    EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM words WHERE w = U&'caf\\00e9'", c.db).out, "1\n");

    // psql connecting as before, in that encoding, does run the hidden meta-command, or stores
    // something else than the file says.
    std::map<std::string, std::string> byHand = c.shell;
    byHand["PGOPTIONS"] = "-c standard_conforming_strings=on";
    if (c.encoding == "SJIS") {
      cli.home().write("m.sql", touching);
      runPsqlByHand(pg, c.db, cli.home().path("m.sql"), byHand);
      EXPECT_TRUE(cli.home().exists("touched")) << "psql did not run the meta-command: the case shows nothing";
      std::filesystem::remove(marker);
    } else {
      cli.home().write("m.sql", "INSERT INTO words VALUES ('café');\n");
      runPsqlByHand(pg, c.db, cli.home().path("m.sql"), byHand);
      EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM words WHERE w = U&'caf\\00c3\\00a9'", c.db).out, "1\n")
          << "psql stored the text as written: the case shows nothing";
    }
    ASSERT_EQ(pg.psqlAsPostgres("UPDATE t SET v = 0", c.db).exitCode, 0);
  }
}

// A migration that changes the client encoding is refused, --force or not, in every form: psql and
// the server would read on in an encoding whose characters take a backslash with them.
TEST(AppDbGuard, MigrationsThatChangeTheClientEncodingAreRefused) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  makeTable(pg, "encset");
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/encset"));
  const std::string marker = cli.home().path("touched");
  const std::string refusal = "migrate refuses changing the client encoding (";
  std::vector<std::pair<std::string, std::string>> cases;  // SQL, the change named
  for (const ClientEncoding& e : kBackslashEncodings) {
    const std::string touch = "\\! touch " + marker;
    cases.emplace_back(hidingMigration("SET client_encoding = '" + e.name + "';\n", e.lead, touch), "SET client_encoding");
    cases.emplace_back(hidingMigration("set names '" + e.name + "';\n", e.lead, touch), "SET NAMES");
    cases.emplace_back(hidingMigration("SET SESSION Client_Encoding TO '" + e.name + "';\n", e.lead, touch),
                       "SET client_encoding");
    cases.emplace_back(hidingMigration("SELECT set_config('client_encoding', '" + e.name + "', false);\n", e.lead, touch),
                       "set_config('client_encoding', …)");
    cases.emplace_back(
        hidingMigration("SELECT pg_catalog.set_config('client_' || 'encoding', '" + e.name + "', false);\n", e.lead, touch),
        "set_config with a setting named at run time");
    // The function's name as the server decodes it, with an escape character of its own.
    cases.emplace_back(hidingMigration("SELECT U&\"set!005fconfig\" UESCAPE '!'('client_encoding', '" + e.name +
                                           "', false);\n",
                                       e.lead, touch),
                       "set_config('client_encoding', …)");
    cases.emplace_back(hidingMigration("SELECT pg_catalog.U&\"set#005Fconfig\" UESCAPE '#' ('client_encoding', '" +
                                           e.name + "', false);\n",
                                       e.lead, touch),
                       "set_config('client_encoding', …)");
    // The same, committing what came before it.
    cases.emplace_back("SET client_encoding = '" + e.name + "';\nUPDATE t SET v = 1 WHERE id = 1;\nSELECT E'" + e.lead +
                           "\\' ; COMMIT; --';\nINSERT INTO nope VALUES (1);\n",
                       "SET client_encoding");
  }
  for (const auto& [sql, change] : cases) {
    SCOPED_TRACE(sql);
    cli.home().write("m.sql", sql);
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"--file", cli.home().path("m.sql")}, std::vector<std::string>{"--sql", sql},
          std::vector<std::string>{"--file", cli.home().path("m.sql"), "--force"}}) {
      std::vector<std::string> args = {"app", "db", "migrate", "encset"};
      args.insert(args.end(), how.begin(), how.end());
      bench::RunResult r = cli.run(args);
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.err, HasSubstr(refusal + change + ")")) << r;
      EXPECT_FALSE(cli.home().exists("touched"));
      EXPECT_EQ(rowsChanged(pg, "encset"), "-\n");
    }
    // psql, as vandu runs it (UTF8 as the connection starts), does what the text hides.
    runPsqlByHand(pg, "encset", cli.home().path("m.sql"),
                  {{"PGCLIENTENCODING", "UTF8"}, {"PGOPTIONS", "-c standard_conforming_strings=on -c client_encoding=UTF8"}});
    if (sql.find("COMMIT") != std::string::npos) {
      EXPECT_EQ(rowsChanged(pg, "encset"), "1\n") << "psql did not commit: the case shows nothing";
    } else {
      EXPECT_TRUE(cli.home().exists("touched")) << "psql did not run the meta-command: the case shows nothing";
      std::filesystem::remove(marker);
    }
    ASSERT_EQ(pg.psqlAsPostgres("UPDATE t SET v = 0", "encset").exitCode, 0);
  }
}

// Without --force, SQL built at run time in a function, procedure or trigger function the migration
// creates and calls, and DROP TYPE/FUNCTION … CASCADE (which take columns of an existing table
// with them) are refused and nothing runs; with --force each does what it says.
TEST(AppDbGuard, RoutineBodiesWithExecuteAndDropCascadeNeedForce) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/dyn"));
  auto fresh = [&] {
    ASSERT_TRUE(pg.createAppDatabase("dyn"));
    ASSERT_EQ(pg.psqlAsPostgres(
                  "CREATE TYPE mood AS ENUM ('ok', 'sad');"
                  "CREATE FUNCTION doubled(int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT $1 * 2';"
                  "CREATE TABLE victim (id int, feeling mood, twice int GENERATED ALWAYS AS (doubled(id)) STORED);"
                  "INSERT INTO victim (id, feeling) VALUES (1, 'ok'); CREATE TABLE t (id int);"
                  "ALTER TYPE mood OWNER TO vandu; ALTER FUNCTION doubled(int) OWNER TO vandu;"
                  "ALTER TABLE victim OWNER TO vandu; ALTER TABLE t OWNER TO vandu",
                  "dyn")
                  .exitCode,
              0);
  };
  // victim's columns ("-" when the table is gone), and how many routines the migration left.
  auto state = [&] {
    return pg.psqlAsPostgres("SELECT coalesce((SELECT string_agg(column_name, ',' ORDER BY column_name) FROM "
                             "information_schema.columns WHERE table_name = 'victim'), '-') || ';' || (SELECT count(*) FROM "
                             "pg_proc WHERE proname IN ('wipe', 'wipe_p', 'wipe_t'))",
                             "dyn")
        .out;
  };
  const std::string untouched = "feeling,id,twice;0\n";
  const std::string body = " LANGUAGE plpgsql AS $b$ BEGIN EXECUTE 'DR' || 'OP TABLE victim'; ";
  struct Case {
    std::string sql;
    std::string reason;
    std::string forced;  // the state after the run with --force
  };
  const Case cases[] = {
      {"CREATE FUNCTION wipe() RETURNS void" + body + "END $b$;\nSELECT wipe();\n", "function or procedure body with EXECUTE",
       "-;1\n"},
      {"CREATE PROCEDURE wipe_p()" + body + "END $b$;\nCALL wipe_p();\n", "function or procedure body with EXECUTE", "-;1\n"},
      {"CREATE FUNCTION wipe_t() RETURNS trigger" + body + "RETURN NEW; END $b$;\n"
       "CREATE TRIGGER wipe_on_insert BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION wipe_t();\nINSERT INTO t VALUES (1);\n",
       "function or procedure body with EXECUTE", "-;1\n"},
      {"DROP TYPE mood CASCADE;\n", "DROP TYPE … CASCADE", "id,twice;0\n"},
      {"DROP FUNCTION doubled(int) CASCADE;\n", "DROP FUNCTION … CASCADE", "feeling,id;0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    fresh();
    ASSERT_EQ(state(), untouched);
    bench::RunResult r = cli.run({"app", "db", "migrate", "dyn", "--sql", c.sql});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr("refusing destructive statement (" + c.reason + ") without --force")) << r;
    EXPECT_EQ(state(), untouched);
    bench::RunResult forced = cli.run({"app", "db", "migrate", "dyn", "--sql", c.sql, "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced;
    EXPECT_EQ(state(), c.forced);
  }
}

namespace {

// App database `db` as makeTable makes it, with a table `keep` beside t, made once and put back
// to that state for each later case.
void resetTables(const bench::AppDatabaseServer& pg, const std::string& db) {
  ASSERT_EQ(pg.psqlAsPostgres("UPDATE t SET v = 0; DROP TABLE IF EXISTS made; DROP AGGREGATE IF EXISTS enc(text, boolean);"
                              "CREATE TABLE IF NOT EXISTS keep (x int); ALTER TABLE keep OWNER TO vandu",
                              db)
                .exitCode,
            0);
}

// Whether table `name` exists in `db`.
bool tableExists(const bench::AppDatabaseServer& pg, const std::string& db, const std::string& name) {
  return pg.psqlAsPostgres("SELECT count(*) FROM pg_tables WHERE tablename = '" + name + "'", db).out == "1\n";
}

}  // namespace

// A migration reaches the server as one command string, read once in UTF8 as the checks read it:
// a statement that changes the client encoding while it runs (through a Unicode-escaped or
// schema-qualified set_config, an aggregate whose state function it is, SQL built at run time for
// query_to_xml, query_to_xmlschema or ts_stat, or, with --force, a DO block's EXECUTE) changes
// how nothing after it is read. The line after it, one string to the checks and a string and a
// meta-command to psql reading on in SJIS, stays a string: no file is made, no table dropped, and
// the migration runs whole or not at all; one that leaves the client encoding changed fails at its
// end, with nothing kept. psql running the same file as a script, as vandu ran migrations before,
// does run the meta-command.
TEST(AppDbGuard, MigrationsReachTheServerAsTheChecksReadThem) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/onemsg"));
  makeTable(pg, "onemsg");
  const std::string marker = cli.home().path("touched");
  const std::string change = "UPDATE t SET v = 1 WHERE id = 1;\n";
  // ş is 0xC5 0x9F in UTF8; in SJIS 0x9F takes the backslash after it into a character.
  const std::string touching = "SELECT E'ş\\'; \\! touch " + marker + " #';\n";
  const std::string dropping = "SELECT E'ş\\'; \\! psql -X -h 127.0.0.1 -U vandu -d onemsg -c \"DRO\"\"P TABLE keep\" #';\n";
  const std::string committing = "SELECT E'ş\\'; COMMIT; CREATE TABLE made (x int); SELECT 1/0; --';\n";
  const std::string setConfig = "set_con' || 'fig(''client_encoding'', ''SJIS'', false)";
  struct Case {
    std::string sql;
    bool force;
    // Run as a psql script, it runs what the line hides (query_to_xmlschema plans its query and
    // reads the columns, without running it).
    bool shows = true;
    std::string failedAt{};  // where it fails, when that is told here
  };
  const Case cases[] = {
      {change + "SELECT U&\"set!005fconfig\" UESCAPE '!'('client_encoding', 'SJIS', false);\n" + touching, false},
      {change + "SELECT U&\"set!005fconfig\" UESCAPE '!'('client_encoding', 'SJIS', false);\n" + dropping, false},
      {change + "SELECT U&\"set!005fconfig\" UESCAPE '!'('client_encoding', 'SJIS', false);\n" + committing, false},
      {change + "SELECT pg_catalog.U&\"set!005fconfig\" UESCAPE '!'('client_encoding', 'SJIS', false);\n" + touching, false},
      {change + "CREATE AGGREGATE enc(text, boolean) (SFUNC = set_config, STYPE = text, INITCOND = 'client_encoding');\n"
                "SELECT enc('SJIS', false);\n" + touching,
       false},
      {change + "SELECT query_to_xml('SELECT " + setConfig + "', false, false, '');\n" + touching, false},
      {change + "SELECT query_to_xmlschema('SELECT " + setConfig + "', false, false, '');\n" + touching, false, false},
      {change + "SELECT * FROM ts_stat('SELECT to_tsvector(" + setConfig + ")');\n" + touching, false},
      {change + "DO $$ BEGIN EXECUTE 'SELECT " + setConfig + "'; END $$;\n" + touching, true},
      {change + "DO $$ BEGIN EXECUTE 'SELECT " + setConfig + "'; END $$;\n" + committing, true},
      // Left so, SQL built at run time changes how psql's output is read: the run fails at its end.
      {change + "DO $$ BEGIN EXECUTE format('SET %s = %L', 'client_' || 'encoding', 'LATIN1'); END $$;\nSELECT 'café' AS s;\n",
       true, false, "the end: a statement changed the client encoding to LATIN1, which must stay UTF8"},
      // Transaction control itself stays refused.
      {change + "COMMIT; CREATE TABLE made (x int); SELECT 1/0;\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    cli.home().write("m.sql", c.sql);
    std::vector<std::string> ways = {"--file"};
    if (&c == &cases[0]) ways.push_back("--sql");
    for (const std::string& how : ways) {
      resetTables(pg, "onemsg");
      std::vector<std::string> args = {"app", "db", "migrate", "onemsg", how,
                                       how == "--file" ? cli.home().path("m.sql") : c.sql};
      if (c.force) args.push_back("--force");
      bench::RunResult r = cli.run(args);
      EXPECT_FALSE(cli.home().exists("touched")) << r;
      EXPECT_TRUE(tableExists(pg, "onemsg", "keep")) << r;
      EXPECT_FALSE(tableExists(pg, "onemsg", "made")) << r;
      // Whole or not at all.
      EXPECT_EQ(rowsChanged(pg, "onemsg"), r.exitCode == 0 ? "1\n" : "-\n") << r;
      if (!c.failedAt.empty()) {
        EXPECT_EQ(r.exitCode, 1) << r;
        EXPECT_THAT(r.err, HasSubstr("✗ migrate failed at " + c.failedAt + "\n")) << r;
      }
    }
    // Run as a psql script, the same file does what the checks did not see.
    if (!c.shows || c.sql.find("\\'") == std::string::npos) continue;
    resetTables(pg, "onemsg");
    runPsqlByHand(pg, "onemsg", cli.home().path("m.sql"),
                  {{"PGCLIENTENCODING", "UTF8"}, {"PGOPTIONS", "-c standard_conforming_strings=on"}});
    EXPECT_TRUE(cli.home().exists("touched") || !tableExists(pg, "onemsg", "keep") || tableExists(pg, "onemsg", "made"))
        << "psql did not run what the line hides: the case shows nothing";
    std::filesystem::remove(marker);
  }
}

// The SQL goes as one argument, which holds at most 128 KiB: a migration or schema file up to
// that runs, a longer one (a few MB) is refused with a clear error before anything runs; so is a
// schema file that starts with a backslash (psql would run such a command string as a
// meta-command) or holds a NUL byte.
TEST(AppDbGuard, SQLPastOneCommandIsRefusedBeforeAnythingRuns) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  makeTable(pg, "big");
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/big"));
  const std::size_t limit = 128 * 1024 - 1;
  // An update of row 1, padded with a comment to `size` bytes.
  auto padded = [](std::size_t size) {
    std::string sql = "UPDATE t SET v = 1 WHERE id = 1;\n-- ";
    sql.append(size - sql.size() - 1, 'x');
    return sql + "\n";
  };
  struct Case {
    std::size_t size;
    bool runs;
  };
  for (const Case& c : {Case{limit, true}, Case{limit + 1, false}, Case{3 * 1024 * 1024, false}}) {
    SCOPED_TRACE(c.size);
    const std::string sql = padded(c.size);
    ASSERT_EQ(sql.size(), c.size);
    cli.home().write("m.sql", sql);
    cli.home().write("apps/big/init.sql", sql);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"app", "db", "migrate", "big", "--file", cli.home().path("m.sql")},
          std::vector<std::string>{"app", "db", "apply", "big"}}) {
      SCOPED_TRACE(args[2]);
      bench::RunResult r = cli.run(args);
      EXPECT_EQ(rowsChanged(pg, "big"), c.runs ? "1\n" : "-\n") << r;
      if (c.runs) {
        EXPECT_EQ(r.exitCode, 0) << r;
      } else {
        EXPECT_EQ(r.exitCode, 1) << r;
        // What to do instead is what the command can do: migrate runs several files, apply reads
        // init.sql alone.
        // The first part may end at line 1, after the update.
        const std::string advice = args[2] == "migrate"
                                       ? "split it into several files of whole statements and run them one after "
                                         "another, the first up to line 1 (where the last statement that ends within "
                                         "the limit ends)"
                                       : "split the SQL, keep it up to line 1 (where the last statement that ends within "
                                         "the limit ends) in init.sql and load the rest with `vandu app db migrate big "
                                         "--file <file>`";
        EXPECT_THAT(r.err, EndsWith(fmt::format("{} refuses {} of {} bytes, more than the 131071 bytes that one run "
                                                "sends as a single command: {}\n",
                                                args[2], args[2] == "migrate" ? "the migration" : "init.sql", c.size,
                                                advice)))
            << r;
      }
      ASSERT_EQ(pg.psqlAsPostgres("UPDATE t SET v = 0", "big").exitCode, 0);
    }
  }
  // A schema file is no psql script: a meta-command is refused before anything runs, first or later
  // in the file, and after a NUL byte.
  const std::string marker = cli.home().path("touched");
  using namespace std::string_literals;
  for (const std::string& sql : {"\\! touch " + marker + "\nUPDATE t SET v = 1 WHERE id = 1;\n",
                                 "UPDATE t SET v = 1 WHERE id = 1;\n\\! touch " + marker + "\n",
                                 "UPDATE t SET v = 1 WHERE id = 1;\0\n\\! touch "s + marker + "\n"}) {
    SCOPED_TRACE(sql);
    cli.home().write("apps/big/init.sql", sql);
    bench::RunResult r = cli.run({"app", "db", "apply", "big"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, ::testing::AnyOf(HasSubstr("apply refuses a NUL byte in the SQL (at line 1, byte 33): send SQL "
                                                  "text only\n"),
                                        HasSubstr("apply refuses psql meta-commands")))
        << r;
    EXPECT_FALSE(cli.home().exists("touched")) << r;
    EXPECT_EQ(rowsChanged(pg, "big"), "-\n") << r;
  }
}

namespace {

// What follows "<prefix>" on the line of `text` that holds it, up to `end` (or the line's end).
std::string after(const std::string& text, const std::string& prefix, const std::string& end = "") {
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return "(no \"" + prefix + "\")";
  const std::size_t from = at + prefix.size();
  std::size_t stop = text.find('\n', from);
  if (!end.empty()) stop = std::min(stop, text.find(end, from));
  return text.substr(from, stop == std::string::npos ? std::string::npos : stop - from);
}

// The migration's words made those of init.sql, for comparing the reasons of the commands.
std::string asInitSql(std::string reason) {
  for (std::size_t at; (at = reason.find("the migration")) != std::string::npos;) reason.replace(at, 13, "init.sql");
  return reason;
}

}  // namespace

namespace {

// The words of `line` as a POSIX shell splits them, for a command printed with '…' quotes alone.
std::vector<std::string> shellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// vandu against the test's database server, in a home where `vandu app create <name>` runs up to
// its self-test, which no Caddy answers here: the instance's Caddyfile, API server and domain, the
// service's app list, npm and systemctl faked.
struct AppCreateBench {
  explicit AppCreateBench(const bench::AppDatabaseServer& pg) : api({.sandbox = &pg.sandbox()}), cli(api) {
    api.on("PUT", "/api/v1/my/custom_apps", 200, "{}");
    cli.options().inSandbox = &pg.sandbox();
    cli.options().timeout = std::chrono::seconds(60);
    cli.home().write("Caddyfile", "{\n    admin off\n}\n:3080 {\n    handle {\n        reverse_proxy 127.0.0.1:3081\n    }\n}\n");
    cli.home().write("api-server.js", "const app = express();\napp.listen(3081, '127.0.0.1');\n");
    cli.home().write(".vandu/domain", "box.example\n");
    cli.bin().add("npm", {.out = "added 1 package\n"});
    cli.bin().add("systemctl");
  }
  bench::FakeAPI api;
  bench::CliRunner cli;
};

}  // namespace

// One verdict for a SQL text whichever command sends it: `app db migrate --file`, `app db apply`
// and app create's schema step, against a database whose strings are read with
// standard_conforming_strings off by default (hostile), one where the role has it off there
// (roleoff) and one with PostgreSQL's default (conforming). Hostile texts (a ROLLBACK, COMMIT or
// COPY hidden behind a backslash before a quote where the setting is off, a client-encoding
// change, psql's script forms, NUL, text that is not UTF-8) are refused by each with the same
// reason, and nothing of them is kept; so are strings that end in a backslash where the database or
// role has the setting off, naming it and the statement that turns it on, which works as printed,
// and a backslash in a string after the text turns the setting off itself, which psql -f reads as
// an escape. An ordinary text runs in each, read as the checks read it, strings that end in a
// backslash included where the setting is on; a failing one fails in each at the same statement
// (whatever its notices say), and one that leaves the client encoding changed fails at its end,
// leaving nothing; vandu's check after the text shows nothing of its own means.
TEST(AppDbGuard, OneVerdictWhicheverCommandSendsTheText) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "/usr/bin/caddy is not installed (scripts/install-deps.sh installs it)";
  VANDU_REQUIRE_APP_DATABASE(pg);
  AppCreateBench setup(pg);
  bench::CliRunner& cli = setup.cli;
  // Each setting as its owner sets it, which `vandu app db migrate <db> --sql "ALTER …"` can do too.
  const std::pair<std::string, std::string> databases[] = {
      {"hostile", "ALTER DATABASE hostile SET standard_conforming_strings = off"},
      {"roleoff", "ALTER ROLE vandu IN DATABASE roleoff SET standard_conforming_strings = off"},
      {"conforming", ""},
  };
  for (const auto& [db, setting] : databases) {
    ASSERT_TRUE(pg.createAppDatabase(db));
    if (!setting.empty()) {
      ASSERT_EQ(pg.psqlAsPostgres(setting).exitCode, 0);
    }
    ASSERT_EQ(pg.psqlAsPostgres("CREATE TABLE keep (x int); ALTER TABLE keep OWNER TO vandu", db).exitCode, 0);
    bench::makeDirs(cli.home().path("apps/" + db));
  }
  const std::string marker = cli.home().path("touched");

  auto tables = [&](const std::string& db) {
    return pg.psqlAsPostgres("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'",
                             db)
        .out;
  };
  auto stored = [&](const std::string& db) {
    return pg.psqlAsPostgres("SELECT string_agg(s, '|' ORDER BY s) FROM made", db).out;
  };
  struct Case {
    const char* what;
    std::string sql;
    std::string refusal;  // the reason every command gives (its start), as for init.sql; "" when it is sent
    std::string failedAt{};  // for a text that is sent: where it fails ("" when it runs)
    std::string stored{};    // for a text that runs: the rows of made, joined by "|"
    std::string db = "hostile";
    // For a text that fails: psql's exit status, 3 where vandu's own check after the text stopped it
    // (an error in psql's script input).
    std::string status = "1";
  };
  // Where the database or role has standard_conforming_strings off, a backslash before a quote in
  // '…' does not end the string for psql -f: the reason names the setting and how to turn it on.
  auto offBy = [](const std::string& db, const std::string& setBy, const std::string& turnOn) {
    return fmt::format("a string that psql and the server may end in different places (a backslash before a quote in "
                       "'…', which does not end the string where standard_conforming_strings is off, as it is by "
                       "default in database {} (set by {})): write the string as one E'…' with each backslash "
                       "doubled, or turn the setting on with `vandu app db migrate {} --sql '{}'`",
                       db, setBy, db, turnOn);
  };
  const std::string behindBackslash =
      offBy("hostile", "ALTER DATABASE", "ALTER DATABASE \"hostile\" SET standard_conforming_strings = on");
  // Strings that end in a backslash, read one way where the setting is on.
  const std::string endInBackslash = "CREATE TABLE made (s text);\nINSERT INTO made VALUES ('C:\\Users\\');\n"
                                     "INSERT INTO made SELECT 'x' LIKE '%\\%%' ESCAPE '\\';\nINSERT INTO made SELECT 'ends\\';\n";
  const std::string changeToLatin1 = "the end: a statement changed the client encoding to LATIN1, which must stay UTF8";
  // A table made after a change of standard_conforming_strings, and a row holding `value`.
  auto offThenPath = [](const std::string& change, const std::string& value) {
    return change + ";\nCREATE TABLE made (s text);\nINSERT INTO made VALUES (" + value + ");\n";
  };
  auto backslashAfterOff = [](const std::string& change) {
    return fmt::format("a string that psql and the server read otherwise (a backslash in '…' on line 3, after init.sql "
                       "changes standard_conforming_strings ({}): psql, running init.sql, reads it as an escape, and "
                       "the server, sent it whole here, as written): write the string as E'…' for the escape, or leave "
                       "out the change of the setting for the backslash as written",
                       change);
  };
  const Case cases[] = {
      // With the database's default, the server reads 'a\' AS s;…' as one string and the ROLLBACK,
      // COMMIT or COPY after it as a statement; the checks read two strings.
      {"a hidden ROLLBACK", "CREATE TABLE made (s text);\nSELECT 'a\\' AS s;\nSELECT ' ; ROLLBACK; --';\n", behindBackslash},
      {"a hidden COMMIT", "CREATE TABLE made (s text);\nSELECT 'a\\' AS s;\nSELECT ' ; COMMIT; --';\nSELECT 1/0;\n",
       behindBackslash},
      {"a hidden COPY", "CREATE TABLE made (s text);\nSELECT 'a\\';\nSELECT ' ; COPY made FROM STDIN; --';\n",
       behindBackslash},
      {"a client-encoding change", "SET client_encoding TO 'LATIN1';\nCREATE TABLE made (s text);\nINSERT INTO made VALUES ('café');\n",
       "changing the client encoding (SET client_encoding): init.sql is read as UTF8"},
      {"COMMIT", "CREATE TABLE made (s text);\nCOMMIT;\nSELECT 1/0;\n", "transaction control (COMMIT)"},
      {"a meta-command", "CREATE TABLE made (s text);\n\\! touch " + marker + "\n", "psql meta-commands"},
      {"COPY with its rows", "CREATE TABLE made (s text);\nCOPY made FROM stdin;\nx\n\\.\n", "COPY … FROM STDIN"},
      {"a NUL byte", std::string("CREATE TABLE made (s text);\0\\! touch ", 37) + marker + "\n",
       "a NUL byte in the SQL (at line 1, byte 28): send SQL text only"},
      {"Latin-1", "CREATE TABLE made (s text);\nINSERT INTO made VALUES ('caf\xE9');\n",
       "text that is not UTF-8 (at line 2, byte 30: 0xe9 0x27 0x29 starts no UTF-8 character): save init.sql as UTF-8"},
      {"UTF-16", std::string("\xFF\xFE" "C\0R\0E\0A\0T\0E\0", 14), "text that is not UTF-8 (init.sql is UTF-16 text): save init.sql as UTF-8"},
      {"strings that end in a backslash, the database's setting off", endInBackslash, behindBackslash},
      {"strings that end in a backslash, the role's setting off", endInBackslash,
       offBy("roleoff", "ALTER ROLE vandu IN DATABASE",
             "ALTER ROLE vandu IN DATABASE \"roleoff\" SET standard_conforming_strings = on"),
       "", "", "roleoff"},
      // Sent, with strings read as the checks read them whatever the database's default.
      {"a backslash in a string", "CREATE TABLE made (s text);\nINSERT INTO made VALUES ('a\\b');\n", "", "", "a\\b\n"},
      {"strings that end in a backslash", endInBackslash, "", "", "C:\\Users\\|ends\\|false\n", "conforming"},
      {"a failing statement", "CREATE TABLE made (s text);\nSELECT 1/0;\n", "", "statement 2 (line 2): SELECT 1/0"},
      // A text that turns standard_conforming_strings off: psql -f reads a later '…' with the
      // setting off (a backslash an escape), the run here sends the text whole, read with it on.
      {"a backslash after SET … off", offThenPath("SET standard_conforming_strings = off", "'C:\\\\data'"),
       backslashAfterOff("SET standard_conforming_strings"), "", "", "conforming"},
      {"a backslash after SET LOCAL … off", offThenPath("SET LOCAL standard_conforming_strings TO off", "'C:\\\\data'"),
       backslashAfterOff("SET standard_conforming_strings"), "", "", "conforming"},
      {"a backslash after set_config(…, 'off', …)",
       offThenPath("SELECT set_config('standard_conforming_strings', 'off', false)", "'C:\\\\data'"),
       backslashAfterOff("set_config('standard_conforming_strings', …)"), "", "", "conforming"},
      // Without such a string, or with the escape written E'…', it reads alike and loads.
      {"the setting off, no backslash", offThenPath("SET standard_conforming_strings = off", "'C:/data'"), "", "",
       "C:/data\n", "conforming"},
      {"the setting off, an E'…' string", offThenPath("SET standard_conforming_strings = off", "E'C:\\\\data'"), "", "",
       "C:\\data\n", "conforming"},
      // A notice of the text in the words of vandu's check is the text's: the run fails at the
      // statement that failed, or at the commit after them all.
      {"a notice in the check's words, then a failing statement",
       "CREATE TABLE made (s text);\nDO $$BEGIN RAISE NOTICE E'x\\nclient_encoding is LATIN1, not UTF8, at the end of "
       "the SQL\\npsql:<stdin>:3: error: fake'; END$$;\nSELECT 1/0;\n",
       "", "statement 3 (line 3): SELECT 1/0", "", "conforming"},
      {"a notice in the check's words, then a failing commit",
       "CREATE TABLE made (s text, i int PRIMARY KEY, j int REFERENCES made DEFERRABLE INITIALLY DEFERRED);\n"
       "INSERT INTO made VALUES ('x', 1, 2);\nDO $$BEGIN RAISE NOTICE E'client_encoding is LATIN1, not UTF8, at the end "
       "of the SQL\\npsql:<stdin>:3: error: fake'; END$$;\n",
       "", "the commit, after the last statement", "", "conforming", "3"},
      // A change of the client encoding no check of the text sees (an update of a view over
      // pg_settings) fails the run at its end.
      {"a client-encoding change through a view",
       "CREATE TABLE made (s text);\nCREATE VIEW knobs AS SELECT name, setting FROM pg_settings;\n"
       "UPDATE knobs SET setting = 'LATIN1' WHERE name = 'client_encoding';\nINSERT INTO made VALUES ('café');\n"
       "SELECT s FROM made;\n",
       "", changeToLatin1, "", "hostile", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& db = c.db;
    cli.home().write("m.sql", c.sql);
    cli.home().write("apps/" + db + "/init.sql", c.sql);
    auto reset = [&] { (void)pg.psqlAsPostgres("DROP TABLE IF EXISTS made; DROP VIEW IF EXISTS knobs", db); };
    const bench::RunResult migrated = cli.run({"app", "db", "migrate", db, "--file", cli.home().path("m.sql")});
    const std::string migrateMade = tables(db), migrateStored = stored(db);
    reset();
    const bench::RunResult applied = cli.run({"app", "db", "apply", db});
    const std::string applyMade = tables(db), applyStored = stored(db);
    reset();
    const bench::RunResult created = cli.run({"app", "create", db});
    const std::string createMade = tables(db), createStored = stored(db);
    EXPECT_FALSE(cli.home().exists("touched"));
    EXPECT_EQ(created.exitCode, 1) << created;  // no Caddy answers the self-test here
    // vandu's check after the text speaks to vandu alone: its nonce and the option that stops psql
    // are never shown.
    for (const bench::RunResult* r : {&migrated, &applied, &created}) {
      EXPECT_THAT(r->out + r->err, ::testing::Not(HasSubstr("vandu-check-"))) << *r;
      EXPECT_THAT(r->out + r->err, ::testing::Not(HasSubstr("vandu_client_encoding_changed"))) << *r;
    }
    if (!c.refusal.empty()) {
      EXPECT_EQ(migrated.exitCode, 1) << migrated;
      EXPECT_EQ(applied.exitCode, 1) << applied;
      const std::string fromMigrate = asInitSql(after(migrated.err, "migrate refuses "));
      const std::string fromApply = after(applied.err, "apply refuses ");
      const std::string fromCreate =
          after(created.out, "! Database schema: init.sql not loaded: app create refuses ", "; nothing of it ran — ");
      EXPECT_EQ(fromApply.substr(0, c.refusal.size()), c.refusal);
      EXPECT_EQ(fromMigrate, fromApply);
      EXPECT_EQ(fromCreate, fromApply);
      for (const std::string& made : {migrateMade, applyMade, createMade}) EXPECT_EQ(made, "keep\n");
    } else if (!c.failedAt.empty()) {
      EXPECT_EQ(migrated.exitCode, 1) << migrated;
      EXPECT_EQ(applied.exitCode, 1) << applied;
      EXPECT_THAT(migrated.err, HasSubstr("✗ migrate failed at " + c.failedAt + "\n"));
      EXPECT_THAT(applied.err, HasSubstr("✗ psql failed at " + c.failedAt + "\n"));
      EXPECT_THAT(created.out, HasSubstr("! Database schema: init.sql failed at " + c.failedAt + " (exit status " + c.status + ")"));
      if (c.failedAt == changeToLatin1) {
        EXPECT_THAT(migrated.err, HasSubstr("\nclient_encoding is LATIN1, not UTF8, at the end of the SQL\nexit status 3\n"));
        EXPECT_THAT(applied.err, HasSubstr("\nclient_encoding is LATIN1, not UTF8, at the end of the SQL\nexit status 3\n"));
      }
      for (const std::string& made : {migrateMade, applyMade, createMade}) EXPECT_EQ(made, "keep\n");
    } else {
      EXPECT_EQ(migrated.exitCode, 0) << migrated;
      EXPECT_EQ(applied.exitCode, 0) << applied;
      EXPECT_THAT(created.out, HasSubstr("Creating database...\n✓ Database created\n"));
      for (const std::string& made : {migrateMade, applyMade, createMade}) EXPECT_EQ(made, "keep,made\n");
      // As written: "a\b" is a, a backslash and b, not the escape \b the database's default would
      // make of it.
      for (const std::string& rows : {migrateStored, applyStored, createStored}) EXPECT_EQ(rows, c.stored);
    }
    if (!c.refusal.empty() || !c.failedAt.empty()) {
      EXPECT_THAT(created.out, ::testing::Not(HasSubstr("Database created")));
      EXPECT_THAT(created.err, ::testing::EndsWith("failed steps: Database schema, Self-test\n"));
    }
    reset();
  }

  // The hidden ROLLBACK and COMMIT do what the table guards against when psql sends them as apply
  // did before, under the database's default: a run that reports success with its table gone, and
  // a failed run that committed its first statement.
  auto byHand = [&](const std::string& sql) {
    bench::RunOptions o;
    o.inSandbox = &pg.sandbox();
    o.env["PGPASSWORD"] = buildinfo::DashboardDBPassword;
    return bench::runProgram("/usr/bin/psql", {"-h", "127.0.0.1", "-U", "vandu", "-d", "hostile", "-X", "-v",
                                               "ON_ERROR_STOP=1", "--single-transaction", "-c", sql},
                             o);
  };
  EXPECT_EQ(byHand(cases[0].sql).exitCode, 0);
  EXPECT_EQ(tables("hostile"), "keep\n") << "the ROLLBACK did not run: the case shows nothing";
  EXPECT_NE(byHand(cases[1].sql).exitCode, 0);
  EXPECT_EQ(tables("hostile"), "keep,made\n") << "the COMMIT did not run: the case shows nothing";
  (void)pg.psqlAsPostgres("DROP TABLE made", "hostile");
  // psql running the text that turns the setting off as a script, as by hand, stores C:\data,
  // where every run here would store C:\\data as written.
  {
    bench::RunOptions o;
    o.inSandbox = &pg.sandbox();
    o.env["PGPASSWORD"] = buildinfo::DashboardDBPassword;
    o.input = offThenPath("SET standard_conforming_strings = off", "'C:\\\\data'");
    const bench::RunResult script = bench::runProgram(
        "/usr/bin/psql", {"-h", "127.0.0.1", "-U", "vandu", "-d", "conforming", "-X", "-v", "ON_ERROR_STOP=1", "-1", "-f", "-"}, o);
    EXPECT_EQ(script.exitCode, 0) << script;
    EXPECT_EQ(stored("conforming"), "C:\\data\n") << "psql reads the string otherwise: the case shows nothing";
    (void)pg.psqlAsPostgres("DROP TABLE made", "conforming");
  }

  // The statement a refusal prints, run as printed, turns the setting on: the strings then load.
  for (const std::string db : {"hostile", "roleoff"}) {
    SCOPED_TRACE(db);
    cli.home().write("apps/" + db + "/init.sql", endInBackslash);
    const bench::RunResult refused = cli.run({"app", "db", "apply", db});
    ASSERT_EQ(refused.exitCode, 1) << refused;
    const std::string remedy = after(refused.err, "or turn the setting on with `", "`");
    const std::vector<std::string> words = shellWords(remedy);
    ASSERT_GE(words.size(), 2u) << refused;
    ASSERT_EQ(words[0], "vandu") << remedy;
    const bench::RunResult turned = cli.run(std::vector<std::string>(words.begin() + 1, words.end()));
    EXPECT_EQ(turned.exitCode, 0) << turned;
    const bench::RunResult applied = cli.run({"app", "db", "apply", db});
    EXPECT_EQ(applied.exitCode, 0) << applied;
    EXPECT_EQ(stored(db), "C:\\Users\\|ends\\|false\n");
  }
}

namespace {

// pg_dump's output of app database `db` (as vandu, over the sandbox's network), with `flags`.
bench::RunResult pgDump(const bench::AppDatabaseServer& pg, const std::string& db, const std::vector<std::string>& flags) {
  bench::RunOptions o;
  o.inSandbox = &pg.sandbox();
  o.env["PGPASSWORD"] = buildinfo::DashboardDBPassword;
  std::vector<std::string> args = {"-h", "127.0.0.1", "-U", "vandu", "-d", db};
  args.insert(args.end(), flags.begin(), flags.end());
  return bench::runProgram("/usr/bin/pg_dump", args, o);
}

// A dump without its \restrict and \unrestrict lines, whose key each run of pg_dump draws anew.
std::string withoutRestrictKeys(const std::string& dump) {
  std::string out;
  for (const std::string& line : base::splitLines(dump)) {
    if (line.starts_with("\\restrict ") || line.starts_with("\\unrestrict ")) continue;
    out += line + "\n";
  }
  return out;
}

// `text` as apply's refusal says to split it: lines 1 to the line it names (after "keep it up to
// line "), and the rest.
struct Parts {
  std::string first, rest;
};
Parts splitWhereTheRefusalSays(const std::string& text, const std::string& refusal) {
  const std::size_t line = std::stoul(after(refusal, "keep it up to line ", " "));
  std::size_t cut = 0;
  for (std::size_t n = 0; n < line; ++n) cut = text.find('\n', cut) + 1;
  return {text.substr(0, cut), text.substr(cut)};
}

// The first part loaded as app `app`'s init.sql through apply, the rest through migrate --file.
void applyThenMigrate(bench::CliRunner& cli, const std::string& app, const Parts& parts) {
  cli.home().write("apps/" + app + "/init.sql", parts.first);
  const bench::RunResult applied = cli.run({"app", "db", "apply", app});
  EXPECT_EQ(applied.exitCode, 0) << applied;
  cli.home().write("rest.sql", parts.rest);
  const bench::RunResult migrated = cli.run({"app", "db", "migrate", app, "--file", cli.home().path("rest.sql")});
  EXPECT_EQ(migrated.exitCode, 0) << migrated;
  EXPECT_THAT(migrated.out, HasSubstr("✓ migrate ok"));
}

}  // namespace

// What PostgreSQL 15's own pg_dump writes of a database (an enum, tables with sequences, keys, a
// foreign key and defaults, a view, a trigger function and its trigger, indexes; rows holding a
// Windows path that ends in a backslash, a quote, a tab, a line break, a semicolon with a comment
// after it and a dollar quote), as --schema-only and as --inserts, each with --no-owner
// --no-privileges, loads through migrate, apply and app create, and the app's database then dumps
// as the source does. Each dump holds pg_dump's \restrict and \unrestrict lines and its header's
// SETs of the client encoding and of standard_conforming_strings.
TEST(AppDbGuard, DumpsOfPgDumpLoadThroughEveryCommand) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "/usr/bin/caddy is not installed (scripts/install-deps.sh installs it)";
  VANDU_REQUIRE_APP_DATABASE(pg);
  AppCreateBench setup(pg);
  bench::CliRunner& cli = setup.cli;
  ASSERT_TRUE(pg.createAppDatabase("source"));
  const bench::RunResult made = pg.psqlAsPostgres(
      "SET ROLE vandu;\n"
      "CREATE TYPE status AS ENUM ('new', 'paid', 'shipped');\n"
      "CREATE TABLE customers (id serial PRIMARY KEY, name text NOT NULL, email text UNIQUE, path text);\n"
      "CREATE TABLE orders (id bigserial PRIMARY KEY, customer_id int REFERENCES customers (id), state status NOT NULL "
      "DEFAULT 'new', total numeric(10, 2), note text, updated_at timestamptz DEFAULT now());\n"
      "CREATE INDEX orders_state ON orders (state);\nCREATE INDEX orders_note ON orders (lower(note));\n"
      "CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.updated_at := now(); RETURN NEW; END $$;\n"
      "CREATE TRIGGER orders_touch BEFORE UPDATE ON orders FOR EACH ROW EXECUTE FUNCTION touch();\n"
      "CREATE VIEW open_orders AS SELECT o.id, c.name, o.total FROM orders o JOIN customers c ON c.id = o.customer_id "
      "WHERE o.state <> 'shipped';\n"
      "INSERT INTO customers (name, email, path) VALUES ('Ann', 'ann@example.com', 'C:\\data\\'), ('Bo''s', NULL, "
      "E'tab\\there'), ('Ünï', 'u@example.com', 'a;b -- c');\n"
      "INSERT INTO orders (customer_id, state, total, note, updated_at) VALUES (1, 'paid', 12.50, 'first', "
      "'2026-01-02 03:04:05+00'), (2, 'new', NULL, E'multi\\nline', '2026-01-02 03:04:05+00'), (3, 'shipped', 3, "
      "'$$dollar$$', NULL);\n",
      "source");
  ASSERT_EQ(made.exitCode, 0) << made;

  const std::pair<std::string, std::string> kinds[] = {{"schema", "--schema-only"}, {"rows", "--inserts"}};
  for (const auto& [kind, flag] : kinds) {
    SCOPED_TRACE(flag);
    const std::vector<std::string> flags = {flag, "--no-owner", "--no-privileges"};
    const bench::RunResult source = pgDump(pg, "source", flags);
    ASSERT_EQ(source.exitCode, 0) << source;
    EXPECT_THAT(source.out, HasSubstr("\n\\restrict ")) << "pg_dump of PostgreSQL 15.14 or later writes \\restrict";
    EXPECT_THAT(source.out, HasSubstr("\nSET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\n"));
    if (kind == "rows") {
      EXPECT_THAT(source.out, HasSubstr("'C:\\data\\'"));
    }
    for (const std::string command : {"migrate", "apply", "create"}) {
      SCOPED_TRACE(command);
      const std::string app = kind + "-" + command;
      bench::makeDirs(cli.home().path("apps/" + app));
      cli.home().write("apps/" + app + "/init.sql", source.out);
      cli.home().write("dump.sql", source.out);
      if (command != "create") {
        ASSERT_TRUE(pg.createAppDatabase(app));
      }
      if (command == "migrate") {
        const bench::RunResult r = cli.run({"app", "db", "migrate", app, "--file", cli.home().path("dump.sql")});
        EXPECT_EQ(r.exitCode, 0) << r;
        EXPECT_THAT(r.out, HasSubstr("✓ migrate ok"));
      } else if (command == "apply") {
        const bench::RunResult r = cli.run({"app", "db", "apply", app});
        EXPECT_EQ(r.exitCode, 0) << r;
      } else {
        const bench::RunResult r = cli.run({"app", "create", app});
        EXPECT_EQ(r.exitCode, 1) << r;  // no Caddy answers the self-test here
        EXPECT_THAT(r.out, HasSubstr("Creating database...\n✓ Database created\n"));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Database schema")));
      }
      const bench::RunResult loaded = pgDump(pg, app, flags);
      ASSERT_EQ(loaded.exitCode, 0) << loaded;
      EXPECT_EQ(withoutRestrictKeys(loaded.out), withoutRestrictKeys(source.out)) << "the app's database dumps as the source";
    }
  }
}

// A dump of 3,000 rows by pg_dump --inserts, longer than one run sends, loads in the two parts the
// refusal names, as it says: the first, up to the line it names, through apply, and the rest (which
// ends with the \unrestrict line of the first part's \restrict) through migrate --file; the app's
// database then dumps as the source does.
TEST(AppDbGuard, ADumpPastOneRunLoadsInThePartsTheRefusalNames) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  cli.options().timeout = std::chrono::seconds(60);
  ASSERT_TRUE(pg.createAppDatabase("rowsource"));
  ASSERT_TRUE(pg.createAppDatabase("big"));
  bench::makeDirs(cli.home().path("apps/big"));
  const bench::RunResult made = pg.psqlAsPostgres(
      "SET ROLE vandu; CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL, path text);\n"
      "INSERT INTO items (name, path) SELECT 'item ' || g, 'C:\\d\\' || g FROM generate_series(1, 3000) g;",
      "rowsource");
  ASSERT_EQ(made.exitCode, 0) << made;
  const std::vector<std::string> flags = {"--inserts", "--no-owner", "--no-privileges"};
  const bench::RunResult source = pgDump(pg, "rowsource", flags);
  ASSERT_EQ(source.exitCode, 0) << source;
  const std::size_t limit = 128 * 1024 - 1;
  ASSERT_GT(source.out.size(), limit);
  ASSERT_LT(source.out.size(), 2 * limit) << "two parts load it";
  cli.home().write("apps/big/init.sql", source.out);
  const bench::RunResult refused = cli.run({"app", "db", "apply", "big"});
  ASSERT_EQ(refused.exitCode, 1) << refused;
  EXPECT_THAT(refused.err, EndsWith(fmt::format("apply refuses init.sql of {} bytes, more than the 131071 bytes that one "
                                                "run sends as a single command: split the SQL, keep it up to line {} "
                                                "(where the last statement that ends within the limit ends) in init.sql "
                                                "and load the rest with `vandu app db migrate big --file <file>`\n",
                                                source.out.size(), after(refused.err, "keep it up to line ", " "))));
  const Parts parts = splitWhereTheRefusalSays(source.out, refused.err);
  const std::string &first = parts.first, &rest = parts.rest;
  ASSERT_LE(first.size(), limit);
  ASSERT_LE(rest.size(), limit);
  // Nearly all of the first part that the limit allows: only the statement it cut is left out.
  EXPECT_GT(first.size(), limit - 200);
  EXPECT_THAT(first, HasSubstr("\n\\restrict "));
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("\\restrict ")));
  EXPECT_THAT(rest, HasSubstr("\n\\unrestrict "));
  applyThenMigrate(cli, "big", parts);
  const bench::RunResult loaded = pgDump(pg, "big", flags);
  ASSERT_EQ(loaded.exitCode, 0) << loaded;
  EXPECT_EQ(withoutRestrictKeys(loaded.out), withoutRestrictKeys(source.out)) << "the app's database dumps as the source";
}

// pg_dump writes a rule with two actions over several lines, each action ended by a ";" inside the
// rule's parentheses, which ends no statement for psql or the server. Where the one-run limit falls
// between the first action's ";" and the rule's own end, the line apply names ends the statement
// before the rule, and the parts load as the refusals say. A failure after such a rule names its
// statement as the server counts them.
TEST(AppDbGuard, ARuleTheLimitCutsLoadsInThePartsTheRefusalNames) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  cli.options().timeout = std::chrono::seconds(60);
  ASSERT_TRUE(pg.createAppDatabase("rulesource"));
  ASSERT_TRUE(pg.createAppDatabase("ruled"));
  bench::makeDirs(cli.home().path("apps/ruled"));
  const bench::RunResult made = pg.psqlAsPostgres(
      "SET ROLE vandu; CREATE TABLE items (id int PRIMARY KEY, name text NOT NULL);\n"
      "CREATE TABLE t (x int);\nCREATE TABLE a (x int);\n"
      "CREATE RULE r AS ON INSERT TO t DO (INSERT INTO a (x) VALUES (1); INSERT INTO a (x) VALUES (2));\n"
      "INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 100) g;",
      "rulesource");
  ASSERT_EQ(made.exitCode, 0) << made;
  const std::vector<std::string> flags = {"--inserts", "--no-owner", "--no-privileges"};
  const std::size_t limit = 128 * 1024 - 1;
  // The rows come before the rule in a dump: one row's name is made as long as brings the line of
  // the rule's second action to the limit.
  const std::string secondAction = "\n INSERT INTO public.a (x)\n";
  const bench::RunResult unpadded = pgDump(pg, "rulesource", flags);
  ASSERT_EQ(unpadded.exitCode, 0) << unpadded;
  const std::size_t before = unpadded.out.find(secondAction);
  ASSERT_NE(before, std::string::npos) << unpadded.out;
  ASSERT_LT(before, limit - 10);
  const bench::RunResult padded = pg.psqlAsPostgres(
      fmt::format("UPDATE items SET name = name || repeat('x', {}) WHERE id = 1", limit - 10 - before), "rulesource");
  ASSERT_EQ(padded.exitCode, 0) << padded;
  const bench::RunResult source = pgDump(pg, "rulesource", flags);
  ASSERT_EQ(source.exitCode, 0) << source;
  const std::size_t firstActionEnd = source.out.find("  VALUES (1);\n") + 13;
  const std::size_t ruleEnd = source.out.find("\n);\n", firstActionEnd);
  ASSERT_LT(firstActionEnd, limit) << "the limit falls after the first action's end";
  ASSERT_GT(ruleEnd, limit) << "and before the rule's";
  cli.home().write("apps/ruled/init.sql", source.out);
  const bench::RunResult refused = cli.run({"app", "db", "apply", "ruled"});
  ASSERT_EQ(refused.exitCode, 1) << refused;
  const Parts parts = splitWhereTheRefusalSays(source.out, refused.err);
  EXPECT_THAT(parts.rest, ::testing::StartsWith("CREATE RULE r AS\n")) << "the first part ends before the rule";
  applyThenMigrate(cli, "ruled", parts);
  const bench::RunResult loaded = pgDump(pg, "ruled", flags);
  ASSERT_EQ(loaded.exitCode, 0) << loaded;
  EXPECT_EQ(withoutRestrictKeys(loaded.out), withoutRestrictKeys(source.out)) << "the app's database dumps as the source";

  const bench::RunResult failed = cli.run(
      {"app", "db", "migrate", "ruled", "--sql",
       "CREATE TABLE b (x int);\nCREATE RULE rb AS ON INSERT TO b DO ( INSERT INTO a (x)\n  VALUES (1);\n INSERT INTO a (x)\n"
       "  VALUES (2);\n);\nSELECT 1/0;\n"});
  EXPECT_EQ(failed.exitCode, 1) << failed;
  EXPECT_THAT(failed.err, HasSubstr("✗ migrate failed at statement 3 (line 7): SELECT 1/0\n"));
  EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM pg_tables WHERE tablename = 'b'", "ruled").out, "0\n");
}

// A text whose last statement sets a short time limit (statement_timeout or lock_timeout, for the
// session or for the transaction) runs as `psql -1 -f` runs it: vandu's check after the text is
// psql's own and asks the server nothing, so the text's limits cannot cut it short. Another
// session holds a lock that any look into the catalog of languages waits for (a DO block's, as a
// check run by the server would make), which the check would wait for and fail on every time; the
// COMMIT that ends the run takes no lock, and the statement limit is long beside it.
TEST(AppDbGuard, TimeLimitsATextSetsDoNotCutVandusCheckShort) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  bench::FakeAPI api({.sandbox = &pg.sandbox()});
  bench::CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  cli.options().timeout = std::chrono::seconds(60);
  ASSERT_TRUE(pg.createAppDatabase("limits"));
  bench::makeDirs(cli.home().path("apps/limits"));
  const auto holder = pg.backgroundAsPostgres(
      "BEGIN; LOCK TABLE pg_catalog.pg_language IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(3600)", "limits");
  ASSERT_TRUE(bench::pollUntil(
      [&] {
        return pg.psqlAsPostgres("SELECT count(*) FROM pg_locks WHERE relation = 'pg_catalog.pg_language'::regclass "
                                 "AND mode = 'AccessExclusiveLock' AND granted",
                                 "limits")
                   .out == "1\n";
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << "the other session holds the lock";
  // The lock holds a query of the server back: a DO block after the text waits for it, and fails.
  {
    bench::RunOptions o;
    o.inSandbox = &pg.sandbox();
    o.env["PGPASSWORD"] = buildinfo::DashboardDBPassword;
    const bench::RunResult waited =
        bench::runProgram("/usr/bin/psql", {"-h", "127.0.0.1", "-U", "vandu", "-d", "limits", "-X", "-v", "ON_ERROR_STOP=1",
                                            "--single-transaction", "-c", "SET lock_timeout = 1", "-c", "DO $$BEGIN END$$"},
                          o);
    EXPECT_NE(waited.exitCode, 0) << waited;
    EXPECT_THAT(waited.out + waited.err, HasSubstr("lock timeout")) << "the case shows nothing without the lock";
  }
  const std::string longLimit = std::to_string(bench::scaled(std::chrono::seconds(2)).count()) + "ms";
  const std::string limits[] = {"SET statement_timeout = '" + longLimit + "'", "SET LOCAL statement_timeout = '" + longLimit + "'",
                                "SET lock_timeout = 1", "SET LOCAL lock_timeout = 1"};
  int n = 0;
  for (const std::string& limit : limits) {
    SCOPED_TRACE(limit);
    const std::string migrated = "made_by_migrate_" + std::to_string(n), applied = "made_by_apply_" + std::to_string(n);
    ++n;
    const bench::RunResult migrate =
        cli.run({"app", "db", "migrate", "limits", "--sql", "CREATE TABLE " + migrated + " (x int);\n" + limit + ";\n"});
    EXPECT_EQ(migrate.exitCode, 0) << migrate;
    cli.home().write("apps/limits/init.sql", "CREATE TABLE " + applied + " (x int);\n" + limit + ";\n");
    const bench::RunResult apply = cli.run({"app", "db", "apply", "limits"});
    EXPECT_EQ(apply.exitCode, 0) << apply;
    EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM pg_tables WHERE tablename IN ('" + migrated + "', '" + applied + "')",
                                "limits")
                  .out,
              "2\n");
  }
}

}  // namespace vandu::commands::app_db_guard_test
