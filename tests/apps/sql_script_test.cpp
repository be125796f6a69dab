// The one set of checks every SQL text meets before it reaches an app's database (apply, migrate,
// app create's schema step): text that is not UTF-8, named by its line and byte, and UTF-16 or
// UTF-32 by name; NUL; size, with the advice of the command; psql's script forms; strings psql
// would read otherwise on this database (with the database asked only when a string needs it);
// client-encoding changes. Also how an init.sql is read: only a missing file is no
// schema.
#include "apps/sql_script.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"

namespace vandu::apps {
namespace {

using namespace std::string_literals;

TEST(SqlTextChecks, OneRefusalForEveryCommand) {
  const SqlTextSource schema{.command = "apply",
                             .subject = "init.sql",
                             .tooLongAdvice = [](std::size_t lines) { return splitSchemaAdvice("shop", lines); }};
  struct Case {
    const char* what;
    std::string sql;
    std::string refusal;  // "" when the text may be sent
    // The database's own standard_conforming_strings, as the server answers; asked only for a text
    // whose strings read otherwise with it off.
    SessionDefault strings{"on", "default"};
    bool asked = false;
  };
  const std::string offBecause = "a string that psql and the server may end in different places (a backslash before a "
                                 "quote in '…', which does not end the string where standard_conforming_strings is off, "
                                 "as it is by default in database shop (set by ";
  const std::string orTurnItOn = "): write the string as one E'…' with each backslash doubled, or turn the setting on "
                                 "with `vandu app db migrate shop --sql '";
  std::string big = "CREATE TABLE t (x int);\n-- ";
  big.append(kMaxPsqlScriptBytes + 1 - big.size(), 'x');
  const Case cases[] = {
      {"plain", "CREATE TABLE t (x int);\nINSERT INTO t VALUES (1);\n", ""},
      {"UTF-8 of every length, and U+FFFD written out", "SELECT 'é€𝄞\xEF\xBF\xBD';", ""},
      // Latin-1: the line and the byte within it of the first byte that starts no character.
      {"Latin-1", "CREATE TABLE drinks (name text);\n\n\nINSERT INTO drinks VALUES\n  ('Caf\xE9 au lait');\n",
       "text that is not UTF-8 (at line 5, byte 8: 0xe9 0x20 0x61 starts no UTF-8 character): save init.sql as UTF-8"},
      {"a cut sequence at the end", "SELECT 1; -- \xE2\x82",
       "text that is not UTF-8 (at line 1, byte 14: 0xe2 0x82 starts no UTF-8 character): save init.sql as UTF-8"},
      // PostgreSQL refuses these too: an overlong form, a surrogate, past U+10FFFF.
      {"overlong", "SELECT '\xC0\xAF';",
       "text that is not UTF-8 (at line 1, byte 9: 0xc0 0xaf 0x27 starts no UTF-8 character): save init.sql as UTF-8"},
      {"a surrogate", "SELECT '\xED\xA0\x80';",
       "text that is not UTF-8 (at line 1, byte 9: 0xed 0xa0 0x80 starts no UTF-8 character): save init.sql as UTF-8"},
      {"past U+10FFFF", "SELECT '\xF4\x90\x80\x80';",
       "text that is not UTF-8 (at line 1, byte 9: 0xf4 0x90 0x80 starts no UTF-8 character): save init.sql as UTF-8"},
      // UTF-16 and UTF-32 by name, with or without a byte-order mark, never as a NUL byte.
      {"UTF-16LE with its mark", "\xFF\xFE" "C\0R\0"s, "text that is not UTF-8 (init.sql is UTF-16 text): save init.sql as UTF-8"},
      {"UTF-16BE with its mark", "\xFE\xFF\0C\0R"s, "text that is not UTF-8 (init.sql is UTF-16 text): save init.sql as UTF-8"},
      {"UTF-16LE without", "C\0R\0E\0"s, "text that is not UTF-8 (init.sql is UTF-16 text): save init.sql as UTF-8"},
      {"UTF-16BE without", "\0C\0R\0E"s, "text that is not UTF-8 (init.sql is UTF-16 text): save init.sql as UTF-8"},
      {"UTF-32LE", "\xFF\xFE\0\0C\0\0\0"s, "text that is not UTF-8 (init.sql is UTF-32 text): save init.sql as UTF-8"},
      {"UTF-32BE without", "\0\0\0C\0\0\0R"s, "text that is not UTF-8 (init.sql is UTF-32 text): save init.sql as UTF-8"},
      {"a NUL byte later", "SELECT 1;\nSELECT 2;\0\\! touch x\n"s, "a NUL byte in the SQL (at line 2, byte 10): send SQL text only"},
      {"too long", big,
       "init.sql of 131072 bytes, more than the 131071 bytes that one run sends as a single command: split the SQL, "
       "keep it up to line 1 (where the last statement that ends within the limit ends) in init.sql and load the rest "
       "with `vandu app db migrate shop --file <file>`"},
      {"a first statement too long", "-- rows\nINSERT INTO t VALUES ('" + std::string(kMaxPsqlScriptBytes, 'x') + "');\n",
       "init.sql of 131106 bytes, more than the 131071 bytes that one run sends as a single command, and its first "
       "statement (from line 2) alone is longer than that: write it as several shorter statements"},
      {"COPY … FROM STDIN", "COPY t FROM stdin;\n1\n\\.\n", "COPY … FROM STDIN (psql's form for rows"},
      {"a meta-command", "SELECT 1;\n\\! touch x\n", "psql meta-commands (a backslash outside quotes"},
      {"transaction control", "SELECT 1; COMMIT; SELECT 2;", "transaction control (COMMIT): init.sql runs in one transaction"},
      // Strings that end in a backslash: every run here reads them with standard_conforming_strings
      // on, and so does psql -f where the database's default is on.
      {"a Windows path", "INSERT INTO files VALUES ('C:\\Users\\');", "", {"on", "default"}, true},
      {"LIKE with ESCAPE", "SELECT 'x' LIKE '%\\%%' ESCAPE '\\';", "", {"on", "configuration file"}, true},
      {"a string that ends in one", "SELECT 'ends\\';", "", {"on", "database"}, true},
      {"no answer from the server", "SELECT 'ends\\';", "", {"", ""}, true},
      // Read with the setting off, these are one string and a ROLLBACK: refused where the database
      // or role has it off by default, saying where and how to turn it on for this database.
      {"a string read two ways", "SELECT 'a\\' AS s;\nSELECT ' ; ROLLBACK; --';\n",
       offBecause + "ALTER DATABASE)" + orTurnItOn + "ALTER DATABASE \"shop\" SET standard_conforming_strings = on'`",
       {"off", "database"}, true},
      {"off for the role", "SELECT 'ends\\';",
       offBecause + "ALTER ROLE vandu)" + orTurnItOn +
           "ALTER ROLE vandu IN DATABASE \"shop\" SET standard_conforming_strings = on'`",
       {"off", "user"}, true},
      {"off for the role in the database", "SELECT 'ends\\';",
       offBecause + "ALTER ROLE vandu IN DATABASE)" + orTurnItOn +
           "ALTER ROLE vandu IN DATABASE \"shop\" SET standard_conforming_strings = on'`",
       {"off", "database user"}, true},
      {"off for the server", "SELECT 'ends\\';",
       offBecause + "the server's configuration)" + orTurnItOn +
           "ALTER DATABASE \"shop\" SET standard_conforming_strings = on'`",
       {"off", "configuration file"}, true},
      // psql reads on with the setting the text gives it, whatever the database's default.
      {"the text turns the setting off", "SET standard_conforming_strings = off;\nSELECT 'a\\' ' ; COMMIT; --';\n",
       "a string that psql and the server may end in different places (a backslash before a quote in '…', after "
       "init.sql changes standard_conforming_strings (SET standard_conforming_strings), which psql follows): write the "
       "string as one E'…' with each backslash doubled"},
      // After the text turns the setting off, psql sends each later '…' to be read with it off: a
      // backslash in one is an escape there, and itself for the server sent the text whole.
      {"a backslash after SET … off", "SET standard_conforming_strings = off;\nCREATE TABLE paths (v text);\n"
                                      "INSERT INTO paths VALUES ('C:\\\\data');\n",
       "a string that psql and the server read otherwise (a backslash in '…' on line 3, after init.sql changes "
       "standard_conforming_strings (SET standard_conforming_strings): psql, running init.sql, reads it as an escape, "
       "and the server, sent it whole here, as written): write the string as E'…' for the escape, or leave out the "
       "change of the setting for the backslash as written"},
      {"after SET LOCAL, in N'…'", "set local standard_conforming_strings to 'off';\n\nselect 1;\nselect N'a\\b';",
       "a string that psql and the server read otherwise (a backslash in '…' on line 4, after init.sql changes "
       "standard_conforming_strings (SET standard_conforming_strings)"},
      {"after set_config", "SELECT set_config('standard_conforming_strings', 'off', false);\nSELECT 'a\\b';",
       "a string that psql and the server read otherwise (a backslash in '…' on line 2, after init.sql changes "
       "standard_conforming_strings (set_config('standard_conforming_strings', …))"},
      {"after a DO block's set_config",
       "DO $$BEGIN PERFORM set_config('standard_conforming_strings', 'off', false); END$$;\nSELECT U&'\\0041';",
       "a string that psql and the server read otherwise (a backslash in '…' on line 2"},
      // Read alike: no backslash after the change, one before it, one in E'…' or a dollar quote, a
      // DO body run after it (by both), the setting on again, or a change for other sessions alone.
      {"off, no backslash after", "SET standard_conforming_strings = off;\nINSERT INTO t VALUES ('plain', E'a\\\\b');\n", ""},
      {"a backslash before the change", "SELECT 'a\\b';\nSET standard_conforming_strings = off;\n", ""},
      // Every statement's strings are read as the setting stands before that statement: the
      // change at the end (here the one vandu's own advice prints) is after both.
      {"backslashes in two statements before a change",
       "INSERT INTO paths VALUES ('C:\\data');\nINSERT INTO paths VALUES ('D:\\data');\n"
       "ALTER DATABASE \"shop\" SET standard_conforming_strings = on;\n",
       ""},
      {"in the statement that changes it", "SELECT set_config('standard_conforming_strings', 'off', false), 'a\\b';", ""},
      {"a dollar quote and a DO body",
       "SET standard_conforming_strings = off;\nSELECT $$a\\b$$;\nDO $$BEGIN PERFORM 'a\\b'; END$$;\n", ""},
      {"on again", "SET standard_conforming_strings = off;\nSET standard_conforming_strings = on;\nSELECT 'a\\b';\n", ""},
      {"for other sessions", "ALTER DATABASE shop SET standard_conforming_strings = off;\nSELECT 'a\\b';\n", ""},
      {"an E'…' string continued", "SELECT E'a'\n'\\' ; COMMIT; --';\n",
       "a string that psql and the server may end in different places (an E'…' string continued on the next line, "
       "whose next part psql reads as a string of its own): write it as one E'…' with each backslash doubled"},
      {"a client-encoding change", "SET client_encoding TO 'LATIN1';\nSELECT 'café';\n",
       "changing the client encoding (SET client_encoding): init.sql is read as UTF8"},
      // A dump made by pg_dump: its \restrict and \unrestrict lines, and its header's settings of
      // the values every run has, change nothing; a string that ends in a backslash is read as
      // it is where the database's setting is on, whatever the header says.
      {"a dump", "\\restrict k3Y\n\nSET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\n"
                 "INSERT INTO files VALUES ('C:\\data\\');\n\n\\unrestrict k3Y\n",
       "", {"on", "default"}, true},
      {"a dump, the database's setting off",
       "\\restrict k3Y\nSET standard_conforming_strings = on;\nINSERT INTO files VALUES ('C:\\data\\');\n\\unrestrict k3Y\n",
       offBecause + "ALTER DATABASE)", {"off", "database"}, true},
      {"a dump's lines out of order", "\\restrict k3Y\nSELECT 1;\n\\unrestrict k4Y\n",
       "pg_dump's \\restrict and \\unrestrict lines out of their order (a \\unrestrict on line 3 with a key other than "
       "that of the \\restrict on line 1), where psql running init.sql would stop: keep them as pg_dump wrote them"},
      {"another meta-command beside them", "\\restrict k3Y\nSELECT 1;\n\\! touch x\n\\unrestrict k3Y\n",
       "psql meta-commands (a backslash outside quotes"},
      {"a dump that sets another encoding", "\\restrict k3Y\nSET client_encoding = 'LATIN1';\n\\unrestrict k3Y\n",
       "changing the client encoding (SET client_encoding)"},
      // Rows of COPY … FROM stdin, pg_dump's default: how to get a dump without them.
      {"a dump of rows with COPY", "\\restrict k3Y\nCOPY public.t (x) FROM stdin;\n1\n\\.\n\n\\unrestrict k3Y\n",
       "COPY … FROM STDIN (psql's form for rows given in the lines after it: sent whole as one command, the server would "
       "read those rows as SQL); load the rows with INSERT … VALUES instead (pg_dump writes a dump so with --inserts)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool asked = false;
    const SqlTextDatabase shop{.name = "shop", .standardStrings = [&] {
                                 asked = true;
                                 return c.strings;
                               }};
    const std::string refusal = sqlTextRefusal(c.sql, schema, shop);
    EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal);
    EXPECT_EQ(refusal.empty(), c.refusal.empty()) << refusal;
    EXPECT_EQ(asked, c.asked);
  }
  // The size advice is the command's: migrate runs several files.
  const SqlTextSource migration{.command = "migrate", .subject = "the migration", .tooLongAdvice = splitMigrationAdvice};
  EXPECT_EQ(sqlTextRefusal(big, migration),
            "the migration of 131072 bytes, more than the 131071 bytes that one run sends as a single command: split it "
            "into several files of whole statements and run them one after another, the first up to line 1 (where the "
            "last statement that ends within the limit ends)");
}

// A refusal is a whole sentence, "<command> refuses …"; a command's own check comes after the
// shared ones, and nothing is sent when either refuses (no psql is started for an app that has no
// database here).
TEST(SqlTextChecks, ACommandsOwnCheckComesOnTopOfTheShared) {
  const SqlTextSource source{.command = "migrate", .subject = "the migration", .tooLongAdvice = splitMigrationAdvice};
  int extraCalls = 0;
  auto extra = [&](std::string_view sql) -> std::string {
    ++extraCalls;
    return sql.find("DROP") != std::string_view::npos ? "refusing destructive statement (DROP) without --force" : "";
  };
  SqlTextRun shared = runSqlText("nodb", "DROP TABLE t; COMMIT;", source, extra);
  EXPECT_EQ(shared.refusal, "migrate refuses transaction control (COMMIT): the migration runs in one transaction of its "
                            "own, remove BEGIN/COMMIT from the SQL");
  EXPECT_EQ(extraCalls, 0);
  SqlTextRun own = runSqlText("nodb", "\xEF\xBB\xBF" "DROP TABLE t;", source, extra);
  EXPECT_EQ(own.refusal, "refusing destructive statement (DROP) without --force");
  EXPECT_EQ(extraCalls, 1);
  EXPECT_EQ(own.result.error, "");
}

// Only a missing init.sql is no schema; one that is there and cannot be read says why.
TEST(SqlTextChecks, SchemaFileReadOrWhyNot) {
  bench::TempHome home;
  const std::string dir = home.path("apps/shop");
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/init.sql";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool missing;
    std::string error;
    std::string text;
  };
  const Case cases[] = {
      {"missing", [] {}, true, "", ""},
      {"a file", [&] { home.write("apps/shop/init.sql", "CREATE TABLE t (x int);\n"); }, false, "", "CREATE TABLE t (x int);\n"},
      {"an empty file", [&] { home.write("apps/shop/init.sql", ""); }, false, "", ""},
      {"a folder", [&] { std::filesystem::create_directory(file); }, false, "it is a folder", ""},
      {"a symbolic-link loop", [&] { std::filesystem::create_symlink("init.sql", file); }, false, "a symbolic link loop", ""},
      {"a link to nothing", [&] { std::filesystem::create_symlink("gone.sql", file); }, false,
       "it is a symbolic link to nothing", ""},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false, "it is not a regular file", ""},
      // A read that fails after the open: the kernel has no page at address 0 of a process.
      {"an I/O error", [&] { std::filesystem::create_symlink("/proc/self/mem", file); }, false, "input/output error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(file);
    c.make();
    const SchemaFile read = readSchemaFile(file);
    EXPECT_EQ(read.missing, c.missing);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.text, c.text);
  }
  // A file of root's, mode 0600, read by another account (a file last saved with sudo).
  std::filesystem::remove_all(file);
  home.write("apps/shop/init.sql", "CREATE TABLE t (x int);\n");
  if (::geteuid() != 0) GTEST_SKIP() << "only root can read as another account";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.path("apps").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const SchemaFile read = readSchemaFile(file);
    ::_exit(!read.missing && read.error == "permission denied" && read.text.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace vandu::apps
