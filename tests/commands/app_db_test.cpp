// `vandu app db`: against a private PostgreSQL server (apply, migrate with its refusals, query as
// text and JSON with the read-only transaction, tables), and with a fake psql for the exact
// argument list, environment and input, the name rule and the folder check.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/psql.hpp"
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
  EXPECT_EQ(second.out, "✓ Applied " + initSQL + "\nNOTICE:  relation \"t\" already exists, skipping\nCREATE TABLE\n");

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

  // A write inside the one statement fails in the read-only transaction.
  RunResult inside = cli.run({"app", "db", "query", "shop", "--sql", "with d as (delete from t returning *) select * from d"});
  EXPECT_EQ(inside.exitCode, 1) << inside;
  EXPECT_THAT(inside.err, HasSubstr("✗ query failed\n"));
  EXPECT_THAT(inside.err, HasSubstr("in a read-only transaction"));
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
  EXPECT_THAT(failed.err, EndsWith("exit status 1\n"));
}

// A fake psql that records its environment (PGPASSWORD, PGOPTIONS, then every other PG* variable
// on one line), its input and the text given with -c after --single-transaction (a schema file's or
// migration's, then the check after it), and prints a marker.
void fakePsql(CliRunner& cli, const bench::TempDir& seen, const std::string& out = "psql says hi\n",
              int exitCode = 0) {
  cli.bin().add("psql", {.out = out, .exitCode = exitCode})
      .prelude("{ printf 'PGPASSWORD=%s\\n' \"${PGPASSWORD-<unset>}\"; printf 'PGOPTIONS=%s\\n' \"${PGOPTIONS-<unset>}\";"
               " printf 'OTHER=%s\\n' \"$(env | grep '^PG' | grep -v '^PGPASSWORD=\\|^PGOPTIONS=' | sort | tr '\\n' ' ')\";"
               " printf 'STDIN=%s\\n' \"$(cat)\"; prev=; one=; for a in \"$@\"; do"
               " if [ \"$prev\" = -c ] && [ -n \"$one\" ]; then printf 'COMMAND=%s\\n' \"$a\"; fi;"
               " [ \"$a\" = --single-transaction ] && one=1; prev=$a; done;"
               " } >> " + seen.path("env"));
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
  const std::string readOnly = "-c default_transaction_read_only=on -c standard_conforming_strings=on";
  const std::string standardStrings = "-c standard_conforming_strings=on";
  // A read-only statement runs between BEGIN READ ONLY and ROLLBACK, their tags kept quiet.
  auto rolledBack = [](std::vector<std::string> flags, const std::string& statement) {
    flags.insert(flags.end(), {"-q", "-c", "BEGIN READ ONLY", "-c", "\\set QUIET off", "-c", statement, "-c",
                               "\\set QUIET on", "-c", "ROLLBACK"});
    return flags;
  };
  cli.home().write("m.sql", "alter table t add y int");
  // A text is followed, in its transaction, by the check of the client encoding, a psql script
  // given on psql's standard input.
  auto script = [&](const std::string& sql) { return with({"-X", "-L", "<log>", "--single-transaction", "-c", sql, "-f", "-"}); };
  // Its nonce is drawn for each run: "<nonce>" here.
  std::string check = apps::clientEncodingCheck("<nonce>");
  while (check.ends_with('\n')) check.pop_back();  // as the fake's $(cat) gives it
  std::set<std::string> nonces;
  std::size_t scripts = 0;
  auto withoutNonce = [&](std::string seenText) {
    std::string nonce;
    for (const std::string lead : {"vandu-check-", "vandu_client_encoding_changed_"}) {
      for (std::size_t at = seenText.find(lead); at != std::string::npos; at = seenText.find(lead, at + 1)) {
        const std::string drawn = seenText.substr(at + lead.size(), 32);
        EXPECT_TRUE(nonce.empty() || drawn == nonce) << seenText;
        nonce = drawn;
        seenText.replace(at + lead.size(), 32, "<nonce>");
      }
    }
    if (!nonce.empty()) {
      EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
      nonces.insert(nonce);
      ++scripts;
    }
    return seenText;
  };
  // Of the other PG* variables, the client encoding is vandu's alone.
  const std::string utf8 = "OTHER=PGCLIENTENCODING=UTF8 \n";
  // The user's shell, with every variable that would change the session: a service (whose
  // settings would beat PGCLIENTENCODING and PGOPTIONS), session settings, another address. None
  // reaches psql; the port, the time limit and the name of the connection do.
  const std::map<std::string, std::string> shell = {
      {"PGSERVICE", "latin"},         {"PGSERVICEFILE", "/tmp/pg_service.conf"}, {"PGSYSCONFDIR", "/tmp"},
      {"PGCLIENTENCODING", "LATIN1"}, {"PGOPTIONS", "-c search_path=elsewhere"}, {"PGDATESTYLE", "SQL, DMY"},
      {"PGTZ", "Asia/Tokyo"},         {"PGGEQO", "off"},                         {"PGHOSTADDR", "10.9.9.9"},
      {"PGPORT", "5433"},             {"PGCONNECT_TIMEOUT", "7"},                {"PGAPPNAME", "mine"}};
  const std::string fromShell = "OTHER=PGAPPNAME=mine PGCLIENTENCODING=UTF8 PGCONNECT_TIMEOUT=7 PGPORT=5433 \n";
  const PsqlCase cases[] = {
      // A schema file or migration is read by vandu and sent whole as one command string, in one
      // transaction, without the user's .psqlrc; psql reads no file and no input, and logs what
      // it prints of the results to a private file ("<log>" here) that is gone afterwards.
      // Strings are read with standard_conforming_strings on, as the checks read them, by apply as
      // by migrate, whatever the database's default.
      {{"apply", "shop"}, {}, script("select 1;\n"),
       "PGPASSWORD=" + pw + "\nPGOPTIONS=" + standardStrings + "\n" + utf8 + "STDIN=" + check + "\nCOMMAND=select 1;\n\n",
       "✓ Applied " + initSQL + "\npsql says hi\n"},
      // A set PGPASSWORD wins; an empty one does not count.
      {{"migrate", "shop", "--sql", "alter table t add x int"}, {{"PGPASSWORD", "from-env"}}, script("alter table t add x int"),
       "PGPASSWORD=from-env\nPGOPTIONS=" + standardStrings + "\n" + utf8 + "STDIN=" + check + "\nCOMMAND=alter table t add x int\n",
       "✓ migrate ok\npsql says hi\n"},
      {{"migrate", "shop", "--file", cli.home().path("m.sql")}, shell, script("alter table t add y int"),
       "PGPASSWORD=" + pw + "\nPGOPTIONS=" + standardStrings + "\n" + fromShell + "STDIN=" + check + "\nCOMMAND=alter table t add y int\n",
       "✓ migrate ok\npsql says hi\n"},
      // A query is one command string, never script input.
      {{"query", "shop", "--sql", "select 1"}, {{"PGPASSWORD", ""}}, with(rolledBack({"-X"}, "select 1")),
       "PGPASSWORD=" + pw + "\nPGOPTIONS=" + readOnly + "\n" + utf8 + "STDIN=\n", "psql says hi\n"},
      // The session's settings are vandu's alone.
      {{"query", "shop", "--sql", "select 1", "-o", "json"}, shell, with(rolledBack({"-A", "-t", "-X"}, wrapped)),
       "PGPASSWORD=" + pw + "\nPGOPTIONS=" + readOnly + "\n" + fromShell + "STDIN=\n", ""},
      {{"query", "shop", "--sql", "update t set x = 1", "--allow-write"}, shell, with({"-X", "-c", "update t set x = 1"}),
       "PGPASSWORD=" + pw + "\nPGOPTIONS=<unset>\n" + fromShell + "STDIN=\n", "psql says hi\n"},
      // SHOW and EXPLAIN under -o json: as they are, in CSV.
      {{"query", "shop", "--sql", "show work_mem;", "-o", "json"}, {}, with(rolledBack({"-X", "--csv"}, "show work_mem")),
       "PGPASSWORD=" + pw + "\nPGOPTIONS=" + readOnly + "\n" + utf8 + "STDIN=\n", ""},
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
    auto calls = cli.bin().calls("psql");
    ASSERT_EQ(calls.size(), 1u);
    if (auto log = std::find(calls[0].begin(), calls[0].end(), "-L"); log != calls[0].end() && log + 1 != calls[0].end()) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(log[1]).parent_path())) << log[1];
      log[1] = "<log>";
    }
    EXPECT_EQ(calls[0], c.argv);
    EXPECT_EQ(withoutNonce(bench::readFile(seen.path("env"))), c.seen);
    if (!c.out.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r;
      EXPECT_EQ(r.out, c.out);
    }
  }
  // Each run of a text drew a nonce of its own.
  EXPECT_EQ(scripts, 3u);
  EXPECT_EQ(nonces.size(), scripts);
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
       "✗ migrate failed\nERROR:  relation \"nope\" does not exist\nexit status 1\n"},
      {{"migrate", "shop", "--sql", "select * from nope", "-o", "json"},
       "{\n  \"app\": \"shop\",\n  \"output\": \"ERROR:  relation \\\"nope\\\" does not exist\",\n  \"success\": false\n}\n",
       "exit status 1\n"},
      {{"query", "shop", "--sql", "select * from nope"}, "",
       "✗ query failed\nERROR:  relation \"nope\" does not exist\nexit status 1\n"},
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
  // psql stopping in vandu's own check after the text (its standard input), for another reason
  // than a changed encoding: said to be that check, with psql's words, not the commit. psql's last
  // such error is the check's: a notice of the text printed before it may look like one.
  const std::string checkError = "psql:<stdin>:1: error: \\set: invalid variable name: \"x\"\n";
  for (const char* before : {"", "NOTICE:  the SQL\npsql:<stdin>:3: error: the text's words\n"}) {
    SCOPED_TRACE(before);
    fakePsql(cli, seen, std::string(before) + "CREATE TABLE\n" + checkError, 3);
    RunResult check = cli.run({"app", "db", "migrate", "shop", "--sql", "create table t (x int)"});
    EXPECT_EQ(check.exitCode, 1) << check;
    EXPECT_THAT(check.err, HasSubstr("✗ migrate failed at the end: vandu's check of the client encoding after the SQL "
                                     "failed: \\set: invalid variable name: \"x\"\n"));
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
  const std::string marker = cli.home().path("touched");
  const std::string meta = "query refuses psql meta-commands (a backslash outside quotes, such as \\c or \\!): send SQL only";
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
      // No psql scripting: meta-commands are refused in every mode, before psql runs.
      {{"query", "shop", "--sql", "\\c dashboard"}, meta},
      {{"query", "shop", "--sql", "select 1;\n\\! touch " + marker}, meta},
      {{"query", "shop", "--sql", "select 1 \\o " + marker, "-o", "json"}, meta},
      {{"query", "shop", "--sql", "\\! touch " + marker, "--allow-write"}, meta},
      {{"query", "shop", "--sql", "select 1; select 2"},
       "query refuses more than one statement (found 2): run one at a time, or use migrate"},
      {{"query", "shop", "--sql", "insert into t values (1); insert into t values (2)", "--allow-write", "-o", "json"},
       "query refuses more than one statement (found 2): run one at a time, or use migrate"},
      {{"query", "shop", "--sql", "select 'open; delete from t"},
       "query refuses unfinished text: it ends inside a quoted string, quoted identifier or comment"},
      {{"query", "shop", "--sql", "select 1 as x) t, (select 2 as y", "-o", "json"},
       "query refuses -o json for unpaired parentheses: the statement must be whole to be wrapped"},
      {{"migrate", "shop", "--sql", "DROP/**/TABLE t"},
       "refusing destructive statement (DROP TABLE / DROP DATABASE / DROP SCHEMA / TRUNCATE) without --force"},
  };
  for (const auto& f : flags) {
    std::vector<std::string> args = {"app", "db"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, EndsWith("\n" + f.err + "\n")) << ::testing::PrintToString(f.args);
  }
  EXPECT_EQ(cli.bin().calls("psql").size(), ran);
  EXPECT_FALSE(cli.home().exists("touched"));
}

