// The text checks that keep `app db` within its promises: statements that end or start a
// transaction inside a migration, destructive forms beyond DROP TABLE (DROP OWNED, a DO block
// running dynamic SQL), and names of functions that write even in a read-only transaction,
// however they are quoted, qualified or escaped. Also how BEGIN ATOMIC bodies keep their ";".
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
      // Not destructive: a DO block without dynamic SQL, EXECUTE outside a DO block, the words
      // apart.
      {"DO $$ BEGIN INSERT INTO t VALUES (1); END $$", ""},
      {"create function f() returns void language plpgsql as $$ begin execute 'select 1'; end $$", ""},
      {"prepare q as select 1; execute q", ""},
      {"select 'drop', 'owned'; alter table t add column executed bool", ""},
      {"-- do $$ execute $$\nselect 1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(destructiveSqlReason(c.sql), c.reason) << c.sql;
    EXPECT_EQ(isDestructiveSql(c.sql), !c.reason.empty()) << c.sql;
  }
}

TEST(SqlGuard, WritingFunctionsWhateverTheSpelling) {
  struct Case {
    std::string sql;
    std::string found;  // the name found, in lower case; "" when none
  };
  const Case cases[] = {
      {"SELECT lo_from_bytea(424242, 'x')", "lo_from_bytea"},
      {"select count(LO_FROM_BYTEA(0, repeat('x', 1000)::bytea)) from generate_series(1, 200)", "lo_from_bytea"},
      {"select pg_catalog.lo_put(424242, 0, 'y')", "lo_put"},
      {"select \"pg_catalog\" . \"lo_unlink\"(424242)", "lo_unlink"},
      {"select \"LO_UNLINK\"(1)", "lo_unlink"},
      {"select \"DBLINK_Exec\"('x'), \"dblink\x1b[2J\"('y')", "dblink_exec"},
      {"select \"dblink\x1b[2J\"('y')", "dblink"},
      {"select lo_create(0), lo_creat(-1)", "lo_create"},
      {"select lowrite(lo_open(1, 131072), 'x')", "lowrite"},
      {"select lo_truncate64(0, 1)", "lo_truncate64"},
      {"select lo_import('/etc/hosts'), lo_export(1, '/tmp/x')", "lo_import"},
      {"select pg_notify('chan', 'x')", "pg_notify"},
      {"select Pg_Notify/**/('chan', 'x')", "pg_notify"},
      {"select pg_logical_emit_message(false, 'p', 'x')", "pg_logical_emit_message"},
      {"select * from dblink('dbname=x', 'delete from t') as r(a int)", "dblink"},
      {"select public.dblink_exec('delete from t')", "dblink_exec"},
      // Unicode escapes in a quoted name, with the default and with a chosen escape character.
      {"select U&\"lo\\005funlink\"(1)", "lo_unlink"},
      {"select u&\"\\+00006C\\+00006F_put\"(1, 0, 'x')", "lo_put"},
      {"select U&\"pg!005fnotify\" UESCAPE '!' ('c', 'x')", "pg_notify"},
      // Readers, strings, comments and names that merely contain one of them.
      {"select lo_get(1), loread(lo_open(1, 262144), 10)", ""},
      {"select 'lo_unlink(1)', $$pg_notify$$ -- lo_put\n/* dblink */", ""},
      {"select notify, lo_puts, my_lo_unlink() from t", ""},
      {"select E'lo_put\\'', \"lo_put \"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writingFunctionIn(c.sql), c.found) << c.sql;
  }
}

}  // namespace
}  // namespace vandu::apps
