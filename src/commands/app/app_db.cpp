// `vandu app db`: work on one app's PostgreSQL database without knowing how to reach it — apply
// its init.sql, run a one-shot write, run read-only queries (text or JSON rows), list its tables.
// Every command runs `psql` through apps::runPsql. A schema file or migration is read once and
// sent whole as one command string by apps::runSqlText, the one path of such texts (app create's
// schema step takes it too): the server reads it once, as the checks read it, and runs it in one
// transaction, so a failing statement applies nothing (a text that would end that transaction
// itself is refused); psql interprets none of it. A query reaches
// the server as one command string (-c) too, in a read-only transaction that is rolled back.
#include <optional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "apps/app_name.hpp"
#include "apps/psql.hpp"
#include "apps/sql_script.hpp"
#include "apps/sql_text.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "commands/app/app.hpp"
#include "commands/commands.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

cli::CommandPtr newAppDbApplyCmd();
cli::CommandPtr newAppDbMigrateCmd();
cli::CommandPtr newAppDbQueryCmd();
cli::CommandPtr newAppDbTablesCmd();
void printCsvAnswer(RunContext& ctx, const std::string& name, const std::string& statement, apps::PsqlOptions options,
                    bool tagAlone);

}  // namespace

cli::CommandPtr newAppDbCmd() {
  auto cmd = cli::Command::make({.use = "db", .short_ = "Database operations scoped to a single app"});
  cmd->addCommand(newAppDbApplyCmd());
  cmd->addCommand(newAppDbMigrateCmd());
  cmd->addCommand(newAppDbQueryCmd());
  cmd->addCommand(newAppDbTablesCmd());
  return cmd;
}

namespace {

// The app name of the argument: trimmed, valid, and with its folder in place.
std::string appDbTarget(const RunContext& ctx, const std::string& arg) {
  std::string name(base::trimSpace(arg));
  apps::validateAppName(name);
  apps::appDir(ctx.requireHome(), name);
  return name;
}

std::string trimmed(const std::string& s) { return std::string(base::trimSpace(s)); }

// The result lines of apply and migrate: the output on standard output after success; after a
// failure, where the SQL stopped (when psql's own message does not say) and the output on standard
// error. How psql ended ("exit status 1") is the command's error, printed once after them.
void printRunOutput(const base::IO& io, const apps::PsqlResult& r, const std::string& successLine, const std::string& failureWord) {
  std::string out = trimmed(r.output);
  if (r.ok()) {
    output::Success(io, successLine);
    if (!out.empty()) io.out() << output::OutsideText(io, out) << "\n";
  } else {
    output::Error(io, r.failedAt.empty() ? failureWord : failureWord + " at " + output::OutsideTextErr(io, r.failedAt));
    if (!out.empty()) io.err() << output::OutsideTextErr(io, out) << "\n";
  }
}

// ---- apply ------------------------------------------------------------------------------------

cli::CommandPtr newAppDbApplyCmd() {
  return cli::Command::make({
      .use = "apply <name>",
      .short_ = "Apply ~/apps/<name>/init.sql to the app's database",
      .long_ = "Apply ~/apps/<name>/init.sql to the app's database.\n\n"
               "init.sql is expected to be idempotent (CREATE TABLE IF NOT EXISTS, CREATE INDEX IF NOT EXISTS and\n"
               "the like), so applying it again is safe. App scaffolding calls this to materialise the schema.\n"
               "It runs in one transaction: when a statement fails, none of them is applied. It meets the checks\n"
               "of `vandu app db migrate` (all but its --force one): SQL that manages transactions itself (BEGIN,\n"
               "COMMIT …), psql meta-commands (\\c, \\i …; pg_dump's \\restrict and \\unrestrict lines are taken),\n"
               "COPY … FROM STDIN with its rows (dump with pg_dump --inserts), changes of the client encoding\n"
               "written in it, strings that psql and the server may end in different places or read otherwise\n"
               "(a backslash in '…' after the SQL turns standard_conforming_strings off) and text that is not\n"
               "UTF-8 are refused; SQL that leaves the client encoding changed otherwise fails, and none of it is\n"
               "applied. A schema past 131,071 bytes is loaded in parts: the refusal names the line the first\n"
               "part may end at, and the rest (a dump's closing \\unrestrict line with it) loads with migrate --file.",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppDbApply(ctx, args[0]);
      },
  });
}

}  // namespace

