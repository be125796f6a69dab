// SQL text bound for an app's database, read the way PostgreSQL 15's own scanner and psql's read
// it: where its statements end, whether it holds a psql meta-command, and a form with comments
// and white space normalised for the checks of `app db`.
//
// Quoted strings ('…', with '' inside; E'…' also with backslash escapes, and '…' and N'…' too
// when standard_conforming_strings is off; B'…', X'…' and U&'…' always end like '…'), a string
// continued on a later line ('a' -- c<newline>'b', in the mode of the first part), dollar-quoted
// strings ($$…$$, $tag$…$tag$), quoted identifiers ("…", with "" inside), line comments (-- to
// the end of the line) and nested block comments (/* … */) are recognised; a semicolon, a
// parenthesis or a backslash counts only outside them. White space is space, tab, line feed,
// carriage return and form feed (not vertical tab, which PostgreSQL 15 and psql 15 read as a
// character of its own). A number or parameter runs on through letters written right after it
// (1e'…' is the number "1e" and a plain string). A ";" ends a statement only outside parentheses
// (a rule's actions, DO ( … ; … ), are part of its CREATE RULE) and outside the body of a routine
// written as BEGIN ATOMIC … END (part of its CREATE statement), as for psql and the server. One
// pass, linear in the length of the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandu::apps {

// One token of SQL text, outside comments.
struct SqlToken {
  enum class Kind {
    Word,              // a key word or unquoted identifier; text folded to lower case
    QuotedIdentifier,  // "…" or U&"…"; text is the name it stands for ("" made ", escapes decoded)
    String,            // every form of quoted string, as written (E'…', U&'…' and $tag$…$tag$ too)
    Number,
    Parameter,  // $1
    Symbol,     // any other character (operators one character at a time); ";" too
  };
  Kind kind;
  std::string text;
  std::size_t begin, end;  // its bytes in the text
  std::size_t statement;   // which statement it belongs to, from 0 (a ";" to the one it ends)
  // Which piece between semicolons it belongs to, from 0: every ";" outside quotes and comments
  // counts, also one inside a BEGIN ATOMIC body, so no statement start hides in a body that the
  // server may read otherwise.
  std::size_t segment;
};

struct SqlScan {
  // Statements holding at least one token: ";;" and comments alone make none.
  std::size_t statements = 0;
  // A backslash outside quoted strings, quoted identifiers and comments: psql would read it as
  // a meta-command (\c, \!, \o …) in a script.
  bool metaCommand = false;
  // The text ends inside a quoted string, a quoted identifier or a block comment.
  bool unterminated = false;
  // Every ")" closes an earlier "(", and none is left open.
  bool parensBalanced = true;
  // The first statement, from its first token to its last (comments between them kept, the
  // ";" and anything after it left out); "" when there is none.
  std::string firstStatement;
  // The whole text with each run of white space and comments made one space (and none at the
  // ends); quoted strings and identifiers as written.
  std::string normalized;
  // Every token, in order.
  std::vector<SqlToken> tokens;
};

// How a text is read. The server continues a string on a later line ('a'<newline>'b' is one
// string, in the mode of its first part); psql, which reads a script a line at a time, never
// does: after the line break a new string starts, in a mode of its own. psql finds its
// meta-commands and the ends of the statements it sends in its own reading, the server reads
// each statement it is sent in the other.
struct SqlReading {
  bool standardStrings = true;   // standard_conforming_strings on; off, '…' and N'…' read as E'…'
  bool continuedStrings = true;  // as the server reads; false as psql reads a script
};
SqlScan scanSql(std::string_view sql, SqlReading reading = {});

// `sql` without a leading UTF-8 byte-order mark (EF BB BF), which an editor may write at the start
// of a file: psql skips it in a file it reads, the server reads it as part of the first word.
std::string_view withoutByteOrderMark(std::string_view sql);

