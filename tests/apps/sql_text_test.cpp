// The SQL scanner of app database commands: where statements end (semicolons hidden in every
// kind of quote and comment, strings continued on the next line in escape mode), backslashes that
// psql would read as meta-commands (also where psql 15 reads a vertical tab, a comment before a
// continued string or letters after a number otherwise than a looser reader would), parentheses,
// the normalised text behind the destructive check, strings that read alike with
// standard_conforming_strings on and off; the reader of psql's CSV output; and which psql runs.
#include "apps/sql_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/psql.hpp"
#include "base/error.hpp"
#include "support/temp_home.hpp"

namespace vandu::apps {
namespace {

struct ScanCase {
  std::string sql;
  std::size_t statements;
  std::string first;
  bool meta = false;
  bool unterminated = false;
  bool balanced = true;
};

TEST(SqlScan, StatementsQuotesCommentsAndMetaCommands) {
  const ScanCase cases[] = {
      {"select 1", 1, "select 1"},
      {"  -- lead\nselect id from t order by id;; -- trail", 1, "select id from t order by id"},
      {"select 1 /* a */ + 2;", 1, "select 1 /* a */ + 2"},
      {"select 1; delete from t", 2, "select 1"},
      {"-- only a comment", 0, ""},
      {";;", 0, ""},
      // A semicolon inside any quote or comment does not end the statement.
      {"select ';', \"a;b\", $$;$$, $q$ $$ ; $q$ -- ;\n/* ; /* ; */ ; */", 1,
       "select ';', \"a;b\", $$;$$, $q$ $$ ; $q$"},
      {"select 'it''s; ok'", 1, "select 'it''s; ok'"},
      // Plain strings keep backslashes as they are: the quote after one ends the string.
      {"select 'a\\'; delete from t; --'", 2, "select 'a\\'"},
      // In an escape string a backslash takes the next character, a quote too.
      {"select E'a\\'; delete from t; --'", 1, "select E'a\\'; delete from t; --'"},
      {"select e'\\\\'; delete from t", 2, "select e'\\\\'"},
      // Only a lone E makes an escape string; a longer identifier ends first.
      {"select xe'\\'; delete from t", 2, "select xe'\\'"},
      // A string continued on a later line keeps the escape mode of its first part, so the
      // backslash-quote there does not end it ...
      {"select E'a'\n  '\\'' ; delete from t; --'", 2, "select E'a'\n  '\\''"},
      // ... and a plain string continued keeps reading '' as one quote.
      {"select 'a'\n'\\'' ; delete from t; --'", 1, "select 'a'\n'\\'' ; delete from t; --'"},
      {"select 'a' -- c\n-- d\n 'b'; select 2", 2, "select 'a' -- c\n-- d\n 'b'"},
      // No continuation without a line break: the next quote opens a new plain string.
      {"select E'a' '\\'; select 2; --'", 2, "select E'a' '\\'"},
      // Identifiers may hold "$" ($a$ inside one is no dollar quote); after a number it is one.
      {"select a$b$ ; select 2", 2, "select a$b$"},
      {"select 1$b$;$b$", 1, "select 1$b$;$b$"},
      {"select $1; select $2", 2, "select $1"},
      {"select 1e5, 1.5e-3, .5; select 2", 2, "select 1e5, 1.5e-3, .5"},
      {"select U&'d\\0061t\\+000061'; select 2", 2, "select U&'d\\0061t\\+000061'"},
      // Backslashes outside quotes are psql meta-commands; inside quotes or comments they are not.
      {"\\c dashboard", 1, "\\c dashboard", true},
      {"select 1;\n\\! touch f", 2, "select 1", true},
      {"select 1 \\o /tmp/x", 1, "select 1 \\o /tmp/x", true},
      {"select '\\c', E'\\\\', \"\\!\", $$\\o$$ -- \\c\n/* \\! */", 1, "select '\\c', E'\\\\', \"\\!\", $$\\o$$"},
      // A vertical tab is no white space to psql 15: it ends the continuation, and the quote
      // after it opens a plain string, which the backslash before the next quote does not hide.
      {"select E'a'\n\v'\\' \\! touch x\n;--'", 1, "select E'a'\n\v'\\' \\! touch x", true},
      // A line comment before the line break continues the string all the same, in escape mode.
      {"select E'a' -- c\n'\\' ' \\! touch x\n;--'", 1, "select E'a' -- c\n'\\' ' \\! touch x", true},
      {"select E'a' -- c\n'\\' ; select 2 --'", 1, "select E'a' -- c\n'\\' ; select 2 --'"},
      // Letters right after a number or a parameter belong to it: no E'…' starts there.
      {"select 1e'\\' \\! touch x\n;--'", 1, "select 1e'\\' \\! touch x", true},
      {"select .5e'\\' \\! x --'", 1, "select .5e'\\' \\! x", true},
      {"select 1.5e5e'\\' \\! x --'", 1, "select 1.5e5e'\\' \\! x", true},
      {"select $1e'\\' \\! x --'", 1, "select $1e'\\' \\! x", true},
      // ... but "1.." is the integer 1 before two dots, and "1e+" ends at its sign.
      {"select 1..e'\\'; select 2 --'", 1, "select 1..e'\\'; select 2 --'"},
      {"select 1e+e'\\'; select 2 --'", 1, "select 1e+e'\\'; select 2 --'"},
      // Open quotes and comments.
      {"select 'abc", 1, "", false, true},
      {"select \"abc", 1, "", false, true},
      {"select $x$ abc $y$", 1, "", false, true},
      {"select 1 /* /* */", 1, "", false, true},
      {"select E'abc\\", 1, "", false, true},
      // Parentheses: closing one the statement did not open, or leaving one open.
      {"select * from (select 1) s where (a)", 1, "select * from (select 1) s where (a)"},
      {"select 1 as x) t, (select 2 as y", 1, "select 1 as x) t, (select 2 as y", false, false, false},
      {"select (1", 1, "select (1", false, false, false},
      {"select ')', \"(\", $$)$$", 1, "select ')', \"(\", $$)$$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    SqlScan s = scanSql(c.sql);
    EXPECT_EQ(s.unterminated, c.unterminated);
    if (c.unterminated) continue;
    EXPECT_EQ(s.statements, c.statements);
    EXPECT_EQ(s.firstStatement, c.first);
    EXPECT_EQ(s.metaCommand, c.meta);
    EXPECT_EQ(s.parensBalanced, c.balanced);
  }
}

TEST(SqlScan, WhereOtherReadingsOfStringsDiffer) {
  struct Case {
    std::string sql;
    bool asScript;         // psql reading it as a script ends a string elsewhere
    bool withSettingOff;   // a reading with standard_conforming_strings off does
  };
  const Case cases[] = {
      {"select 'plain', 'it''s', 'C:\\\\dir\\\\', 'a\\nb'", false, false},
      {"select E'a\\'b', E'\\\\', $$\\'$$, \"\\'\"", false, false},
      // Bit strings and Unicode-escape strings read as standard strings whatever the setting.
      {"select B'1\\', X'f\\', U&'\\', u&'d\\0061t'", false, false},
      // Continued strings: one string to the server, two to psql, the same text outside them.
      {"select 'a'\n'b', E'a' -- c\n'b'", false, false},
      // A backslash before a quote ends a plain string only while the setting is on.
      {"select 'a\\'; commit; --'", false, true},
      {"select '\\' AS a, ' ; COMMIT; -- '", false, true},
      {"select 'a\\''b'", false, true},
      {"select N'\\'", false, true},
      {"select 'a'\n'\\'", false, true},
      // Ordinary strings that end in a backslash: one reading while the setting is on.
      {"INSERT INTO files VALUES ('C:\\Users\\');", false, true},
      {"SELECT 'x' LIKE '%\\%%' ESCAPE '\\';", false, true},
      {"SELECT 'ends\\';", false, true},
      // An escape string continued: in escape mode to the server, a plain string to psql.
      {"select E'a'\n'\\' \\! touch x\n;--'", true, false},
      {"select E'a' -- c\n'\\' ; commit; --'", true, false},
  };
  for (const auto& c : cases) {
    const StringReadings r = stringReadingsOf(c.sql);
    EXPECT_EQ(r.differAsScript, c.asScript) << c.sql;
    EXPECT_EQ(r.differWithSettingOff, c.withSettingOff) << c.sql;
  }
  // Read with the setting off, the quote after a backslash stays in the string.
  EXPECT_EQ(scanSql("select 'a\\'; commit; --'", {.standardStrings = false}).statements, 1u);
  EXPECT_EQ(scanSql("select 'a\\'; commit; --'").statements, 2u);
  // Read as psql reads a script, no string goes on after a line break.
  const SqlScan psql = scanSql("select E'a'\n'\\' \\! touch x\n;--'", {.continuedStrings = false});
  EXPECT_TRUE(psql.metaCommand);
  EXPECT_EQ(psql.statements, 1u);
  EXPECT_FALSE(scanSql("select E'a'\n'\\' \\! touch x\n;--'").metaCommand);
}

// pg_dump's \restrict and \unrestrict lines, in the form and the places pg_dump writes them, are
// left out of the text (their line breaks kept); every other backslash stays where it is, and lines
// out of psql's order are named.
TEST(SqlScan, PgDumpsRestrictLinesAlone) {
  const std::string key = "mwY7FSfMUk1RDq9TxwceBAdwIdHdjzHJqNRvEVgm0d3ytzNVfLOfSxVcm5FdJne";
  const std::string body = "SET client_encoding = 'UTF8';\nCREATE TABLE t (x int);\n";
  const std::string dump = "--\n-- PostgreSQL database dump\n--\n\n\\restrict " + key + "\n\n" + body +
                           "\n--\n-- PostgreSQL database dump complete\n--\n\n\\unrestrict " + key + "\n\n";
  struct Case {
    const char* what;
    std::string sql;
    std::string text;   // what is left
    std::string fault{};  // "" when the lines are in order
  };
  const Case cases[] = {
      {"a dump", dump,
       "--\n-- PostgreSQL database dump\n--\n\n\n\n" + body + "\n--\n-- PostgreSQL database dump complete\n--\n\n\n\n"},
      {"a dump cut before its end", "\\restrict abc\n" + body, "\n" + body},
      {"two dumps one after the other", "\\restrict a1\n" + body + "\\unrestrict a1\n\\restrict b2\n" + body + "\\unrestrict b2",
       "\n" + body + "\n\n" + body},
      {"line ends of a Windows editor", "\\restrict a1\r\nSELECT 1;\r\n\\unrestrict a1 \r\n", "\nSELECT 1;\r\n\n"},
      // Not in pg_dump's form or place: left for the meta-command check to refuse.
      {"no key", "\\restrict\nSELECT 1;", "\\restrict\nSELECT 1;"},
      {"a key of other characters", "\\restrict ab-c\nSELECT 1;", "\\restrict ab-c\nSELECT 1;"},
      {"a quoted key", "\\restrict 'abc'\nSELECT 1;", "\\restrict 'abc'\nSELECT 1;"},
      {"more on the line", "\\restrict abc \\! touch x\nSELECT 1;", "\\restrict abc \\! touch x\nSELECT 1;"},
      {"inside a statement", "SELECT 1\n\\restrict abc\n;", "SELECT 1\n\\restrict abc\n;"},
      {"inside a routine's body", "CREATE FUNCTION f() RETURNS int BEGIN ATOMIC SELECT 1;\n\\restrict abc\nEND;",
       "CREATE FUNCTION f() RETURNS int BEGIN ATOMIC SELECT 1;\n\\restrict abc\nEND;"},
      {"after a statement on its line", "SELECT 1; \\restrict abc\n", "SELECT 1; \\restrict abc\n"},
      {"another meta-command", "\\restrict abc\n\\i other.sql\n", "\n\\i other.sql\n"},
      {"in a string", "SELECT '\n\\restrict abc\n';", "SELECT '\n\\restrict abc\n';"},
      {"in a comment", "/*\n\\restrict abc\n*/ SELECT 1;", "/*\n\\restrict abc\n*/ SELECT 1;"},
      // The server ends E'a' continued by '\'' after its second quote; psql, reading the text as a
      // script, reads '\'' as a string of its own that goes on past the line.
      {"after a continued E'…' string psql has not ended", "SELECT E'a'\n'\\'';\n\\restrict abc\nSELECT 1;\n",
       "SELECT E'a'\n'\\'';\n\\restrict abc\nSELECT 1;\n"},
      // The later part of a dump split in two: the \unrestrict of the first part's \restrict ends it.
      {"the last part of a split dump", "INSERT INTO t VALUES (1);\n\n--\n-- PostgreSQL database dump complete\n--\n\n\\unrestrict abc\n\n",
       "INSERT INTO t VALUES (1);\n\n--\n-- PostgreSQL database dump complete\n--\n\n\n\n"},
      {"the last part, a comment after it", "SELECT 1;\n\\unrestrict abc\r\n-- end\n", "SELECT 1;\n\n-- end\n"},
      // Out of psql's order, where psql running the text would stop.
      {"another key", "\\restrict abc\nSELECT 1;\n\\unrestrict abd\n", "\nSELECT 1;\n\n",
       "a \\unrestrict on line 3 with a key other than that of the \\restrict on line 1"},
      {"no \\restrict before, a statement after", "-- part two\n\nSELECT 1;\n\\unrestrict abc\nSELECT 2;\n",
       "-- part two\n\nSELECT 1;\n\nSELECT 2;\n", "a \\unrestrict on line 4 with no \\restrict before it"},
      {"no \\restrict before, after a pair", "\\restrict a1\nSELECT 1;\n\\unrestrict a1\nSELECT 2;\n\\unrestrict b2\n",
       "\nSELECT 1;\n\nSELECT 2;\n\n", "a \\unrestrict on line 5 with no \\restrict before it"},
      {"a second \\restrict in force", "\\restrict abc\nSELECT 1;\n\\restrict abd\n", "\nSELECT 1;\n\n",
       "a \\restrict on line 3 while the one on line 1 is in force"},
      // Line numbers as they stand after pg_dump's comment header.
      {"another key after a header", "--\n-- PostgreSQL database dump\n--\n\n\\restrict abc\nSELECT 1;\n\\unrestrict abd\n",
       "--\n-- PostgreSQL database dump\n--\n\n\nSELECT 1;\n\n",
       "a \\unrestrict on line 7 with a key other than that of the \\restrict on line 5"},
      {"a second \\restrict after a header", "--\n-- dump\n--\n\\restrict abc\nSELECT 1;\n\nSELECT 2;\n\\restrict abd\n",
       "--\n-- dump\n--\n\nSELECT 1;\n\nSELECT 2;\n\n", "a \\restrict on line 8 while the one on line 4 is in force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RestrictLines r = withoutRestrictLines(c.sql);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.fault, c.fault);
  }
}

// Where the first part of a text too long for one run may end: after a line that ends a statement,
// outside comments, within the limit.
TEST(SqlScan, LastLineEndingAStatementWithinALimit) {
  struct Case {
    const char* what;
    std::string sql;
    std::size_t limit;
    std::size_t line;  // 0 when there is none
  };
  const std::string rows = "\\restrict k1\nINSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2);\nINSERT INTO t VALUES (3);\n";
  const std::string rule = "SELECT 1;\nCREATE RULE r AS\n    ON INSERT TO public.t DO ( INSERT INTO public.a (x)\n  VALUES "
                           "(1);\n INSERT INTO public.a (x)\n  VALUES (2);\n);\n";
  const Case cases[] = {
      {"the whole text fits", rows, 1000, 4},
      // Line 3 ends at byte 65 with its line break: a limit of 65 takes it, 64 does not.
      {"up to the limit", rows, 65, 3},
      {"a byte short of a line's break", rows, 64, 2},
      {"none within", rows, 20, 0},
      {"a comment after the end", "SELECT 1; -- one\nSELECT 2;", 100, 1},
      {"two statements on a line", "SELECT 1; SELECT 2;\nSELECT 3", 100, 1},
      {"a line break inside a block comment", "SELECT 1; /* a\nb */\nSELECT 2", 100, 2},
      {"nested block comments", "SELECT 1; /* a /* b */\n*/\nSELECT 2", 100, 2},
      // Line 1 ends inside the outer comment, which the inner one's end leaves open.
      {"a line break inside a nested comment", "SELECT 1; /* a /* b */\n*/ SELECT 2", 100, 0},
      // A ";" in a line comment ends nothing: line 2 ends inside the table's definition.
      {"a line comment inside a statement", "CREATE TABLE u (\na int, -- the id; never null\nb int\n);\n", 50, 0},
      {"a block comment cut by the limit", "SELECT 1; /* a\nb */\nSELECT 2", 16, 0},
      {"a statement going on", "SELECT 1\n, 2;\nSELECT 3\n", 100, 2},
      {"a string going on past a line", "SELECT 'a;\nb';\nSELECT 3\n", 100, 2},
      {"a routine's body", "CREATE FUNCTION f() RETURNS int BEGIN ATOMIC SELECT 1;\nEND;\nSELECT 2;", 100, 2},
      // A rule's actions, as pg_dump writes them, are one statement: the limit falls in the line of
      // the second action, and the rule's first action ends no statement.
      {"a rule's actions", rule, 131, 1},
      {"a rule's actions, the limit after it", rule, 200, 7},
      // psql counts no parenthesis below none.
      {"a \")\" with none open", "SELECT 1);\nSELECT (2;\n", 100, 1},
      {"line ends of a Windows editor", "SELECT 1;\r\nSELECT 2;\r\n", 100, 2},
      {"no statement", "-- a;\n/* b; */\n", 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lastLineEndingAStatement(c.sql, c.limit), c.line);
  }
}

TEST(SqlScan, DestructiveFormsAfterNormalising) {
  struct Case {
    std::string sql;
    bool destructive;
  };
  const Case cases[] = {
      {"DROP TABLE t", true},
      {"DROP/**/TABLE t", true},
      {"drop/* x /* nested */ */table t", true},
      {"drop\ttable t", true},
      {"drop -- why\n  table t", true},
      {"DROP\n/*a*/\n--b\nSCHEMA s", true},
      {"drop table\"t\"", true},
      {"DROP/**/TABLE \"Odd \"\" name\"", true},
      {"truncate\"t\"", true},
      {"-- TRUNCATE t later\nSELECT 1", true},  // the text as written still counts
      {"select 'drop table t'", true},
      {"select 1 /* drop */ -- table\n", false},
      {"DROPTABLE x", false},
      {"drop index i; create table t (x int)", false},
      {"select x_truncate()", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDestructiveSql(c.sql), c.destructive) << c.sql;
  }
  EXPECT_EQ(scanSql("DROP/**/TABLE   -- x\n\t\"a\"  ;").normalized, "DROP TABLE \"a\" ;");
}

// A schema file or migration as one transaction: what is refused before it runs (the byte-order
// mark an editor writes is no part of the SQL), and where a failed run stopped, read from what
// psql printed of the results.
TEST(PsqlScript, RefusalsAndWhereAFailedRunStopped) {
  EXPECT_EQ(withoutByteOrderMark("\xEF\xBB\xBF" "CREATE TABLE t (x int);"), "CREATE TABLE t (x int);");
  EXPECT_EQ(withoutByteOrderMark("CREATE TABLE t (x int);\xEF\xBB\xBF"), "CREATE TABLE t (x int);\xEF\xBB\xBF");
  EXPECT_EQ(withoutByteOrderMark("\xEF\xBB" "CREATE"), "\xEF\xBB" "CREATE");

  struct RefusalCase {
    std::string sql;
    std::string refusal;  // its start; "" when the SQL may run
  };
  const RefusalCase refusals[] = {
      {"CREATE TABLE t (x int);\nCOPY t (x) FROM stdin;\n1\n2\n\\.\n", "COPY … FROM STDIN (psql's form for rows"},
      {"copy t from STDIN", "COPY … FROM STDIN"},
      {"CREATE TABLE t (x int);\n\\i other.sql\n", "psql meta-commands"},
      {"CREATE TABLE notes (x int); COMMIT; CREATE TABLE tags (x int); SELECT 1/0;",
       "transaction control (COMMIT): init.sql runs in one transaction of its own"},
      {"COPY t TO STDOUT; SELECT 'COMMIT; \\x'; -- COPY t FROM stdin", ""},
  };
  for (const RefusalCase& c : refusals) {
    SCOPED_TRACE(c.sql);
    const std::string refusal = sqlScriptRefusal(c.sql, "init.sql");
    EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal);
    EXPECT_EQ(refusal.empty(), c.refusal.empty());
  }

  const std::string sql = "CREATE TABLE a (x int);\nINSERT INTO a VALUES (1) RETURNING x;\n\nSELECT 'a\nb' AS q;\n"
                          "SELECT 1/0 -- the last\n  ;\n";
  const std::string head = "********* QUERY **********\n" + sql + "\n**************************\n\n";
  struct StopCase {
    const char* what;
    std::string log;
    std::string output;
    std::string at;
  };
  const StopCase stops[] = {
      {"at the first", head, "ERROR:  permission denied for schema public\n", "statement 1 (line 1): CREATE TABLE a (x int)"},
      {"after a table and its tag", head + "CREATE TABLE\n x \n---\n 1\n(1 row)\n\nINSERT 0 1\n", "ERROR:  x\n",
       "statement 3 (line 4): SELECT 'a b' AS q"},
      {"at the last, rows of lines of their own",
       head + "CREATE TABLE\n x \n---\n 1\n(1 row)\n\nINSERT 0 1\n q \n---\n a+\n b\n(1 row)\n\n",
       "ERROR:  division by zero\n", "statement 4 (line 6): SELECT 1/0"},
      {"every statement ran",
       head + "CREATE TABLE\n x \n---\n 1\n(1 row)\n\nINSERT 0 1\n q \n---\n a+\n b\n(1 row)\n\n ?column? \n"
              "----------\n        1\n(1 row)\n\n",
       "ERROR:  deferred constraint\n", "the commit, after the last statement"},
      // When none ran, the server's position says which statement failed: the first, or any when
      // the server refused the whole text (a syntax error).
      {"the server's position in the text", head,
       "ERROR:  relation \"nope\" does not exist\nLINE 4: SELECT 'a\n               ^\n", "statement 3 (line 4): SELECT 'a b' AS q"},
      {"a position after the last statement", head, "ERROR:  syntax error at end of input\nLINE 8: \n        ^\n",
       "statement 4 (line 6): SELECT 1/0"},
      // A position in a query run inside a DO block or a function, which psql shows as QUERY, is
      // not one in the text: the results decide.
      {"a line of a body", head + "CREATE TABLE\n",
       "ERROR:  column \"nope\" does not exist\nLINE 1: SELECT nope\n               ^\nQUERY:  SELECT nope\n"
       "CONTEXT:  PL/pgSQL function inline_code_block line 2 at PERFORM\n",
       "statement 2 (line 2): INSERT INTO a VALUES (1) RETURNING x"},
      {"a line of a body, none ran", head,
       "ERROR:  column \"nope\" does not exist\nLINE 1: nope\n        ^\nQUERY:  nope\n",
       "statement 1 (line 1): CREATE TABLE a (x int)"},
      // A warning's position before the error is the warning's.
      {"a warning with a position first", head,
       "WARNING:  variable \"a\" shadows a previously defined variable\nLINE 4: SELECT 'a\n        ^\nERROR:  x\n",
       "statement 1 (line 1): CREATE TABLE a (x int)"},
      {"a log of another text", "********* QUERY **********\nSELECT 2\n**************************\n\n", "ERROR:  x\n", ""},
      {"no log", "", "ERROR:  x\n", ""},
      {"more results than statements", head + "A\nB\nC\nD\nE\nF\n", "ERROR:  x\n", ""},
  };
  for (const StopCase& c : stops) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failedStatementAt(sql, c.log, c.output), c.at);
  }
  // Two statements on the line of the position: the caret's column tells which, also where psql
  // cut the line's start ("...") and a tab stands as one blank.
  const std::string oneLine = "SELECT 1;\n\tSELECT 2; SELECT (((;";
  const std::string oneLineLog = "********* QUERY **********\n" + oneLine + "\n**************************\n\n";
  EXPECT_EQ(failedStatementAt(oneLine, oneLineLog, "ERROR:  syntax error at or near \";\"\nLINE 2:  SELECT 2; SELECT (((;\n"
                                                   "                             ^\n"),
            "statement 3 (line 2): SELECT (((");
  EXPECT_EQ(failedStatementAt(oneLine, oneLineLog, "ERROR:  syntax error at or near \";\"\nLINE 2: ...2; SELECT (((;\n"
                                                   "                        ^\n"),
            "statement 3 (line 2): SELECT (((");
  EXPECT_EQ(failedStatementAt(oneLine, oneLineLog, "ERROR:  x\nLINE 2:  SELECT 2; SELECT (((;\n         ^\n"),
            "statement 2 (line 2): SELECT 2");
  // A rule's actions stand inside its statement: the results of those before it and the server's
  // position in it name the statements as the server counts them.
  const std::string rule = "CREATE TABLE a (x int);\nCREATE RULE r AS ON INSERT TO t DO ( INSERT INTO a (x)\n  VALUES (1);\n"
                           " INSERT INTO a (x)\n  VALUES (2);\n);\nSELECT 1/0;\n";
  const std::string ruleLog = "********* QUERY **********\n" + rule + "\n**************************\n\n";
  EXPECT_EQ(failedStatementAt(rule, ruleLog + "CREATE TABLE\nCREATE RULE\n", "ERROR:  division by zero\n"),
            "statement 3 (line 7): SELECT 1/0");
  EXPECT_EQ(failedStatementAt(rule, ruleLog, "ERROR:  relation \"a\" does not exist\nLINE 4:  INSERT INTO a (x)\n"
                                             "                     ^\n"),
            "statement 2 (line 2): CREATE RULE r AS ON INSERT TO t DO ( INSERT INTO a (x) VALUE…");
  // A long statement is shortened to its first words.
  const std::string wide = "INSERT INTO a VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10), (11), (12)";
  EXPECT_EQ(failedStatementAt(wide, "********* QUERY **********\n" + wide + "\n**************************\n\n", "ERROR:  x"),
            "statement 1 (line 1): INSERT INTO a VALUES (1), (2), (3), (4), (5), (6), (7), (8),…");
  // Rows of COPY … TO STDOUT take any form: where the run stopped is not told by them, only by a
  // position in the text.
  const std::string copy = "COPY a TO STDOUT; SELECT 1/0;\nSELECT nope";
  const std::string copyLog = "********* QUERY **********\n" + copy + "\n**************************\n\n1\n";
  EXPECT_EQ(failedStatementAt(copy, copyLog, "ERROR:  x"), "");
  EXPECT_EQ(failedStatementAt(copy, copyLog, "ERROR:  x\nLINE 2: SELECT nope\n               ^\n"),
            "statement 3 (line 2): SELECT nope");
}

TEST(PsqlCsv, RowsAsObjects) {
  EXPECT_EQ(psqlCsvRows("work_mem\n4MB\n"), nlohmann::json::parse(R"([{"work_mem":"4MB"}])"));
  EXPECT_EQ(psqlCsvRows("QUERY PLAN\nSeq Scan on t  (cost=0.00..1.50 rows=50 width=8)\n  Filter: (id > 3)\n"),
            nlohmann::json::parse(R"j([{"QUERY PLAN":"Seq Scan on t  (cost=0.00..1.50 rows=50 width=8)"},
                                       {"QUERY PLAN":"  Filter: (id > 3)"}])j"));
  EXPECT_EQ(psqlCsvRows("a,b,c,d\n,\"x,y\",\"q\"\"\",\"two\nlines\"\n"),
            nlohmann::json::parse(R"([{"a":"","b":"x,y","c":"q\"","d":"two\nlines"}])"));
  EXPECT_EQ(psqlCsvRows("name,setting\r\nx,1\r\n"), nlohmann::json::parse(R"([{"name":"x","setting":"1"}])"));
  EXPECT_EQ(psqlCsvRows("a,b\n"), nlohmann::json::array());
  EXPECT_EQ(psqlCsvRows(""), nlohmann::json::array());
  for (const char* bad : {"a,b\n1\n", "a\n\"open\n", "a\n\"x\"y\n", "a\nx\"y\n"}) {
    EXPECT_THROW(psqlCsvRows(bad), Error) << bad;
  }
}