// A query without --allow-write cannot write, leave its database or run psql scripting: every
// form that once turned the read-only transaction off, ended it, closed the JSON wrapper or
// reached a meta-command is refused (exit 1, saying why) and the row stays.
TEST(AppDb, ReadOnlyQueryHoldsAgainstWriteForms) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("guard"));
  FakeAPI api({.sandbox = &pg.sandbox()});
  CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/guard"));
  ASSERT_EQ(pg.psqlAsPostgres("CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1); ALTER TABLE t OWNER TO vandu",
                              "guard").exitCode, 0);
  const std::string marker = cli.home().path("touched");
  const std::string several = "query refuses more than one statement";
  const std::string meta = "query refuses psql meta-commands";
  struct WriteCase {
    std::string sql;
    std::string why;
    std::string jsonWhy = "";  // when -o json fails for another reason
  };
  const WriteCase cases[] = {
      {"select 1; set default_transaction_read_only = off; delete from t", several},
      {"select 1; begin read write; delete from t; commit", several},
      {"select 1; start transaction read write; delete from t; commit", several},
      {"select 1; set transaction read write; delete from t", several},
      {"select 1; set session characteristics as transaction read write; delete from t", several},
      {"select set_config('default_transaction_read_only','off',false); delete from t", several},
      {"select 1; commit; delete from t", several},
      // A string continued on the next line stays an escape string: its \' does not end it.
      {"select E'a'\n'\\'' ; set default_transaction_read_only = off; commit; delete from t; --'", several},
      // The JSON wrapper closed from inside.
      {"select 1 as x) t; set default_transaction_read_only = off; commit; delete from t; select * from (select 1", several},
      // Semicolons inside parentheses end no statement, for psql or the server: the server refuses
      // the one statement whole before anything runs.
      {"select * from (select 1; set default_transaction_read_only = off; commit; delete from t; select 1) s",
       "syntax error at or near \";\""},
      // One statement that writes fails in the read-only transaction.
      {"select set_config('transaction_read_only','off',false), (select count(*) from t)",
       "read-write mode must be set before any query"},
      {"with d as (delete from t returning *) select * from d", "in a read-only transaction",
       "WITH clause containing a data-modifying statement must be at the top level"},
      {"explain analyze delete from t", "cannot execute DELETE in a read-only transaction"},
      {"explain analyze with d as (delete from t returning *) select * from d", "read-only transaction"},
      // Meta-commands: another database, a shell, a file.
      {"\\c dashboard", meta},
      {"select 1 \\c postgres", meta},
      {"select 1;\n\\! touch " + marker, meta},
      {"select 1;\n\\o " + marker + "\nselect 2", meta},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(c.sql + (json ? " -o json" : ""));
      std::vector<std::string> args = {"app", "db", "query", "guard", "--sql", c.sql};
      if (json) args.insert(args.end(), {"-o", "json"});
      RunResult r = cli.run(args);
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.err, HasSubstr(json && !c.jsonWhy.empty() ? c.jsonWhy : c.why)) << r;
      EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM t", "guard").out, "1\n");
      EXPECT_FALSE(cli.home().exists("touched"));
    }
  }
  // The setting the database starts sessions with is untouched too.
  EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM pg_db_role_setting WHERE setdatabase IN (0, (SELECT oid FROM "
                              "pg_database WHERE datname = 'guard'))",
                              "guard")
                .out,
            "0\n");
}

