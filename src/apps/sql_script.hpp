// The one path by which a whole SQL text (an app's init.sql, a migration) reaches the app's
// database. `app db apply`, `app db migrate` and app create's schema step all send their text
// through runSqlText: the same checks, in the same order, with the same words, and the same
// session (standard_conforming_strings on, client encoding UTF8). A command may add a check of its
// own on top (migrate's destructive statements without --force), never take one away.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "apps/psql.hpp"

namespace vandu::apps {

// Who sends a text, for the messages.
struct SqlTextSource {
  std::string command;  // the command for people: "apply", "migrate", "app create"
  std::string subject;  // the text for people: "init.sql", "the migration"
  // What a text longer than one command may do instead, after "…as a single command: ", given the
  // last line a first part may hold (lastLineEndingAStatement, never 0 here).
  std::function<std::string(std::size_t firstPartLines)> tooLongAdvice;
};

// The size refusal's advice for a schema file of app `name`: keep the first part in init.sql, and
// load the rest with migrate (the commands that load init.sql read that one file only).
std::string splitSchemaAdvice(const std::string& name, std::size_t firstPartLines);
// The size refusal's advice for a migration: several files, run one after another.
std::string splitMigrationAdvice(std::size_t firstPartLines);

// The app's database a text is bound for, as its checks may ask it.
struct SqlTextDatabase {
  std::string name;
  // Its own standard_conforming_strings (standardStringsDefault), asked only for a text whose strings
  // read otherwise with the setting off; without it the setting counts as on.
  std::function<SessionDefault()> standardStrings;
};

// Why `sql` (its byte-order mark already dropped) is not sent, worded to follow "<command>
// refuses ", or "" when it may be. In this order:
// - text that is not UTF-8 (UTF-16 or UTF-32, by a byte-order mark or a NUL byte among the first
//   two; or the line and byte of the first byte that starts no UTF-8 character as PostgreSQL
//   reads UTF8): the server would refuse it whole, so no statement is to blame;
// - a NUL byte; more than kMaxPsqlScriptBytes (naming the last line a first part may hold, or the
//   first statement's line when it alone is longer);
// - pg_dump's \restrict and \unrestrict lines out of psql's order (withoutRestrictLines); the
//   checks below read the text without those lines, and it is sent so;
// - sqlScriptRefusal (COPY … FROM STDIN, psql meta-commands, transaction control);
// - a string that psql, running the text as a script on this database (psql -f, by hand), would
//   end elsewhere than the run here, which sends it whole with standard_conforming_strings on
//   (stringReadingsOf): an E'…' string continued on the next line; or a backslash before a quote
//   in '…' where the setting may be off for psql: the text changes it (settingChangeIn), or the
//   database or role has it off by default (asked of `database`), which the refusal names with
//   the statement that turns it on;
// - a backslash in '…' after the text changes standard_conforming_strings
//   (backslashAfterSettingChange), which psql reads as an escape and the run here as written;
// - a change of the client encoding (clientEncodingChangeIn; setting it to UTF8 is none).
std::string sqlTextRefusal(std::string_view sql, const SqlTextSource& source, const SqlTextDatabase& database = {});

// Where the first byte that starts no UTF-8 character stands in `text`, for people: "line 5,
// byte 17: 0xe9 0x20 0x61" (the line from 1, the byte from 1 within its line, and up to three
// bytes from it); "" when the text is UTF-8. As PostgreSQL reads UTF8: no overlong form, no
// surrogate, nothing above U+10FFFF.
std::string firstInvalidUtf8(std::string_view text);

struct SqlTextRun {
  // Why nothing was sent, as a whole sentence ("apply refuses …", or the extra check's words);
  // "" when the text was sent.
  std::string refusal;
  PsqlResult result;  // the run, when the text was sent
  bool refused() const { return !refusal.empty(); }
};

// `text` as read (a leading UTF-8 byte-order mark dropped, as psql -f drops it), checked by
// sqlTextRefusal (asking database `dbName` for its standard_conforming_strings when a string needs
// it) and then by `extraCheck` (a command's own refusal as a whole sentence, or ""), and, when
// nothing refuses it, sent whole by runPsqlScript with standard_conforming_strings on (pg_dump's
// \restrict and \unrestrict lines left out, for the extra check too).
SqlTextRun runSqlText(const std::string& dbName, std::string_view text, const SqlTextSource& source,
                      const std::function<std::string(std::string_view sql)>& extraCheck = {});

// An app's init.sql as the commands that load it read it.
struct SchemaFile {
  bool missing = false;  // nothing at the path: no schema
  std::string text;
  // Why it exists and cannot be read ("permission denied", "it is a folder", "a symbolic link
  // loop", "it is a symbolic link to nothing", "input/output error" …); "" when read.
  std::string error;
};
SchemaFile readSchemaFile(const std::string& path);

}  // namespace vandu::apps