// PATH's psql is the version wrapper: the newest version's binary runs, by version number; any
// other psql, or no version the wrapper would pass on, runs as found.
TEST(PsqlProgram, TheWrapperGivesWayToTheNewestVersionsBinary) {
  struct Case {
    std::string label;
    std::vector<std::string> versions;  // folders under the binary root with bin/psql
    bool pathIsWrapper;
    std::string want;  // a version's binary ("15"), or "psql"
  };
  const std::vector<Case> cases = {
      {"newest by number, not by text", {"9.6", "13", "15"}, true, "15"},
      {"minor versions", {"13", "9.6", "14"}, true, "14"},
      {"one version", {"15"}, true, "15"},
      {"newest before 13: the wrapper chooses", {"9.6", "12"}, true, "psql"},
      {"no version", {}, true, "psql"},
      {"another psql first on PATH", {"15"}, false, "psql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench::TempDir dir("psql-program");
    const std::string wrapper = dir.path("common/pg_wrapper"), root = dir.path("lib");
    bench::writeFile(wrapper, "#!/usr/bin/perl\n", 0755);
    for (const auto& v : c.versions) bench::writeFile(root + "/" + v + "/bin/psql", "#!/bin/sh\n", 0755);
    // Folders the wrapper passes over: no binary, a name that is no version, a binary not executable.
    ::mkdir((root + "/16").c_str(), 0755);
    bench::writeFile(root + "/17/bin/psql", "", 0644);
    bench::writeFile(root + "/common/bin/psql", "#!/bin/sh\n", 0755);
    ::mkdir(dir.path("bin").c_str(), 0755);
    const std::string found = dir.path("bin/psql");
    if (c.pathIsWrapper) {
      ASSERT_EQ(::symlink("../common/pg_wrapper", found.c_str()), 0);
    } else {
      bench::writeFile(found, "#!/bin/sh\n", 0755);
    }
    const std::string want = c.want == "psql" ? "psql" : root + "/" + c.want + "/bin/psql";
    EXPECT_EQ(psqlProgram(found, wrapper, root), want);
  }
  EXPECT_EQ(psqlProgram(""), "psql");
}

}  // namespace
}  // namespace vandu::apps