// SHOW and EXPLAIN, which the help names as read statements, answer in text and as JSON rows.
TEST(AppDb, ShowAndExplainAsTextAndJSON) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("shows"));
  FakeAPI api({.sandbox = &pg.sandbox()});
  CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/shows"));
  ASSERT_EQ(pg.psqlAsPostgres("CREATE TABLE t (id int PRIMARY KEY); ALTER TABLE t OWNER TO vandu", "shows").exitCode, 0);
  auto query = [&](const std::string& sql, bool json) {
    std::vector<std::string> args = {"app", "db", "query", "shows", "--sql", sql};
    if (json) args.insert(args.end(), {"-o", "json"});
    return cli.run(args);
  };

  RunResult text = query("SHOW transaction_read_only", false);
  ASSERT_EQ(text.exitCode, 0) << text;
  EXPECT_EQ(text.out, " transaction_read_only \n-----------------------\n on\n(1 row)\n\n");
  RunResult shown = query("-- is it?\nshow transaction_read_only;", true);
  ASSERT_EQ(shown.exitCode, 0) << shown;
  EXPECT_EQ(shown.out, "[\n  {\n    \"transaction_read_only\": \"on\"\n  }\n]\n");
  RunResult all = query("SHOW ALL", true);
  ASSERT_EQ(all.exitCode, 0) << all;
  auto settings = all.json();
  ASSERT_TRUE(settings.is_array());
  EXPECT_GT(settings.size(), 100u);
  EXPECT_EQ(settings[0].size(), 3u);  // name, setting, description
  EXPECT_TRUE(settings[0].contains("setting")) << settings[0];

  const std::string explain = "EXPLAIN SELECT * FROM t WHERE id > 3";
  RunResult plan = query(explain, false);
  ASSERT_EQ(plan.exitCode, 0) << plan;
  EXPECT_THAT(plan.out, HasSubstr("QUERY PLAN"));
  RunResult rows = query(explain, true);
  ASSERT_EQ(rows.exitCode, 0) << rows;
  auto planRows = rows.json();
  ASSERT_GE(planRows.size(), 1u) << rows;
  for (const auto& row : planRows) {
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(row["QUERY PLAN"].is_string()) << row;
  }
  EXPECT_THAT(planRows[0]["QUERY PLAN"].get<std::string>(), HasSubstr(" on t "));
  EXPECT_THAT(plan.out, HasSubstr(planRows[0]["QUERY PLAN"].get<std::string>()));
  // A plan in JSON is one row whose text is the JSON document.
  RunResult asJSON = query("explain (format json) select 1", true);
  ASSERT_EQ(asJSON.exitCode, 0) << asJSON;
  auto doc = nlohmann::json::parse(asJSON.json()[0]["QUERY PLAN"].get<std::string>());
  EXPECT_EQ(doc[0]["Plan"]["Node Type"], "Result");
  // A failing SHOW says what PostgreSQL said.
  RunResult unknown = query("show no_such_setting", true);
  EXPECT_EQ(unknown.exitCode, 1) << unknown;
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, HasSubstr("query failed: exit status 1: ERROR:  unrecognized configuration parameter"));
}