// pg_dump's own meta-commands. Since its minor releases of August 2025 every plain dump starts with
// a line "\restrict <key>" and ends with "\unrestrict <key>" (the same key, letters and digits):
// psql, running the dump, takes no other meta-command between them. The SQL texts of apps admit
// no meta-command at all, so these two change nothing of how psql runs such a text, and they are
// the only ones taken: each line of that form alone, at the start of a line where no statement
// is under way (as pg_dump writes it), read there as a meta-command both by psql running the text
// as a script and in the server's reading; the lines in psql's order (a \restrict, then at most
// the \unrestrict with its key, and again). A dump too long for one run is loaded in parts, and
// a later part ends with the \unrestrict whose \restrict stands in the first: a \unrestrict with
// no such line before it is taken too where it is the text's last command (nothing but white space
// and comments after it), which changes nothing of what runs before it.
struct RestrictLines {
  // The text with each such line made empty (its line break kept, so every other line keeps its
  // number and bytes); any other backslash left where it stands.
  std::string text;
  // Why the lines of that form are not in psql's order ("a \unrestrict on line 40 with a key
  // other than that of the \restrict on line 5" …), or "" when they are.
  std::string fault;
};
RestrictLines withoutRestrictLines(std::string_view sql);

// The last line of `sql` up to which a first part of at most `limit` bytes may hold it: a line
// that ends after the end (";") of a statement, outside any comment and parentheses, and whose
// line break stands within the first `limit` bytes. 0 when there is none: the first statement
// alone ends past them (or no statement ends). Only the first `limit` bytes are read.
std::size_t lastLineEndingAStatement(std::string_view sql, std::size_t limit);

// Where readings of `sql` other than the server's with standard_conforming_strings on (the reading
// of every run here, which sends the text whole) would see other tokens outside strings (other
// words, symbols, semicolons, backslashes or comments), so that psql's meta-commands and statement
// ends, or the statements a server runs, would stand elsewhere than the checks see them.
struct StringReadings {
  // psql reading it as a script (psql -f, by hand), which continues no string on a later line: an
  // E'…' string continued there, whose next part psql reads as a string of its own.
  bool differAsScript = false;
  // A reading with standard_conforming_strings off (the server's or psql's, in a session that starts
  // so or after a statement turned it off): a backslash before a quote in '…' or N'…', which then
  // does not end the string.
  bool differWithSettingOff = false;
};
StringReadings stringReadingsOf(std::string_view sql);

// A string whose backslashes psql running `sql` as a script reads otherwise than every run here.
// The server reads a text sent whole before any of its statements runs, with
// standard_conforming_strings on; psql sends each statement after those before it ran, to be read
// as the setting then stands. After a statement that changes the setting (settingChangeIn, other
// than setting it on), a backslash in '…', N'…' or U&'…' is an escape for psql and itself for
// the run here, until a statement sets it on again. (ALTER … SET changes other sessions, or a
// routine's run.)
struct BackslashAfterSettingChange {
  std::size_t at = 0;   // the string's first byte
  std::string change;   // what changed the setting before it ("SET standard_conforming_strings" …)
};
std::optional<BackslashAfterSettingChange> backslashAfterSettingChange(std::string_view sql);

// Whether `scan` (of one statement) is a read statement: its first token is SELECT, WITH, EXPLAIN
// or SHOW.
bool isReadStatement(const SqlScan& scan);

// What the first statement of `scan` gives back, for printing it as JSON.
enum class SqlResultForm {
  Rows,       // a query (SELECT, VALUES, TABLE, "(", WITH … SELECT): its rows, as a subquery
  Returning,  // INSERT, UPDATE or DELETE (also after WITH) with RETURNING: the rows returned
  Utility,    // SHOW or EXPLAIN, which cannot stand in a subquery: psql's rows of it
  Command,    // anything else: its command tag ("INSERT 0 1")
};
SqlResultForm resultFormOf(const SqlScan& scan);