void runAppDbApply(RunContext& ctx, const std::string& arg) {
  std::string name = appDbTarget(ctx, arg);
  std::string file = ctx.requireHome() + "/apps/" + name + "/init.sql";
  const apps::SchemaFile schema = apps::readSchemaFile(file);
  if (schema.missing) throw Error("init.sql not found at " + file);
  if (!schema.error.empty()) {
    throw Error(fmt::format("cannot read {} ({}): make it a file this account can read", file, schema.error));
  }
  const apps::SqlTextRun run = apps::runSqlText(
      name, schema.text,
      {.command = "apply",
       .subject = "init.sql",
       .tooLongAdvice = [&](std::size_t lines) { return apps::splitSchemaAdvice(name, lines); }});
  if (run.refused()) throw Error(run.refusal);
  const apps::PsqlResult& r = run.result;
  if (ctx.json) {
    output::PrintJSON(ctx.io, nlohmann::json{{"app", name}, {"file", file}, {"output", trimmed(r.output)}, {"success", r.ok()}});
  } else {
    printRunOutput(ctx.io, r, "Applied " + file, "psql failed");
  }
  if (!r.ok()) throw Error(r.error);
}

namespace {

// ---- migrate ----------------------------------------------------------------------------------

struct MigrateOptions {
  std::string sql, file;
  bool force = false;
};

cli::CommandPtr newAppDbMigrateCmd() {
  auto opts = std::make_shared<MigrateOptions>();
  auto cmd = cli::Command::make({
      .use = "migrate <name>",
      .short_ = "Run a one-shot SQL statement against the app's database",
      .long_ = "Run a one-shot SQL statement against the app's database, read-write.\n\n"
               "DROP TABLE, DROP DATABASE, DROP SCHEMA and TRUNCATE are refused unless --force is given, as are\n"
               "DROP OWNED, any DROP … CASCADE, and DO blocks, functions, procedures and trigger functions whose\n"
               "body runs dynamic SQL (EXECUTE), also inside a DO or function body.\n"
               "The SQL comes from --sql or from a file given with --file (exactly one of them). It runs in one\n"
               "transaction: when a statement fails, none of them is applied. SQL that manages transactions itself\n"
               "(BEGIN, COMMIT, ROLLBACK …), psql meta-commands (\\c, \\i …; pg_dump's \\restrict and \\unrestrict\n"
               "lines are taken), COPY … FROM STDIN with its rows (dump with pg_dump --inserts) and changes of the\n"
               "client encoding written in it (SET client_encoding, SET NAMES, set_config('client_encoding', …),\n"
               "UPDATE pg_settings; setting it to UTF8 is none) are refused; SQL that leaves the client\n"
               "encoding changed otherwise fails, and none of it is applied. The SQL is read as UTF8, and text\n"
               "that is not UTF-8 is refused too.",
      .example = "  vandu app db migrate hivetracker --sql \"ALTER TABLE hives ADD COLUMN notes text\"\n"
                 "  vandu app db migrate hivetracker --file ~/apps/hivetracker/migrations/002_add_notes.sql",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppDbMigrate(ctx, args[0], opts->sql, opts->file, opts->force);
      },
  });
  cmd->flags().stringVar(&opts->sql, "sql", "", "", "SQL statement to execute");
  cmd->flags().stringVar(&opts->file, "file", "", "", "Path to a .sql file to execute");
  cmd->flags().boolVar(&opts->force, "force", "", false, "Allow destructive statements (DROP/TRUNCATE)");
  return cmd;
}

}  // namespace

void runAppDbMigrate(RunContext& ctx, const std::string& arg, const std::string& sqlFlag, const std::string& file,
                     bool force) {
  std::string name = appDbTarget(ctx, arg);
  if (sqlFlag.empty() == file.empty()) throw Error("provide exactly one of --sql or --file");
  // The file is read once: the server gets these bytes, never the file again (which could have
  // changed, or be a pipe giving other bytes the second time).
  std::string sql = sqlFlag;
  if (!file.empty()) {
    try {
      sql = base::readFile(file);
    } catch (...) {
      wrapError("read " + file, std::current_exception());
    }
  }
  // The checks every SQL text meets, and on top of them migrate's own: destructive statements
  // only with --force.
  const apps::SqlTextRun run = apps::runSqlText(
      name, sql,
      {.command = "migrate",
       .subject = "the migration",
       .tooLongAdvice = apps::splitMigrationAdvice},
      [force](std::string_view text) -> std::string {
        if (force) return "";
        const std::string reason = apps::destructiveSqlReason(text);
        return reason.empty() ? "" : fmt::format("refusing destructive statement ({}) without --force", reason);
      });
  if (run.refused()) throw Error(run.refusal);
  const apps::PsqlResult& r = run.result;
  if (ctx.json) {
    output::PrintJSON(ctx.io, nlohmann::json{{"app", name}, {"output", trimmed(r.output)}, {"success", r.ok()}});
  } else {
    printRunOutput(ctx.io, r, "migrate ok", "migrate failed");
  }
  if (!r.ok()) throw Error(r.error);
}

