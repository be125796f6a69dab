// `vandu app db`: against a private PostgreSQL server (apply, migrate with its refusals, query as
// text and JSON with the read-only transaction, tables), and with a fake psql for the exact
// argument list, environment and input, the name rule and the folder check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buildinfo.hpp"
#include "support/app_database.hpp"
#include "support/app_fixture.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(AppDb, AgainstPostgres) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("shop"));
  ASSERT_TRUE(pg.createAppDatabase("bare"));
  FakeAPI api({.sandbox = &pg.sandbox()});
  CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::layDownApp(cli.home(), "shop", 3085);
  bench::makeDirs(cli.home().path("apps/bare"));
  std::string initSQL = cli.home().path("apps/shop/init.sql");
  cli.home().write("apps/shop/init.sql", "CREATE TABLE IF NOT EXISTS t (id int PRIMARY KEY, name text);\n");

  // apply: twice, the second time only a notice.
  RunResult first = cli.run({"app", "db", "apply", "shop"});
  ASSERT_EQ(first.exitCode, 0) << first;
  EXPECT_EQ(first.out, "✓ Applied " + initSQL + "\nCREATE TABLE\n");
  RunResult second = cli.run({"app", "db", "apply", " shop "});
  ASSERT_EQ(second.exitCode, 0) << second;
  EXPECT_EQ(second.out, "✓ Applied " + initSQL + "\npsql:" + initSQL +
                            ":1: NOTICE:  relation \"t\" already exists, skipping\nCREATE TABLE\n");

  // migrate: the destructive pattern, also in a comment, refused without --force.
  auto migrate = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"app", "db", "migrate", "shop"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli.run(args);
  };
  RunResult filled = migrate({"--sql", "INSERT INTO t VALUES (1, 'apple'), (2, 'pear'); CREATE TABLE t2 (x int)"});
  ASSERT_EQ(filled.exitCode, 0) << filled;
  EXPECT_EQ(filled.out, "✓ migrate ok\nINSERT 0 2\nCREATE TABLE\n");
  const std::string refusal =
      "refusing destructive statement (DROP TABLE / DROP DATABASE / DROP SCHEMA / TRUNCATE) without --force\n";
  for (const std::string& sql : {std::string("drop    table t2"), std::string("-- TRUNCATE t later\nSELECT 1")}) {
    RunResult refused = migrate({"--sql", sql});
    EXPECT_EQ(refused.exitCode, 1) << refused;
    EXPECT_THAT(refused.err, EndsWith(refusal));
    RunResult forced = migrate({"--sql", sql, "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced;
  }
  EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM pg_tables WHERE tablename = 't2'", "shop").out, "0\n");

  // query as text: exactly what psql -X prints for the same SQL.
  const std::string select = "SELECT id, name FROM t ORDER BY id";
  RunResult text = cli.run({"app", "db", "query", "shop", "--sql", select});
  ASSERT_EQ(text.exitCode, 0) << text;
  bench::RunOptions byHand;
  byHand.inSandbox = &pg.sandbox();
  byHand.env["PGPASSWORD"] = buildinfo::DashboardDBPassword;
  byHand.input = select;
  RunResult psql = bench::runProgram("/usr/bin/psql", {"-h", "127.0.0.1", "-U", "vandu", "-d", "shop", "-X"}, byHand);
  ASSERT_EQ(psql.exitCode, 0) << psql;
  EXPECT_EQ(text.out, psql.out);
  EXPECT_THAT(text.out, HasSubstr(" 2 | pear\n(2 rows)\n"));

  // query as JSON: comments before, ";;" after; an empty result is [].
  RunResult rows = cli.run({"app", "db", "query", "shop", "--sql", "-- which\nselect id, name from t order by id;;",
                            "-o", "json"});
  ASSERT_EQ(rows.exitCode, 0) << rows;
  EXPECT_EQ(rows.out, "[\n  {\n    \"id\": 1,\n    \"name\": \"apple\"\n  },\n  {\n    \"id\": 2,\n    \"name\": "
                      "\"pear\"\n  }\n]\n");
  RunResult none = cli.run({"app", "db", "query", "shop", "--sql", "SELECT * FROM t WHERE id > 9", "-o", "json"});
  ASSERT_EQ(none.exitCode, 0) << none;
  EXPECT_EQ(none.out, "[]\n");

  // A write hidden after a SELECT passes the pattern but fails in the read-only transaction.
  RunResult hidden = cli.run({"app", "db", "query", "shop", "--sql", "select 1; delete from t"});
  EXPECT_EQ(hidden.exitCode, 1) << hidden;
  EXPECT_THAT(hidden.err, HasSubstr("✗ query failed: exit status 3\n"));
  EXPECT_THAT(hidden.err, HasSubstr("cannot execute DELETE in a read-only transaction"));
  EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM t", "shop").out, "2\n");
  RunResult allowed = cli.run({"app", "db", "query", "shop", "--sql", "DELETE FROM t WHERE id = 2", "--allow-write"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed;
  EXPECT_EQ(allowed.out, "DELETE 1\n");

  // tables: with rows (after ANALYZE the estimate is the count), and none.
  ASSERT_EQ(migrate({"--sql", "CREATE TABLE a_first (x int); ANALYZE"}).exitCode, 0);
  RunResult tables = cli.run({"app", "db", "tables", "shop"});
  ASSERT_EQ(tables.exitCode, 0) << tables;
  EXPECT_EQ(tables.out, "TABLE    APPROX ROWS  \na_first  0            \nt        1            \n");
  RunResult tablesJSON = cli.run({"app", "db", "tables", "shop", "-o", "json"});
  EXPECT_EQ(tablesJSON.out, "[\n  {\n    \"approx_row_count\": 0,\n    \"table_name\": \"a_first\"\n  },\n  {\n"
                            "    \"approx_row_count\": 1,\n    \"table_name\": \"t\"\n  }\n]\n");
  RunResult empty = cli.run({"app", "db", "tables", "bare"});
  EXPECT_EQ(empty.exitCode, 0) << empty;
  EXPECT_EQ(empty.out, "(no tables)\n");
  EXPECT_EQ(cli.run({"app", "db", "tables", "bare", "-o", "json"}).out, "[]\n");

  // A failing apply still prints its result, then exits 1.
  cli.home().write("apps/shop/init.sql", "CREATE TABLE broken (;\n");
  RunResult failed = cli.run({"app", "db", "apply", "shop", "-o", "json"});
  EXPECT_EQ(failed.exitCode, 1) << failed;
  auto doc = failed.json();
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["app"], "shop");
  EXPECT_EQ(doc["file"], initSQL);
  EXPECT_THAT(doc["output"].get<std::string>(), HasSubstr("syntax error"));
  EXPECT_THAT(failed.err, EndsWith("exit status 3\n"));
}

// A fake psql that records its environment and input, and prints a marker.
void fakePsql(CliRunner& cli, const bench::TempDir& seen, const std::string& out = "psql says hi\n",
              int exitCode = 0) {
  cli.bin().add("psql", {.out = out, .exitCode = exitCode})
      .prelude("{ printf 'PGPASSWORD=%s\\n' \"${PGPASSWORD-<unset>}\"; printf 'PGOPTIONS=%s\\n' \"${PGOPTIONS-<unset>}\";"
               " printf 'STDIN=%s\\n' \"$(cat)\"; } >> " + seen.path("env"));
}

TEST(AppDb, PsqlArgumentsEnvironmentAndInput) {
  FakeAPI api;
  CliRunner cli(api);
  bench::TempDir seen;
  fakePsql(cli, seen);
  cli.home().write("apps/shop/init.sql", "select 1;\n");
  std::string initSQL = cli.home().path("apps/shop/init.sql");
  const std::string pw = buildinfo::DashboardDBPassword;
  const std::vector<std::string> base = {"-h", "127.0.0.1", "-U", "vandu", "-d", "shop", "-v", "ON_ERROR_STOP=1"};
  auto with = [&](std::vector<std::string> extra) {
    auto v = base;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  struct PsqlCase {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> argv;
    std::string seen;  // PGPASSWORD, PGOPTIONS and STDIN lines
    std::string out;
  };
  const std::string wrapped = "SELECT COALESCE(json_agg(t), '[]'::json) FROM (select 1) t";
  const PsqlCase cases[] = {
      {{"apply", "shop"}, {}, with({"-f", initSQL}),
       "PGPASSWORD=" + pw + "\nPGOPTIONS=<unset>\nSTDIN=\n", "✓ Applied " + initSQL + "\npsql says hi\n"},
      // A set PGPASSWORD wins; an empty one does not count.
      {{"migrate", "shop", "--sql", "alter table t add x int"}, {{"PGPASSWORD", "from-env"}}, with({}),
       "PGPASSWORD=from-env\nPGOPTIONS=<unset>\nSTDIN=alter table t add x int\n", "✓ migrate ok\npsql says hi\n"},
      {{"query", "shop", "--sql", "select 1"}, {{"PGPASSWORD", ""}}, with({"-X"}),
       "PGPASSWORD=" + pw + "\nPGOPTIONS=-c default_transaction_read_only=on\nSTDIN=select 1\n", "psql says hi\n"},
      // The caller's own options stay, the read-only setting comes last.
      {{"query", "shop", "--sql", "select 1", "-o", "json"}, {{"PGOPTIONS", "-c work_mem=8MB"}}, with({"-A", "-t", "-X"}),
       "PGPASSWORD=" + pw + "\nPGOPTIONS=-c work_mem=8MB -c default_transaction_read_only=on\nSTDIN=" + wrapped + "\n",
       ""},
      {{"query", "shop", "--sql", "update t set x = 1", "--allow-write"}, {}, with({"-X"}),
       "PGPASSWORD=" + pw + "\nPGOPTIONS=<unset>\nSTDIN=update t set x = 1\n", "psql says hi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    cli.bin().clearCalls();
    bench::writeFile(seen.path("env"), "");
    std::vector<std::string> args = {"app", "db"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = cli.run(args, [&](bench::RunOptions& o) {
      for (const auto& [k, v] : c.env) o.env[k] = v;
    });
    EXPECT_EQ(cli.bin().calls("psql"), std::vector<std::vector<std::string>>{c.argv});
    EXPECT_EQ(bench::readFile(seen.path("env")), c.seen);
    if (!c.out.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r;
      EXPECT_EQ(r.out, c.out);
    }
  }
  // The fake's text is not JSON: the JSON query says so with the raw text.
  RunResult notJSON = cli.run({"app", "db", "query", "shop", "--sql", "select 1", "-o", "json"});
  EXPECT_EQ(notJSON.exitCode, 1);
  EXPECT_THAT(notJSON.err, EndsWith("parse json: invalid character 'p' looking for beginning of value (raw: psql says hi)\n"));
}

TEST(AppDb, FailuresOfPsqlInEachMode) {
  FakeAPI api;
  CliRunner cli(api);
  bench::TempDir seen;
  fakePsql(cli, seen, "ERROR:  relation \"nope\" does not exist\n", 1);
  bench::makeDirs(cli.home().path("apps/shop"));
  struct FailCase {
    std::vector<std::string> args;
    std::string out, err;
  };
  const FailCase cases[] = {
      {{"migrate", "shop", "--sql", "select * from nope"}, "",
       "✗ migrate failed: exit status 1\nERROR:  relation \"nope\" does not exist\nexit status 1\n"},
      {{"migrate", "shop", "--sql", "select * from nope", "-o", "json"},
       "{\n  \"app\": \"shop\",\n  \"output\": \"ERROR:  relation \\\"nope\\\" does not exist\",\n  \"success\": false\n}\n",
       "exit status 1\n"},
      {{"query", "shop", "--sql", "select * from nope"}, "",
       "✗ query failed: exit status 1\nERROR:  relation \"nope\" does not exist\nexit status 1\n"},
      {{"query", "shop", "--sql", "select * from nope", "-o", "json"}, "",
       "query failed: exit status 1: ERROR:  relation \"nope\" does not exist\n"},
      {{"tables", "shop"}, "", "tables query failed: exit status 1: ERROR:  relation \"nope\" does not exist\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"app", "db"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, EndsWith(c.err));
  }
}

TEST(AppDb, NamesFoldersAndFlagsAreCheckedBeforePsql) {
  FakeAPI api;
  CliRunner cli(api);
  bench::TempDir seen;
  fakePsql(cli, seen);
  bench::makeDirs(cli.home().path("apps/shop"));
  const std::string invalid = " (lowercase letters, digits, hyphens; must start with a letter)\n";
  const std::vector<std::vector<std::string>> commands = {
      {"apply"}, {"migrate", "--sql", "select 1"}, {"query", "--sql", "select 1"}, {"tables"}};
  struct NameCase {
    std::string name, err;
  };
  const NameCase names[] = {
      {"Shop", "invalid app name \"Shop\"" + invalid},
      {"1shop", "invalid app name \"1shop\"" + invalid},
      {"gone", "app \"gone\" not found at " + cli.home().path("apps/gone") + "\n"},
  };
  for (const auto& cmd : commands) {
    for (const auto& n : names) {
      std::vector<std::string> args = {"app", "db", cmd[0], n.name};
      args.insert(args.end(), cmd.begin() + 1, cmd.end());
      RunResult r = cli.run(args);
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.err, EndsWith("\n" + n.err)) << cmd[0] << " " << n.name;
    }
    // Spaces around a valid name are trimmed; apply still wants the init.sql.
    std::vector<std::string> args = {"app", "db", cmd[0], " shop "};
    args.insert(args.end(), cmd.begin() + 1, cmd.end());
    RunResult r = cli.run(args);
    if (cmd[0] == "apply") {
      EXPECT_THAT(r.err, EndsWith("init.sql not found at " + cli.home().path("apps/shop/init.sql") + "\n"));
    } else {
      EXPECT_EQ(r.exitCode, cmd[0] == "tables" ? 1 : 0) << r;  // tables cannot read the fake's text
      EXPECT_EQ(cli.bin().calls("psql").back()[5], "shop");
    }
  }
  size_t ran = cli.bin().calls("psql").size();

  std::string missing = cli.home().path("nope.sql");
  struct FlagCase {
    std::vector<std::string> args;
    std::string err;
  };
  const FlagCase flags[] = {
      {{"migrate", "shop"}, "provide exactly one of --sql or --file"},
      {{"migrate", "shop", "--sql", "select 1", "--file", missing}, "provide exactly one of --sql or --file"},
      {{"migrate", "shop", "--file", missing}, "read " + missing + ": open " + missing + ": no such file or directory"},
      {{"migrate", "shop", "--sql", "DROP SCHEMA public CASCADE"},
       "refusing destructive statement (DROP TABLE / DROP DATABASE / DROP SCHEMA / TRUNCATE) without --force"},
      {{"query", "shop"}, "--sql is required"},
      {{"query", "shop", "--sql", "delete from t"},
       "query refuses non-read statements (use migrate, or --allow-write to override)"},
  };
  for (const auto& f : flags) {
    std::vector<std::string> args = {"app", "db"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, EndsWith("\n" + f.err + "\n")) << ::testing::PrintToString(f.args);
  }
  EXPECT_EQ(cli.bin().calls("psql").size(), ran);
}

}  // namespace
}  // namespace vandu::commands
