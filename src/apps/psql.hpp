// The one way the tool runs `psql` against an app's database: host 127.0.0.1, role vandu, the
// database named like the app, ON_ERROR_STOP, the password in the environment, and a psql that
// ends with this process (a killed vandu leaves no psql running on behind it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vandu::base {
struct RunOptions;
}

namespace vandu::apps {

struct PsqlOptions {
  // Runs every transaction read-only (PGOPTIONS "-c default_transaction_read_only=on"): a writing
  // statement fails in PostgreSQL. Strings are read with standard_conforming_strings on, as scanSql
  // reads them, whatever the database's own setting. runPsqlStatement also rolls the statement's
  // transaction back.
  bool readOnly = false;
  // Strings read with standard_conforming_strings on (PGOPTIONS), so psql and the server end each
  // string where scanSql does.
  bool standardStrings = false;
  // Standard error apart, in PsqlResult::errors (else it joins standard output).
  bool separateErrors = false;
};

struct PsqlResult {
  std::string output;  // standard output, and standard error too unless kept apart
  std::string errors;  // standard error when kept apart
  std::string error;   // "" when psql exited 0; else "exit status 3", or why it could not start
  // After a failed runPsqlScript: where the SQL stopped, for people (see failedStatementAt).
  std::string failedAt;
  bool ok() const { return error.empty(); }
};

// The program runPsql starts, given `found`, the `psql` that PATH names ("" when none). On Debian
// that is postgresql-common's wrapper (`wrapper`), a Perl script that, for psql given a host,
// always starts the newest installed version's binary: vandu always names the host, so it runs
// that binary (`<binRoot>/<version>/bin/psql`) itself and spares every run the interpreter's
// start. Anything else (another psql first on PATH, no version under `binRoot`, a newest version
// before 13, for which the wrapper also picks a line-editing library) is run as found ("psql").
std::string psqlProgram(const std::string& found, const std::string& wrapper = "/usr/share/postgresql-common/pg_wrapper",
                        const std::string& binRoot = "/usr/lib/postgresql");

// The password of the role vandu: PGPASSWORD when it is set and not empty, else the instance's
// setting (the one app creation and first boot use).
std::string appDatabasePassword();

// The environment of every client of an app's database (psql, createdb), on top of this process's:
// PGPASSWORD set to appDatabasePassword(), the client encoding UTF8 (PGCLIENTENCODING), PGOPTIONS
// set to `options` (vandu's own session settings; unset when ""), and none of the variables by
// which the user's shell would change the session instead: a service (PGSERVICE, PGSERVICEFILE,
// PGSYSCONFDIR; a service's settings take precedence over PGCLIENTENCODING and PGOPTIONS), the
// session settings libpq sends from PGDATESTYLE, PGTZ and PGGEQO, and PGHOSTADDR, which would
// connect elsewhere than the host named. The session is then the database's and the role's own,
// as the app's connections have it (ALTER DATABASE / ALTER ROLE … SET change it for both), with
// vandu's settings on top. PGPORT stays: the connection names no port, the client's default
// applies. The variables of the connection's security, time limit and name change nothing the
// session reads or stores, and stay too.
void setAppDatabaseEnvironment(base::RunOptions& o, const std::string& options = "");

// Runs `psql -h 127.0.0.1 -U vandu -d <dbName> -v ON_ERROR_STOP=1 <args…>` in the environment of
// setAppDatabaseEnvironment, with the settings of `options` in PGOPTIONS: the client encoding is
// UTF8 whatever the database's or role's default or the environment; `stdinText`, when not
// empty, is its standard input (else it has none).
// psql is killed when this process ends, however it ends.
PsqlResult runPsql(const std::string& dbName, const std::vector<std::string>& args, const std::string& stdinText,
                   const PsqlOptions& options = {});

// A setting as a new session of the role vandu in an app's database starts with it: the database's
// and the role's defaults over the server's, without vandu's own settings.
struct SessionDefault {
  std::string value;   // "on", "off" …; "" when the server did not answer
  std::string source;  // where it comes from, as pg_settings names it: "default", "configuration
                       // file", "database" (ALTER DATABASE), "user" (ALTER ROLE), "database user"
                       // (ALTER ROLE … IN DATABASE) …
};
// standard_conforming_strings as the server answers for database `dbName` (one psql run).
SessionDefault standardStringsDefault(const std::string& dbName);

// Runs one statement with `psql <flags…> -c <statement>`. With options.readOnly the statement
// runs inside BEGIN READ ONLY … ROLLBACK (quietly, so the output is the statement's alone): what
// a function may still write in a read-only transaction (a large object, a notification) is
// never committed, and psql cut short leaves an open transaction the server rolls back.
PsqlResult runPsqlStatement(const std::string& dbName, const std::vector<std::string>& flags,
                            const std::string& statement, const PsqlOptions& options = {});

// The longest SQL text runPsqlScript sends: one argument of a program may hold at most 128 KiB
// (Linux's MAX_ARG_STRLEN, its closing NUL included).
inline constexpr std::size_t kMaxPsqlScriptBytes = 128 * 1024 - 1;

// Why `sql` cannot be sent as one command string, or "" when it can: a NUL byte (a C string ends
// there), more than kMaxPsqlScriptBytes, or a backslash as its first byte (psql would run such a
// -c as a meta-command).
std::string psqlScriptRefusal(std::string_view sql);

// Why a schema file or migration cannot run as the one transaction runPsqlScript makes of it, or
// "" when it can; worded to follow "refuses " ("migrate refuses …"), `subject` naming the SQL ("the
// migration", "init.sql"). Checked in this order: COPY … FROM STDIN (psql's form for rows given in
// the lines after it, which the server, sent the SQL whole, would read as SQL), a psql
// meta-command (a backslash outside quotes; also the "\." that ends such rows), and a statement
// that starts or ends a transaction (transactionControlIn), which would commit part of the SQL.
std::string sqlScriptRefusal(std::string_view sql, const std::string& subject);

// vandu's check after the text, a psql script that runPsqlScript gives psql on its standard input
// (-f -), run after the text in its transaction. It asks the server nothing: psql follows the
// client encoding the server reports after each command (its variable ENCODING), so no time limit
// the text set (statement_timeout, lock_timeout, idle_in_transaction_session_timeout) can cut it
// short. When the encoding is no longer UTF8 it prints "vandu-check-<nonce> client_encoding is
// <name>, not UTF8, at the end of the SQL" and fails (an unknown \pset option that holds the nonce),
// so psql rolls the transaction back; else it prints "vandu-check-<nonce> done". `nonce` is drawn
// anew for each run and reaches psql on its standard input alone, so no output of the text (a
// notice, a row) can pass for the check's.
std::string clientEncodingCheck(std::string_view nonce);

// Runs a whole SQL text (a schema file, a migration) as `psql --single-transaction -c <sql> -f -`:
// psql sends a -c text that does not start with a backslash to the server as it is, as one query
// message, and interprets nothing in it (no meta-command, no COPY data, no line-by-line reading
// in an encoding the text itself may change). The server reads the message once, in the client
// encoding the connection starts with (UTF8), before any of its statements runs, and runs them
// between psql's BEGIN and its COMMIT (ROLLBACK when one fails, which ON_ERROR_STOP makes psql
// send): a failing statement leaves nothing committed, and a procedure called may not commit.
// After the text, in the same transaction, clientEncodingCheck (psql's standard input) fails the
// run when a statement left the client encoding changed in a way no check of the text sees (SQL
// built at run time, an update of a view over pg_settings): the server would have sent the
// results after the change in that encoding, and psql's output would not be read as it was meant.
// Nothing is then committed, and failedAt says "the end: a statement changed the client encoding
// to LATIN1, which must stay UTF8"; where the check itself stopped psql otherwise (exit status 3
// without the check's last line, and an error psql names by its standard input), "the end:
// vandu's check of the client encoding after the SQL failed: <psql's words>"; else it is read from
// the text (failedStatementAt). The check's own lines are not in the output, but for its words of a
// changed encoding without the nonce. (A change undone before the end is not seen: only the output
// between is read wrongly.)
// Throws vandu::Error with psqlScriptRefusal's words before psql starts when the text cannot go
// so. psql starts without the user's ~/.psqlrc (-X), which could change how it reports; what it
// printed of the results goes to a private log too, from which a failed run's failedAt is read.
PsqlResult runPsqlScript(const std::string& dbName, const std::string& sql, const PsqlOptions& options = {});

// Where a failed run of `sql` as one command stopped, for people: "statement 3 (line 7): INSERT
// INTO t VALUES (1)" (the statement's number and first line in the text, its words shortened to
// one line), or "the commit, after the last statement" when every statement had run. Told by the
// results psql printed (`log`, as psql -L writes it: the query, then the results) for the
// statements before: each is one command tag, a table ending in its row count, or (INSERT, UPDATE
// or DELETE … RETURNING) both. When none ran (the first failed, or the server refused the whole
// text, as for a syntax error) or the results cannot be read so (COPY … TO STDOUT among the
// statements, a log not of this text), the position the server gave with the error decides: the
// "LINE n:" and caret in psql's `output` after its last "ERROR:", when they point into this text
// (not into a query run inside a DO block or a function, nor a notice's position before the
// error). "" when nothing tells.
std::string failedStatementAt(std::string_view sql, std::string_view log, std::string_view output);

// The rows of psql's --csv output (a header line, then one record per row; quoted fields may
// hold commas, quotes and line breaks) as a JSON array of objects keyed by column name, every
// value a string. Throws vandu::Error "csv: …" when the text is not such output.
nlohmann::json psqlCsvRows(std::string_view csv);

}  // namespace vandu::apps