namespace {

// ---- query ------------------------------------------------------------------------------------

struct QueryOptions {
  std::string sql;
  bool allowWrite = false;
};

cli::CommandPtr newAppDbQueryCmd() {
  auto opts = std::make_shared<QueryOptions>();
  auto cmd = cli::Command::make({
      .use = "query <name>",
      .short_ = "Run a read-only query against the app's database",
      .long_ = "Run a read-only query against the app's database.\n\n"
               "Read-only by default: statements other than SELECT, WITH, EXPLAIN and SHOW are refused unless\n"
               "--allow-write is given, and the query runs in a read-only transaction. With -o json the rows\n"
               "come back as a JSON array of objects keyed by column name.\n\n"
               "The query is one statement, sent to the server as it is; psql meta-commands (\\c, \\! …) are refused.",
      .example = "  vandu app db query hivetracker --sql \"SELECT count(*) FROM hives\"\n"
                 "  vandu app db query hivetracker --sql \"SELECT * FROM inspections ORDER BY id DESC LIMIT 5\" -o json",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppDbQuery(ctx, args[0], opts->sql, opts->allowWrite);
      },
  });
  cmd->flags().stringVar(&opts->sql, "sql", "", "", "SQL query (must be read-only unless --allow-write)");
  cmd->flags().boolVar(&opts->allowWrite, "allow-write", "", false,
                       "Allow non-SELECT statements (use migrate instead when possible)");
  return cmd;
}

}  // namespace

void runAppDbQuery(RunContext& ctx, const std::string& arg, const std::string& sql, bool allowWrite) {
  std::string name = appDbTarget(ctx, arg);
  if (sql.empty()) throw Error("--sql is required");
  const apps::SqlScan scan = apps::scanSql(sql);
  if (scan.metaCommand) {
    throw Error("query refuses psql meta-commands (a backslash outside quotes, such as \\c or \\!): send SQL only");
  }
  if (scan.unterminated) throw Error("query refuses unfinished text: it ends inside a quoted string, quoted identifier or comment");
  // The first word as the server reads it, after comments (nested ones too).
  if (!allowWrite && !apps::isReadStatement(scan)) {
    throw Error("query refuses non-read statements (use migrate, or --allow-write to override)");
  }
  if (!allowWrite) {
    if (auto fn = apps::readOnlyRefusalIn(sql)) {
      throw Error(fmt::format("query refuses {}(): {} (use migrate, or --allow-write to override)", fn->name, fn->why));
    }
  }
  // One statement in one read-only transaction: a second statement could end that transaction
  // and write in the next one. Under -o json the statement is wrapped, which needs it whole.
  if ((!allowWrite || ctx.json) && scan.statements > 1) {
    throw Error(fmt::format("query refuses more than one statement (found {}): run one at a time, or use migrate",
                            scan.statements));
  }
  apps::PsqlOptions options{.readOnly = !allowWrite};
  if (!ctx.json) {
    apps::PsqlResult r = apps::runPsqlStatement(name, {"-X"}, sql, options);
    if (!r.ok()) {
      // How psql ended is the command's error, printed once after the output.
      output::Error(ctx.io, "query failed");
      if (std::string out = trimmed(r.output); !out.empty()) ctx.io.err() << output::OutsideTextErr(ctx.io, out) << "\n";
      throw Error(r.error);
    }
    ctx.io.out() << output::OutsideText(ctx.io, r.output);
    return;
  }
  const apps::SqlResultForm form = apps::resultFormOf(scan);
  if (form == apps::SqlResultForm::Utility) {
    printCsvAnswer(ctx, name, scan.firstStatement, options, false);
    return;
  }
  if (form == apps::SqlResultForm::Command) {
    printCsvAnswer(ctx, name, scan.firstStatement, options, true);
    return;
  }
  if (!scan.parensBalanced) {
    throw Error("query refuses -o json for unpaired parentheses: the statement must be whole to be wrapped");
  }
  // A query stands in a subquery; INSERT, UPDATE and DELETE … RETURNING in a WITH of their own.
  std::string wrapped = form == apps::SqlResultForm::Returning
                            ? fmt::format("WITH t AS ({}) SELECT COALESCE(json_agg(t), '[]'::json) FROM t", scan.firstStatement)
                            : fmt::format("SELECT COALESCE(json_agg(t), '[]'::json) FROM ({}) t", scan.firstStatement);
  apps::PsqlResult r = apps::runPsqlStatement(name, {"-A", "-t", "-X"}, wrapped, options);
  std::string out = trimmed(r.output);
  if (!r.ok()) throw Error(fmt::format("query failed: {}: {}", r.error, out));
  nlohmann::json rows;
  try {
    // Numbers keep PostgreSQL's digits: a bigint beyond 2^53 is not rounded.
    rows = base::parseJSON(out, base::JsonNumbers::Exact);
  } catch (const std::exception& e) {
    throw Error(fmt::format("parse json: {} (raw: {})", e.what(), out), std::current_exception());
  }
  output::PrintJSON(ctx.io, rows);
}