// migrate and apply run a file as one transaction: a failing statement leaves none of the
// statements before it applied. The destructive check sees through comments and white space.
TEST(AppDb, MigrationsRunWholeOrNotAtAll) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("whole"));
  FakeAPI api({.sandbox = &pg.sandbox()});
  CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/whole"));
  auto migrate = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"app", "db", "migrate", "whole"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli.run(args);
  };
  ASSERT_EQ(migrate({"--sql", "CREATE TABLE t (id int PRIMARY KEY); CREATE TABLE t2 (x int)"}).exitCode, 0);
  auto ids = [&] { return pg.psqlAsPostgres("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '-') FROM t", "whole").out; };

  RunResult half = migrate({"--sql", "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);\nINSERT INTO nope VALUES (3)"});
  EXPECT_EQ(half.exitCode, 1) << half;
  EXPECT_THAT(half.err, HasSubstr("relation \"nope\" does not exist"));
  EXPECT_EQ(ids(), "-\n");
  cli.home().write("m.sql", "INSERT INTO t VALUES (4);\nINSERT INTO t VALUES (4);\n");
  RunResult file = migrate({"--file", cli.home().path("m.sql")});
  EXPECT_EQ(file.exitCode, 1) << file;
  EXPECT_THAT(file.err, HasSubstr("\nERROR:  duplicate key"));
  EXPECT_EQ(ids(), "-\n");
  cli.home().write("apps/whole/init.sql", "INSERT INTO t VALUES (5);\nCREATE TABLE broken (;\n");
  EXPECT_EQ(cli.run({"app", "db", "apply", "whole"}).exitCode, 1);
  EXPECT_EQ(ids(), "-\n");
  RunResult fine = migrate({"--sql", "INSERT INTO t VALUES (1), (2); UPDATE t SET id = id + 10"});
  ASSERT_EQ(fine.exitCode, 0) << fine;
  EXPECT_EQ(fine.out, "✓ migrate ok\nINSERT 0 2\nUPDATE 2\n");
  EXPECT_EQ(ids(), "11,12\n");

  for (const std::string& sql : {std::string("DROP/**/TABLE t2"), std::string("drop\ttable t2"),
                                 std::string("drop -- old\n table t2"), std::string("DROP /* a /* b */ */ TABLE\"t2\""),
                                 std::string("truncate\"t2\""), std::string("drop/**/schema public cascade")}) {
    SCOPED_TRACE(sql);
    RunResult refused = migrate({"--sql", sql});
    EXPECT_EQ(refused.exitCode, 1) << refused;
    EXPECT_THAT(refused.err, EndsWith("refusing destructive statement (DROP TABLE / DROP DATABASE / DROP SCHEMA / "
                                      "TRUNCATE) without --force\n"));
  }
  EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM pg_tables WHERE tablename = 't2'", "whole").out, "1\n");

  // A failure says where the SQL stopped, and how psql ended once: the statement's number and
  // line, told by the results printed before it (rows and RETURNING rows too) or, when none ran,
  // by the server's position; a LINE n of a query inside a DO block or a function, or of a
  // warning before the error, does not hide it. Nothing is applied.
  struct WhereCase {
    std::string sql;
    std::string failed;  // the first line of the report
    std::string said;    // psql's error
  };
  const WhereCase where[] = {
      {"INSERT INTO t VALUES (20);\nINSERT INTO t VALUES (21) RETURNING id;\nSELECT id FROM t WHERE id > 100;\n"
       "SELECT 1/0;\n",
       "✗ migrate failed at statement 4 (line 4): SELECT 1/0\n", "\nERROR:  division by zero\n"},
      {"INSERT INTO t VALUES (22);\n\nINSERT INTO nope VALUES (1);\n",
       "✗ migrate failed at statement 2 (line 3): INSERT INTO nope VALUES (1)\n",
       "ERROR:  relation \"nope\" does not exist\nLINE 3: INSERT INTO nope VALUES (1);\n"},
      {"INSERT INTO t VALUES (23);\nDO $$\nBEGIN\n  PERFORM nope;\nEND $$;\n",
       "✗ migrate failed at statement 2 (line 2): DO $$ BEGIN PERFORM nope; END $$\n",
       "ERROR:  column \"nope\" does not exist\nLINE 1: SELECT nope\n"},
      {"INSERT INTO t VALUES (24);\nCREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$\nBEGIN\n  RETURN nope;\n"
       "END $$;\nSELECT f();\n",
       "✗ migrate failed at statement 3 (line 6): SELECT f()\n", "ERROR:  column \"nope\" does not exist\nLINE 1: nope\n"},
      // The warning's position is in the text, the error's is not given.
      {"SET plpgsql.extra_warnings = 'all';\nCREATE FUNCTION g(a int) RETURNS int LANGUAGE plpgsql AS $$\n"
       "DECLARE a int;\nBEGIN RETURN 1; END $$;\nSELECT 1/0;\n",
       "✗ migrate failed at statement 3 (line 5): SELECT 1/0\n",
       "WARNING:  variable \"a\" shadows a previously defined variable\nLINE 3: DECLARE a int;\n"},
      // The server reads the whole text before it runs any: a syntax error is where it says.
      {"INSERT INTO t VALUES (25);\nINSERT INTO t VALUES (26); CREATE TABEL x (y int);\n",
       "✗ migrate failed at statement 3 (line 2): CREATE TABEL x (y int)\n",
       "ERROR:  syntax error at or near \"TABEL\"\nLINE 2: "},
  };
  for (const WhereCase& c : where) {
    SCOPED_TRACE(c.sql);
    cli.home().write("m.sql", c.sql);
    RunResult r = migrate({"--file", cli.home().path("m.sql")});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr("\n" + c.failed)) << r;
    EXPECT_THAT(r.err, HasSubstr(c.said));
    EXPECT_THAT(r.err, EndsWith("exit status 1\n"));
    EXPECT_EQ(r.err.find("exit status"), r.err.rfind("exit status")) << r;
    EXPECT_EQ(ids(), "11,12\n");
  }

  // A leading byte-order mark is dropped, as psql -f drops it; COPY … FROM STDIN with its rows is
  // refused by its name before anything runs.
  cli.home().write("m.sql", "\xEF\xBB\xBFINSERT INTO t VALUES (30);\n");
  RunResult marked = migrate({"--file", cli.home().path("m.sql")});
  EXPECT_EQ(marked.exitCode, 0) << marked;
  cli.home().write("apps/whole/init.sql", "\xEF\xBB\xBFINSERT INTO t VALUES (31);\n");
  RunResult applied = cli.run({"app", "db", "apply", "whole"});
  EXPECT_EQ(applied.exitCode, 0) << applied;
  EXPECT_EQ(ids(), "11,12,30,31\n");
  const std::string copy = "INSERT INTO t VALUES (40);\nCOPY t (id) FROM stdin;\n41\n42\n\\.\n";
  cli.home().write("m.sql", copy);
  cli.home().write("apps/whole/init.sql", copy);
  for (const auto& [args, refusal] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"app", "db", "migrate", "whole", "--file", cli.home().path("m.sql")}, "migrate refuses COPY … FROM STDIN ("},
           {{"app", "db", "apply", "whole"}, "apply refuses COPY … FROM STDIN ("}}) {
    RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr(refusal));
    EXPECT_EQ(ids(), "11,12,30,31\n");
  }
}