// What makes `sql` destructive, or "" when nothing does:
// - "DROP TABLE / DROP DATABASE / DROP SCHEMA / TRUNCATE": the destructive pattern found in the
//   text as written (comments and strings included) or in its normalised form (so "DROP/**/TABLE"
//   and "drop -- x<newline>table" count too);
// - "DROP OWNED": DROP OWNED BY, which drops every object of a role, found the same way;
// - "DROP <kind> … CASCADE" (DROP DOMAIN, TYPE, FUNCTION … with CASCADE): dropping an object with
//   everything that depends on it, columns of existing tables included;
// - "DO block with EXECUTE", "function or procedure body with EXECUTE": a DO block, or a
//   function, procedure or trigger function defined in the text, whose body runs SQL built at
//   run time (the word EXECUTE in it, any case, escapes of its strings decoded), which no check of
//   the text can see through; a DO body in an escape or Unicode-escape string counts too.
// The text of every quoted string (a DO body, a function body, a string EXECUTE runs) is read as
// SQL and checked the same way, to a depth of kSqlStringDepth strings within strings; text nested
// deeper counts as destructive ("SQL nested too deep in strings").
inline constexpr int kSqlStringDepth = 8;
std::string destructiveSqlReason(std::string_view sql);
bool isDestructiveSql(std::string_view sql);

// What in `sql` would change the session's setting `setting` (client_encoding,
// standard_conforming_strings …), or "" when nothing does. Found, in the text and (as for
// destructiveSqlReason) in the text of its strings: "SET <setting>" (also SET SESSION/LOCAL, TO
// DEFAULT, RESET, ALTER … SET and a routine's SET clause), for client_encoding "SET NAMES" too,
// "set_config('<setting>', …)", "set_config with a setting named at run time" (a name that is not
// one string of its own could be this one) and "UPDATE pg_settings". Names are read as the server
// decodes them: quoted ("set_config"), schema-qualified (pg_catalog.set_config) or written with
// Unicode escapes (U&"set!005fconfig" UESCAPE '!'). A change made by SQL built at run time (EXECUTE
// of a computed text, a function created earlier) is out of sight. A SET statement that gives
// client_encoding UTF8 (any name PostgreSQL takes for it, SET NAMES too) or
// standard_conforming_strings on, the values every run here has, with one value written as it
// stands, is no change: a dump made by pg_dump starts with both.
std::string settingChangeIn(std::string_view sql, std::string_view setting);

// settingChangeIn for client_encoding. psql and the server read every later byte in the encoding
// the server last reported; in SJIS, BIG5, GBK, GB18030 and the like a byte of 0x80 or more takes
// the next byte with it, a backslash or quote included, so the text would no longer end its
// strings where these checks do.
std::string clientEncodingChangeIn(std::string_view sql);

// The first statement of `sql` that starts or ends a transaction (BEGIN, START TRANSACTION,
// COMMIT, END, ROLLBACK other than ROLLBACK TO a savepoint, ABORT, PREPARE TRANSACTION), as its
// leading key word in upper case, or "" when there is none. Inside one transaction such a
// statement would commit or abandon what came before it and let the rest run on its own. Every
// piece after a ";" counts as a statement start, also inside a BEGIN ATOMIC body (where no such
// statement may stand), except the END that closes the body.
std::string transactionControlIn(std::string_view sql);

// Whether a statement of the scanned text (any piece after a ";") is COPY … FROM STDIN, whose
// following lines psql reads as the rows to load rather than as SQL.
bool copiesFromStdin(const SqlScan& scan);

// A function a read-only query must not call, and why.
struct RefusedFunction {
  std::string name;  // as PostgreSQL resolves it, in lower case ("dblink" for an odd dblink name)
  std::string why;   // "it writes even in a read-only transaction", …
};

// The first call in `sql` of a function that a read-only transaction does not hold back:
// - the large-object writers (lo_create, lo_from_bytea, lo_put, lo_unlink …), pg_notify,
//   pg_logical_emit_message and dblink's functions, which change the database or reach beyond
//   it even in a read-only transaction;
// - those that run SQL given as text, out of sight of these checks: query_to_xml,
//   query_to_xmlschema, query_to_xml_and_xmlschema, cursor_to_xml, cursor_to_xmlschema, ts_stat
//   and ts_rewrite (whose query argument is SQL text);
// - those that signal other sessions: pg_terminate_backend, pg_cancel_backend.
// Names are matched as PostgreSQL resolves them, whatever their schema qualification, quoting or
// case; nullopt when there is none. A function that calls one of them is not seen here: the
// query's transaction is rolled back for the writers (see apps::PsqlOptions::readOnly).
std::optional<RefusedFunction> readOnlyRefusalIn(std::string_view sql);

}  // namespace vandu::apps
