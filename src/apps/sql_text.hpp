// SQL text bound for an app's database, read the way PostgreSQL's own scanner reads it (with
// standard_conforming_strings on): where its statements end, whether it holds a psql
// meta-command, and a form with comments and white space normalised for the checks of `app db`.
//
// Quoted strings ('…', with '' inside; E'…' also with backslash escapes; the B, X, N and U&
// forms end like '…'), a string continued on a later line ('a'<newline>'b', in the mode of the
// first part), dollar-quoted strings ($$…$$, $tag$…$tag$), quoted identifiers ("…", with ""
// inside), line comments (-- to the end of the line) and nested block comments (/* … */) are
// recognised; a semicolon, a parenthesis or a backslash counts only outside them. The body of a
// routine written as BEGIN ATOMIC … END is part of its CREATE statement, as for the server. One
// pass, linear in the length of the text.
#pragma once

#include <cstddef>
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

SqlScan scanSql(std::string_view sql);

// What makes `sql` destructive, or "" when nothing does:
// - "DROP TABLE / DROP DATABASE / DROP SCHEMA / TRUNCATE": the destructive pattern found in the
//   text as written (comments and strings included) or in its normalised form (so "DROP/**/TABLE"
//   and "drop -- x<newline>table" count too);
// - "DROP OWNED": DROP OWNED BY, which drops every object of a role, found the same way;
// - "DO block with EXECUTE": a DO statement whose body runs SQL built at run time (the word
//   EXECUTE in it, any case), which no check of the text can see through; a DO body in an
//   escape or Unicode-escape string counts too, since its words are not readable as written.
std::string destructiveSqlReason(std::string_view sql);
bool isDestructiveSql(std::string_view sql);

// The first statement of `sql` that starts or ends a transaction (BEGIN, START TRANSACTION,
// COMMIT, END, ROLLBACK other than ROLLBACK TO a savepoint, ABORT, PREPARE TRANSACTION), as its
// leading key word in upper case, or "" when there is none. Inside one transaction such a
// statement would commit or abandon what came before it and let the rest run on its own.
std::string transactionControlIn(std::string_view sql);

// Whether a statement of the scanned text is COPY … FROM STDIN, whose following lines psql reads
// as the rows to load rather than as SQL.
bool copiesFromStdin(const SqlScan& scan);

// The first name in `sql` of a function that changes the database or reaches beyond it even
// in a read-only transaction: the large-object writers (lo_create, lo_from_bytea, lo_put,
// lo_unlink …), pg_notify, pg_logical_emit_message and dblink's functions. Names are matched
// as PostgreSQL resolves them, whatever their schema qualification, quoting or case; "" when
// there is none. A function that calls one of them is not seen here: the query's transaction
// is rolled back for that (see apps::PsqlOptions::readOnly).
std::string writingFunctionIn(std::string_view sql);

}  // namespace vandu::apps