// vandu killed (SIGKILL, injected by strace) at a sample of its system calls during a migration
// of 40 statements, each padded so that the SQL is larger than a pipe holds: afterwards the
// table holds either none of the changes or all of them, with --sql and with --file.
TEST(AppDb, KilledMigrationLeavesTheTableWholeOrUntouched) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  ASSERT_TRUE(pg.createAppDatabase("killed"));
  FakeAPI api({.sandbox = &pg.sandbox()});
  CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/killed"));
  ASSERT_EQ(pg.psqlAsPostgres("CREATE TABLE t (id int PRIMARY KEY, v int NOT NULL DEFAULT 0);"
                              "INSERT INTO t (id) SELECT generate_series(1, 50); ALTER TABLE t OWNER TO vandu",
                              "killed").exitCode, 0);
  std::string sql;
  const std::string pad(3000, 'x');  // 40 statements of ~3 KB: more than a pipe holds, less than one argument may
  for (int id = 1; id <= 40; ++id) sql += fmt::format("UPDATE t SET v = 1 /* {} */ WHERE id = {};\n", pad, id);
  cli.home().write("m.sql", sql);
  std::string all;
  for (int id = 1; id <= 40; ++id) all += (id > 1 ? "," : "") + std::to_string(id);
  const std::string untouched = "-\n", migrated = all + "\n";
  auto state = [&] {
    return pg.psqlAsPostgres("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '-') FROM t WHERE v = 1", "killed").out;
  };
  // Until no session of the app's database is left (a psql still running finishes first).
  auto settle = [&] {
    return bench::pollUntil(
        [&] {
          return pg.psqlAsPostgres(
                       "SELECT count(*) FROM pg_stat_activity WHERE datname = 'killed' AND pid <> pg_backend_pid()",
                       "killed")
                     .out == "0\n";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
  };
  const std::vector<std::vector<std::string>> runs = {{"app", "db", "migrate", "killed", "--sql", sql},
                                                      {"app", "db", "migrate", "killed", "--file", cli.home().path("m.sql")}};
  const std::vector<std::string> calls = {"read", "write", "fsync", "poll", "wait4"};
  const int samples = 8;  // kill points per system call, spread evenly over its calls in one run
  int tried = 0, keptNone = 0, keptAll = 0;
  for (const auto& run : runs) {
    // Count vandu's calls of each kind in one whole run.
    bench::TempDir traceDir("trace");
    std::vector<std::string> traceArgs = {"-qq", "-o", traceDir.path("trace"), "-e", "trace=" + fmt::format("{}", fmt::join(calls, ",")),
                                          VANDU_BIN};
    traceArgs.insert(traceArgs.end(), run.begin(), run.end());
    cli.setProgram("strace");
    RunResult whole = cli.run(traceArgs);
    cli.setProgram(VANDU_BIN);
    ASSERT_EQ(whole.exitCode, 0) << whole;
    ASSERT_EQ(state(), migrated);
    ASSERT_EQ(pg.psqlAsPostgres("UPDATE t SET v = 0", "killed").exitCode, 0);
    const std::string trace = bench::readFile(traceDir.path("trace"));
    for (const std::string& call : calls) {
      int count = 0;
      for (std::size_t at = 0; (at = trace.find(call + "(", at)) != std::string::npos; at += call.size()) {
        if (at == 0 || trace[at - 1] == '\n') ++count;
      }
      std::set<int> points;
      for (int k = 0; k < samples && count > 0; ++k) points.insert(1 + k * (count - 1) / std::max(1, samples - 1));
      for (int n : points) {
        SCOPED_TRACE(fmt::format("{} killed at {} #{} of {}", run[4], call, n, count));
        std::vector<std::string> args = {"-qq", "-o", "/dev/null", "-e", fmt::format("inject={}:signal=KILL:when={}", call, n),
                                         VANDU_BIN};
        args.insert(args.end(), run.begin(), run.end());
        cli.setProgram("strace");
        RunResult r = cli.run(args);
        cli.setProgram(VANDU_BIN);
        ++tried;
        ASSERT_TRUE(settle()) << "a psql session was still open after a minute";
        const std::string now = state();
        EXPECT_TRUE(now == untouched || now == migrated) << now << r;
        keptNone += now == untouched;
        keptAll += now == migrated;
        ASSERT_EQ(pg.psqlAsPostgres("UPDATE t SET v = 0", "killed").exitCode, 0);
      }
    }
  }
  // Kill points before psql, while it ran and after it: both outcomes were seen.
  EXPECT_GT(tried, 30);
  EXPECT_GT(keptNone, 0);
  EXPECT_GT(keptAll, 0);
}

// psql ends with a killed vandu: a migration that is still running (asleep in its transaction)
// is rolled back at once instead of going on alone to its COMMIT.
TEST(AppDb, PsqlEndsWithAKilledVandu) {
  VANDU_REQUIRE_APP_DATABASE(pg);
  ASSERT_TRUE(pg.createAppDatabase("orphan"));
  FakeAPI api({.sandbox = &pg.sandbox()});
  CliRunner cli(api);
  cli.options().inSandbox = &pg.sandbox();
  bench::makeDirs(cli.home().path("apps/orphan"));
  ASSERT_EQ(pg.psqlAsPostgres("CREATE TABLE t (id int); ALTER TABLE t OWNER TO vandu", "orphan").exitCode, 0);
  const std::string sql = "INSERT INTO t VALUES (1); SELECT pg_sleep(30); INSERT INTO t VALUES (2)";
  // The server notices a client that went away within a tenth of a second, even mid-statement (set
  // for the database: a session of vandu's takes no settings from the shell).
  ASSERT_EQ(pg.psqlAsPostgres("ALTER DATABASE orphan SET client_connection_check_interval = 100").exitCode, 0);
  std::thread run([&] { cli.run({"app", "db", "migrate", "orphan", "--sql", sql}); });
  auto sessions = [&] {
    return pg.psqlAsPostgres("SELECT count(*) FROM pg_stat_activity WHERE datname = 'orphan' AND query LIKE '%pg_sleep%'"
                             " AND pid <> pg_backend_pid()", "orphan").out;
  };
  bool asleep = false;
  asleep = bench::pollUntil([&] { return sessions() == "1\n"; }, std::chrono::seconds(30), std::chrono::milliseconds(100));
  // This test's own vandu, found by its command line.
  pid_t vandu = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline;
    try {
      cmdline = bench::readFile(e.path().string() + "/cmdline");
    } catch (...) {
      continue;
    }
    if (cmdline.find(std::string(VANDU_BIN) + '\0') == 0 && cmdline.find(sql) != std::string::npos) {
      vandu = static_cast<pid_t>(std::stoi(e.path().filename().string()));
    }
  }
  if (vandu > 0) ::kill(vandu, SIGKILL);
  run.join();
  ASSERT_TRUE(asleep) << "the migration never reached its pg_sleep";
  ASSERT_GT(vandu, 0);
  bool gone = false;
  gone = bench::pollUntil([&] { return sessions() == "0\n"; }, std::chrono::seconds(10), std::chrono::milliseconds(100));
  EXPECT_TRUE(gone) << "psql went on after vandu was killed";
  EXPECT_EQ(pg.psqlAsPostgres("SELECT count(*) FROM t", "orphan").out, "0\n");
}

}  // namespace
}  // namespace vandu::commands