namespace {

// Runs a statement as it is through psql's CSV output (read apart from its messages) and prints
// its rows as JSON objects keyed by column name, each value the text psql shows. With `tagAlone`
// the statement is one that returns no rows, and an answer of one line is its command tag,
// printed as {"command": "…"}; should it return rows after all (a CALL with output arguments),
// they are printed as SHOW's are.
void printCsvAnswer(RunContext& ctx, const std::string& name, const std::string& statement,
                    apps::PsqlOptions options, bool tagAlone) {
  options.separateErrors = true;
  apps::PsqlResult r = apps::runPsqlStatement(name, {"-X", "--csv"}, statement, options);
  if (!r.ok()) {
    std::string said = trimmed(r.errors.empty() ? r.output : r.errors);
    throw Error(fmt::format("query failed: {}: {}", r.error, said));
  }
  std::string out = trimmed(r.output);
  if (tagAlone && out.find('\n') == std::string::npos) {
    output::PrintJSON(ctx.io, nlohmann::json{{"command", out}});
    return;
  }
  nlohmann::json rows;
  try {
    rows = apps::psqlCsvRows(r.output);
  } catch (const std::exception& e) {
    throw Error(fmt::format("parse rows: {} (raw: {})", e.what(), out), std::current_exception());
  }
  output::PrintJSON(ctx.io, rows);
}

}  // namespace

namespace {

// ---- tables -----------------------------------------------------------------------------------

constexpr const char* kTablesSQL =
    "SELECT json_agg(row_to_json(t)) FROM ("
    "SELECT c.relname AS table_name, GREATEST(COALESCE(c.reltuples, 0), 0)::bigint AS approx_row_count "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind = 'r' AND n.nspname = 'public' ORDER BY c.relname) t";

cli::CommandPtr newAppDbTablesCmd() {
  return cli::Command::make({
      .use = "tables <name>",
      .short_ = "List tables in the app's database with row counts",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        auto ctx = runContext();
        runAppDbTables(ctx, args[0]);
      },
  });
}

}  // namespace

void runAppDbTables(RunContext& ctx, const std::string& arg) {
  std::string name = appDbTarget(ctx, arg);
  apps::PsqlResult r = apps::runPsql(name, {"-A", "-t", "-X"}, kTablesSQL);
  std::string out = trimmed(r.output);
  if (!r.ok()) throw Error(fmt::format("tables query failed: {}: {}", r.error, out));
  if (out.empty()) out = "[]";
  nlohmann::json rows;
  try {
    rows = base::parseJSON(out, base::JsonNumbers::Exact);
    if (!rows.is_array()) throw Error("json: cannot unmarshal " + std::string(rows.type_name()) + " into a list");
    for (const auto& row : rows) {
      if (!row.is_object()) throw Error("json: cannot unmarshal " + std::string(row.type_name()) + " into an object");
    }
  } catch (const std::exception& e) {
    throw Error(fmt::format("parse tables json: {} (raw: {})", e.what(), out), std::current_exception());
  }
  if (ctx.json) {
    output::PrintJSON(ctx.io, rows);
    return;
  }
  if (rows.empty()) {
    ctx.io.out() << "(no tables)\n";
    return;
  }
  output::Table table(ctx.io, {"TABLE", "APPROX ROWS"});
  for (const auto& row : rows) {
    std::string count = "0";
    if (auto it = row.find("approx_row_count"); it != row.end() && it->is_number()) {
      count = std::to_string(it->get<long long>());
    }
    std::string tableName = row.value("table_name", "");
    table.append({output::OutsideText(ctx.io, tableName), count});
  }
  table.render();
}

}  // namespace vandu::commands
