// SQL text bound for an app's database, read the way PostgreSQL's own scanner reads it (with
// standard_conforming_strings on): where its statements end, whether it holds a psql
// meta-command, and a form with comments and white space normalised for the checks of `app db`.
//
// Quoted strings ('…', with '' inside; E'…' also with backslash escapes; the B, X, N and U&
// forms end like '…'), a string continued on a later line ('a'<newline>'b', in the mode of the
// first part), dollar-quoted strings ($$…$$, $tag$…$tag$), quoted identifiers ("…", with ""
// inside), line comments (-- to the end of the line) and nested block comments (/* … */) are
// recognised; a semicolon, a parenthesis or a backslash counts only outside them. One pass,
// linear in the length of the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandu::apps {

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
};

SqlScan scanSql(std::string_view sql);

// Whether `sql` holds DROP TABLE, DROP DATABASE, DROP SCHEMA or TRUNCATE: the destructive
// pattern found in the text as written (comments and strings included) or in its normalised
// form (so "DROP/**/TABLE" and "drop -- x<newline>table" count too).
bool isDestructiveSql(std::string_view sql);

}  // namespace vandu::apps
