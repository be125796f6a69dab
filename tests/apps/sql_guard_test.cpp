// The text checks that keep `app db` within its promises: statements that end or start a
// transaction inside a migration, destructive forms beyond DROP TABLE (DROP OWNED, DROP DOMAIN …
// CASCADE, a DO block running dynamic SQL, any of them inside a DO or function body), and names of
// functions a read-only query must not call, however they are quoted, qualified or escaped. Also
// how BEGIN ATOMIC bodies keep their ";", and how a statement's result is read for JSON.
#include "apps/sql_text.hpp"

#include <gtest/gtest.h>

namespace vandu::apps {
namespace {

TEST(SqlGuard, TransactionControlAtAnyStatementStart) {
  struct Case {
    std::string sql;
    std::string control;  // "" when there is none
  };
  const Case cases[] = {
      {"insert into t values (1); commit; insert into t values (2)", "COMMIT"},
      {"BEGIN;\ninsert into t values (1);\nCOMMIT;\n", "BEGIN"},
      {"insert into t values (1);\n/* done */ CoMmIt ;", "COMMIT"},
      {"insert into t values (1); -- x\nend", "END"},
      {"start transaction; select 1", "START"},
      {"select 1; abort", "ABORT"},
      {"select 1; rollback", "ROLLBACK"},
      {"select 1; rollback work", "ROLLBACK"},
      {"select 1; commit prepared 'x'", "COMMIT"},
      {"select 1; prepare transaction 'x'", "PREPARE"},
      // Savepoints stay inside the transaction, and PREPARE of a statement starts none.
      {"savepoint a; insert into t values (1); rollback to savepoint a; release a", ""},
      {"savepoint a; rollback work to a; rollback transaction to a", ""},
      {"prepare q as select 1; execute q", ""},
      // In strings, quoted names, comments and routine bodies these words start nothing.
      {"select 'commit', \"commit\", $$ ; commit; $$ -- ; commit\n/* ; commit */", ""},
      {"create function f() returns void language plpgsql as $$ begin commit; end $$", ""},
      {"do $$ begin insert into t values (1); end $$", ""},
      {"alter table t add column begin_at int; update t set begin_at = 1", ""},
      // Read as the server reads strings (standard_conforming_strings on): the quote after a
      // backslash ends a plain string, so the COMMIT stands on its own ...
      {"select 'a\\'; commit; --'", "COMMIT"},
      // ... and in an escape string it does not.
      {"select E'a\\'; commit; --'", ""},
      // A BEGIN ATOMIC body ends with END; its own statements, CASE … END inside, and END as a
      // label do not end the routine's statement.
      {"create function f(x int) returns int language sql\nbegin atomic\n  select case when x > 0 then 1 else 0 end as end;"
       "\n  select t.end from t;\nend;\ninsert into t values (1)",
       ""},
      {"CREATE OR REPLACE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC insert into t values (1); END; commit", "COMMIT"},
      // A routine named begin has no body there: the END after it is a COMMIT.
      {"create function begin() returns int language sql as 'select 1'; end; delete from t", "END"},
      {"create function f() returns int language sql begin (atomic); end", "END"},
      // CASE and END may stand as bare column labels in a body; neither hides what follows the
      // body's own END.
      {"create function f() returns int language sql begin atomic select 1 case; end; commit; delete from t", "COMMIT"},
      {"create function f() returns int language sql begin atomic select 1 case; select 2 case; end; end", "END"},
      {"create function f() returns int language sql begin atomic select 1 end; end; insert into t values (1)", ""},
      {"create function f() returns int language sql begin atomic end; end", "END"},
      {"create procedure p() language sql begin atomic select 1; commit; end", "COMMIT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transactionControlIn(c.sql), c.control) << c.sql;
  }
}

TEST(SqlGuard, BeginAtomicBodyIsOneStatement) {
  SqlScan s = scanSql(
      "create function f() returns int language sql begin atomic select 1; select case when true then 2 end; end;"
      " select 3");
  EXPECT_EQ(s.statements, 2u);
  EXPECT_EQ(s.firstStatement,
            "create function f() returns int language sql begin atomic select 1; select case when true then 2 end; end");
  // Outside a routine definition BEGIN ATOMIC is no body.
  EXPECT_EQ(scanSql("select begin atomic; select 2").statements, 2u);
}

TEST(SqlGuard, DestructiveReasons) {
  struct Case {
    std::string sql;
    std::string reason;
  };
  const std::string classic = "DROP TABLE / DROP DATABASE / DROP SCHEMA / TRUNCATE";
  const std::string owned = "DROP OWNED";
  const std::string dynamic = "DO block with EXECUTE";
  const Case cases[] = {
      {"drop table t", classic},
      {"DROP OWNED BY vandu", owned},
      {"drop/**/owned by vandu cascade", owned},
      {"drop -- all of it\n  owned by current_user", owned},
      {"do $$ begin drop owned by vandu; end $$", owned},
      {"DO $$ BEGIN EXECUTE 'DROP ' || 'TABLE t'; END $$", dynamic},
      {"do language plpgsql $x$ begin execute format('trun%s t', 'cate'); end $x$", dynamic},
      {"select 1; do $$ begin perform 1; EXECUTE 'x'; end $$", dynamic},
      {"DO 'BEGIN Execute ''x''; END'", dynamic},
      // An escape string may spell the word with escapes: its body cannot be read as written.
      {"DO E'BEGIN EXEC\\x55TE ''x''; END'", dynamic},
      {"DO U&'BEGIN EXEC\\0055TE ''x''; END'", dynamic},
      // Hidden by comments inside a DO or function body, in any form of string, strings within
      // strings too.
      {"DO $$ BEGIN DROP/**/TABLE t; END $$", classic},
      {"do $$ begin drop--x\ntable t; end $$", classic},
      {"create function f() returns void language plpgsql as $f$ begin drop/* a /* b */ */schema s cascade; end $f$", classic},
      {"create function f() returns void language plpgsql as 'begin drop/**/table t; end'", classic},
      {"create function f() returns void language plpgsql as E'begin drop\\x20table t; end'", classic},
      {"create function f() returns void language plpgsql as U&'begin drop\\0020table t; end'", classic},
      // A plain string holding a backslash is read both ways: psql may send it with
      // standard_conforming_strings off.
      {"create function f() returns void language plpgsql as 'begin drop\\ttable t; end'", classic},
      {"DO $a$ BEGIN PERFORM 1; EXECUTE $b$ DROP/**/TABLE t $b$; END $a$", dynamic},
      {"create function f() returns void language sql as $a$ select $b$ x $b$; select 'drop/**/owned by vandu' $a$", owned},
      {"DROP DOMAIN d CASCADE", "DROP DOMAIN … CASCADE"},
      {"drop domain if exists d, e cascade", "DROP DOMAIN … CASCADE"},
      {"do $$ begin drop /* x */ domain d cascade; end $$", "DROP DOMAIN … CASCADE"},
      // Any DROP … CASCADE takes what depends on the object with it (columns of a type, generated
      // columns of a function).
      {"DROP TYPE mood CASCADE", "DROP TYPE … CASCADE"},
      {"drop function if exists f(int) cascade", "DROP FUNCTION … CASCADE"},
      {"drop/**/materialized view v cascade", "DROP MATERIALIZED VIEW … CASCADE"},
      {"create function f() returns void language plpgsql as $$ begin <<l>> begin drop type t cascade; end; end $$",
       "DROP TYPE … CASCADE"},
      // SQL built at run time in any routine body: function, procedure, trigger function, in any
      // form of string, escapes decoded.
      {"create function f() returns void language plpgsql as $$ begin execute 'select 1'; end $$",
       "function or procedure body with EXECUTE"},
      {"CREATE OR REPLACE PROCEDURE p() LANGUAGE plpgsql AS $p$ BEGIN EXECUTE 'DR'||'OP TABLE victim'; END $p$",
       "function or procedure body with EXECUTE"},
      {"create function trg() returns trigger language plpgsql as 'begin ExEcUtE ''x''; return new; end'",
       "function or procedure body with EXECUTE"},
      {"create function f() returns void language plpgsql as E'begin exec\\x75te ''x''; end'",
       "function or procedure body with EXECUTE"},
      {"select $s$ create function g() returns int language plpgsql as $g$ begin return query execute 'x'; end $g$ $s$",
       "function or procedure body with EXECUTE"},
      // Not destructive: a DO block without dynamic SQL, EXECUTE of a prepared statement, the
      // words apart, a DROP clause of ALTER.
      {"DO $$ BEGIN INSERT INTO t VALUES (1); END $$", ""},
      {"create function f() returns int language plpgsql as $$ begin return 1; end $$; create trigger t before insert on x "
       "for each row execute function f()",
       ""},
      {"alter table t drop column c cascade; alter type mood drop attribute a cascade", ""},
      {"prepare q as select 1; execute q", ""},
      {"select 'drop', 'owned'; alter table t add column executed bool", ""},
      {"-- do $$ execute $$\nselect 1", ""},
      {"drop domain d; alter table t drop column c cascade", ""},
      {"create function f() returns text language sql as $$ select 'drop domain x' $$; select 'cascade'", ""},
      {"insert into notes values ('it''s /* not */ a drop of tea'), (E'\\x41 table')", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(destructiveSqlReason(c.sql), c.reason) << c.sql;
    EXPECT_EQ(isDestructiveSql(c.sql), !c.reason.empty()) << c.sql;
  }
}

TEST(SqlGuard, SettingChangesWhereverTheyStand) {
  struct Case {
    std::string sql;
    std::string change;  // "" when there is none
    std::string setting = "client_encoding";
  };
  const Case cases[] = {
      {"SET client_encoding = 'SJIS'", "SET client_encoding"},
      {"set Client_Encoding to 'BIG5'", "SET client_encoding"},
      {"SET SESSION client_encoding TO 'GBK'", "SET client_encoding"},
      {"set local \"client_encoding\" = 'GB18030'", "SET client_encoding"},
      {"SET client_encoding TO DEFAULT", "SET client_encoding"},
      {"select 1; RESET client_encoding", "SET client_encoding"},
      {"/* x */ set/**/names 'SJIS'", "SET NAMES"},
      {"SET SESSION NAMES 'BIG5'", "SET NAMES"},
      {"SELECT set_config('client_encoding', 'SJIS', false)", "set_config('client_encoding', …)"},
      {"select pg_catalog.set_config('CLIENT_ENCODING', 'GBK', true)", "set_config('client_encoding', …)"},
      {"select set_config(E'client\\x5fencoding', 'GBK', true)", "set_config('client_encoding', …)"},
      {"SELECT set_config('client_' || 'encoding', 'SJIS', false)", "set_config with a setting named at run time"},
      {"select set_config(n, 'SJIS', false) from (values ('x')) v(n)", "set_config with a setting named at run time"},
      {"update pg_catalog.pg_settings set setting = 'SJIS' where name like 'client%'", "UPDATE pg_settings"},
      // The name as the server decodes it: Unicode escapes with an escape character of their own
      // (in any form of string), quoted, schema-qualified.
      {"SELECT U&\"set!005fconfig\" UESCAPE '!'('client_encoding','SJIS',false)", "set_config('client_encoding', …)"},
      {"SELECT pg_catalog.U&\"set!005fconfig\" UESCAPE '!' ('client_encoding','LATIN1',false)",
       "set_config('client_encoding', …)"},
      {"select U&\"set#005Fconfig\" /* c */ uescape $$#$$ (U&'client_encoding', 'SJIS', false)",
       "set_config with a setting named at run time"},
      {"SELECT U&\"set\\005fconfig\"('client_encoding', 'SJIS', false)", "set_config('client_encoding', …)"},
      {"SELECT \"pg_catalog\".\"set_config\"('client_encoding', 'SJIS', false)", "set_config('client_encoding', …)"},
      {"SET U&\"client!005fencoding\" UESCAPE '!' = 'SJIS'", "SET client_encoding"},
      // In bodies and strings, which run later: a routine's SET clause, a body's SET statement.
      {"create function f() returns void language sql set client_encoding = 'SJIS' as $$ select 1 $$", "SET client_encoding"},
      {"DO $$ BEGIN SET client_encoding = 'SJIS'; END $$", "SET client_encoding"},
      {"create function f() returns void language plpgsql as 'begin perform set_config(''client_encoding'', ''BIG5'', false); "
       "end'",
       "set_config('client_encoding', …)"},
      // A string is read as SQL too: EXECUTE may run it.
      {"select 'set client_encoding = ''SJIS'''", "SET client_encoding"},
      // Reading it, other settings, the words apart, in comments, or a column: no change.
      {"show client_encoding; select current_setting('client_encoding')", ""},
      {"SELECT set_config('search_path', 'public', false); set statement_timeout = 0", ""},
      {"select 'set', 'client_encoding', $$ names $$ -- set client_encoding\n/* set names */", ""},
      {"update t set names = 'a'; alter table t add column names text", ""},
      // An escape character the server refuses leaves the name as written: no such function.
      {"SELECT U&\"set!005fconfig\" UESCAPE '!!'('client_encoding','SJIS',false)", ""},
      // standard_conforming_strings the same way; NAMES is the client encoding's alone.
      {"SET standard_conforming_strings = off", "SET standard_conforming_strings", "standard_conforming_strings"},
      {"alter database shop set Standard_Conforming_Strings to off", "SET standard_conforming_strings",
       "standard_conforming_strings"},
      {"create function flip() returns text language sql as $$ select set_config('standard_' || 'conforming_strings', "
       "'off', false) $$",
       "set_config with a setting named at run time", "standard_conforming_strings"},
      {"select pg_catalog.set_config('standard_conforming_strings', 'off', false)",
       "set_config('standard_conforming_strings', …)", "standard_conforming_strings"},
      {"set names 'SJIS'; select set_config('client_encoding', 'SJIS', false); show standard_conforming_strings", "",
       "standard_conforming_strings"},
      // A SET of the value every run has (as a dump's header writes it) is no change, in every
      // spelling PostgreSQL takes for it; another value, DEFAULT, several values, a name with other
      // bytes or one computed at run time is.
      {"SET client_encoding = 'UTF8';", ""},
      {"set client_encoding to utf8; SET SESSION client_encoding = 'utf-8'; SET LOCAL client_encoding TO 'Unicode'", ""},
      {"SET client_encoding = \"UTF_8\"; SET client_encoding = E'UTF8'; set client_encoding = $$u.t.f.8$$", ""},
      {"SET NAMES 'UTF8'; set local names 'utf-8'", ""},
      {"DO $$ BEGIN SET client_encoding = 'UTF8'; END $$", "SET client_encoding"},
      {"SET client_encoding = 'UTF8'; SET client_encoding = 'SJIS'", "SET client_encoding"},
      {"SET client_encoding = 'UTF8', 'SJIS'", "SET client_encoding"},
      {"SET client_encoding = 'UTF16'", "SET client_encoding"},
      {"SET client_encoding = 'UTF8\xC2\xA0'", "SET client_encoding"},
      {"SET client_encoding = 6", "SET client_encoding"},
      {"SET client_encoding TO DEFAULT", "SET client_encoding"},
      {"SET client_encoding FROM CURRENT", "SET client_encoding"},
      {"SET NAMES utf8", "SET NAMES"},
      {"SET NAMES", "SET NAMES"},
      {"SELECT set_config('client_encoding', 'UTF8', false)", "set_config('client_encoding', …)"},
      {"alter role vandu set client_encoding = 'UTF8'", "SET client_encoding"},
      {"SET standard_conforming_strings = on;", "", "standard_conforming_strings"},
      {"SET standard_conforming_strings TO 'on'; set local standard_conforming_strings = true; SET "
       "standard_conforming_strings = 1; SET standard_conforming_strings = yes; SET standard_conforming_strings = 'T'",
       "", "standard_conforming_strings"},
      {"SET standard_conforming_strings = 'o'", "SET standard_conforming_strings", "standard_conforming_strings"},
      {"SET standard_conforming_strings = 'on '", "SET standard_conforming_strings", "standard_conforming_strings"},
      {"SET standard_conforming_strings = 10", "SET standard_conforming_strings", "standard_conforming_strings"},
      {"SET standard_conforming_strings TO DEFAULT", "SET standard_conforming_strings", "standard_conforming_strings"},
      {"RESET standard_conforming_strings", "SET standard_conforming_strings", "standard_conforming_strings"},
      {"alter database shop set standard_conforming_strings = on", "SET standard_conforming_strings",
       "standard_conforming_strings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settingChangeIn(c.sql, c.setting), c.change) << c.sql;
    if (c.setting == "client_encoding") {
      EXPECT_EQ(clientEncodingChangeIn(c.sql), c.change) << c.sql;
    }
  }
}

TEST(SqlGuard, DestructiveStringsNestedBeyondReadingCount) {
  std::string sql = "x";
  // Each level a dollar quote of its own around the one inside.
  for (int level = kSqlStringDepth + 1; level > 0; --level) sql = "$q" + std::to_string(level) + "$" + sql + "$q" + std::to_string(level) + "$";
  EXPECT_EQ(destructiveSqlReason("select " + sql), "SQL nested too deep in strings");
  std::string fine = "x";
  for (int level = kSqlStringDepth; level > 0; --level) fine = "$q" + std::to_string(level) + "$" + fine + "$q" + std::to_string(level) + "$";
  EXPECT_EQ(destructiveSqlReason("select " + fine), "");
}

TEST(SqlGuard, FunctionsRefusedToReadOnlyQueriesWhateverTheSpelling) {
  const std::string writes = "it writes even in a read-only transaction";
  const std::string runsText = "it runs SQL given as text, which these checks cannot read";
  const std::string signals = "it signals other sessions";
  struct Case {
    std::string sql;
    std::string found;  // the name found, in lower case; "" when none
    std::string why = "";
  };
  const Case cases[] = {
      {"SELECT lo_from_bytea(424242, 'x')", "lo_from_bytea", writes},
      {"select count(LO_FROM_BYTEA(0, repeat('x', 1000)::bytea)) from generate_series(1, 200)", "lo_from_bytea", writes},
      {"select pg_catalog.lo_put(424242, 0, 'y')", "lo_put", writes},
      {"select \"pg_catalog\" . \"lo_unlink\"(424242)", "lo_unlink", writes},
      {"select \"LO_UNLINK\"(1)", "lo_unlink", writes},
      {"select \"DBLINK_Exec\"('x'), \"dblink\x1b[2J\"('y')", "dblink_exec", writes},
      {"select \"dblink\x1b[2J\"('y')", "dblink", writes},
      {"select lo_create(0), lo_creat(-1)", "lo_create", writes},
      {"select lowrite(lo_open(1, 131072), 'x')", "lowrite", writes},
      {"select lo_truncate64(0, 1)", "lo_truncate64", writes},
      {"select lo_import('/etc/hosts'), lo_export(1, '/tmp/x')", "lo_import", writes},
      {"select pg_notify('chan', 'x')", "pg_notify", writes},
      {"select Pg_Notify/**/('chan', 'x')", "pg_notify", writes},
      {"select pg_logical_emit_message(false, 'p', 'x')", "pg_logical_emit_message", writes},
      {"select * from dblink('dbname=x', 'delete from t') as r(a int)", "dblink", writes},
      {"select public.dblink_exec('delete from t')", "dblink_exec", writes},
      {"select dblink_send_query('c', 'delete from t'), dblink_open('c', 'x')", "dblink_send_query", writes},
      // Unicode escapes in a quoted name, with the default and with a chosen escape character.
      {"select U&\"lo\\005funlink\"(1)", "lo_unlink", writes},
      {"select u&\"\\+00006C\\+00006F_put\"(1, 0, 'x')", "lo_put", writes},
      {"select U&\"pg!005fnotify\" UESCAPE '!' ('c', 'x')", "pg_notify", writes},
      // SQL given as text runs out of sight of the name check.
      {"select query_to_xml('select lo_'||'unlink(1)', true, false, '')", "query_to_xml", runsText},
      {"select pg_catalog.\"query_to_xmlschema\"('select 1', true, false, '')", "query_to_xmlschema", runsText},
      {"select QUERY_TO_XML_AND_XMLSCHEMA('select 1', true, false, '')", "query_to_xml_and_xmlschema", runsText},
      {"select cursor_to_xml('c', 1, false, false, ''), cursor_to_xmlschema('c', false, false, '')", "cursor_to_xml", runsText},
      {"select cursor_to_xmlschema('c', false, false, '')", "cursor_to_xmlschema", runsText},
      {"select * from ts_stat('select v from docs')", "ts_stat", runsText},
      {"select ts_rewrite('a'::tsquery, 'select t, s from aliases')", "ts_rewrite", runsText},
      // Other sessions, also of other databases.
      {"select pg_terminate_backend(pid) from pg_stat_activity where datname = 'dashboard'", "pg_terminate_backend", signals},
      {"select \"pg_cancel_backend\"(1)", "pg_cancel_backend", signals},
      // Readers, strings, comments and names that merely contain one of them.
      {"select lo_get(1), loread(lo_open(1, 262144), 10)", ""},
      {"select 'lo_unlink(1)', $$pg_notify$$ -- lo_put\n/* dblink query_to_xml */", ""},
      {"select notify, lo_puts, my_lo_unlink(), query_to_xml_x, table_to_xml('t', true, false, '') from t", ""},
      {"select E'lo_put\\'', \"lo_put \", 'pg_terminate_backend'", ""},
  };
  for (const auto& c : cases) {
    auto found = readOnlyRefusalIn(c.sql);
    EXPECT_EQ(found ? found->name : "", c.found) << c.sql;
    EXPECT_EQ(found ? found->why : "", c.why) << c.sql;
  }
}

TEST(SqlGuard, ReadStatementsAndTheirResultForms) {
  struct Case {
    std::string sql;
    bool read;
    SqlResultForm form;
  };
  using F = SqlResultForm;
  const Case cases[] = {
      {"select 1", true, F::Rows},
      {"-- c\n/* a /* b */ c */ WITH x AS (select 1) select * from x", true, F::Rows},
      {"with insert as (select 1 as a) select * from insert", true, F::Rows},
      {"with recursive r(n) as (select 1 union all select n + 1 from r where n < 3) select n from r", true, F::Rows},
      {"(select 1) union (select 2)", false, F::Rows},
      {"values (1), (2)", false, F::Rows},
      {"table t", false, F::Rows},
      {"show work_mem", true, F::Utility},
      {"EXPLAIN select 1", true, F::Utility},
      // Comments nest as the server nests them: what follows the outer one is the statement.
      {"/* /* */ SELECT */ delete from t", false, F::Command},
      {"/* /* */ */ select 1", true, F::Rows},
      {"\"select\" from t", false, F::Command},
      {"selected", false, F::Command},
      {"insert into t values (1) returning id, name", false, F::Returning},
      {"UPDATE t SET a = 1 RETURNING *", false, F::Returning},
      {"delete from t where id in (select id from u returning_ids) returning id", false, F::Returning},
      {"with d as (select 5 as id) insert into t select id from d returning id", true, F::Returning},
      {"with d as (delete from t returning *) select * from d", true, F::Rows},
      {"with d as (delete from t returning *) insert into u select * from d", true, F::Command},
      {"insert into t values (1)", false, F::Command},
      {"insert into t select * from u where x in (select 1 from v returning x)", false, F::Command},
      {"create table t (x int)", false, F::Command},
      {"merge into t using u on t.id = u.id when matched then delete", false, F::Command},
  };
  for (const auto& c : cases) {
    const SqlScan scan = scanSql(c.sql);
    EXPECT_EQ(isReadStatement(scan), c.read) << c.sql;
    EXPECT_EQ(resultFormOf(scan), c.form) << c.sql;
  }
}

}  // namespace
}  // namespace vandu::apps
