// SQL text bound for an app's database; see sql_text.hpp. The rules follow PostgreSQL's scanner
// closely where a difference would move the end of a quoted string (and with it a semicolon in
// or out of sight): which quote starts an escape string, how a string continues on the next
// line, and how a dollar quote is delimited.
#include "apps/sql_text.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "apps/patterns.hpp"

namespace vandu::apps {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isHorizontalSpace(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool isNewline(char c) { return c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Letters, "_" and every byte of a multi-byte character start an identifier.
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool isIdentCont(char c) { return isIdentStart(c) || isDigit(c) || c == '$'; }
// The tag of a dollar quote: like an identifier without "$".
bool isTagCont(char c) { return isIdentStart(c) || isDigit(c); }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  SqlScan run() {
    while (i_ < s_.size() && !out_.unterminated) step();
    endStatement();
    if (depth_ != 0) out_.parensBalanced = false;
    decodeUnicodeIdentifiers();
    return std::move(out_);
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  SqlScan out_;
  long depth_ = 0;
  bool gap_ = false;                       // white space or a comment since the last token
  bool inStatement_ = false;               // the current statement has a token
  std::size_t stmtStart_ = 0, stmtEnd_ = 0;  // the first statement's span while it is read
  // The current statement: its first words (enough to tell CREATE [OR REPLACE] FUNCTION or
  // PROCEDURE), its own parenthesis depth, and how deep inside a BEGIN ATOMIC body it is (CASE
  // … END inside the body counts one more, its END one less).
  std::vector<std::string> leadWords_;
  long stmtDepth_ = 0;
  long atomic_ = 0;

  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  void normalize(std::size_t from) {
    if (gap_ && !out_.normalized.empty()) out_.normalized += ' ';
    gap_ = false;
    out_.normalized.append(s_.substr(from, i_ - from));
  }

  // A token covering [from, i_): joins the statement, the normalised text and the token list.
  void token(std::size_t from, SqlToken::Kind kind) {
    normalize(from);
    if (!inStatement_) {
      inStatement_ = true;
      ++out_.statements;
      if (out_.statements == 1) stmtStart_ = from;
    }
    if (out_.statements == 1) stmtEnd_ = i_;
    std::string text(s_.substr(from, i_ - from));
    if (kind == SqlToken::Kind::Word) {
      std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
      trackRoutineBody(text);
    } else if (kind == SqlToken::Kind::QuotedIdentifier) {
      text = unquoteIdentifier(text);
    }
    out_.tokens.push_back({kind, std::move(text), from, i_, out_.statements - 1});
  }

  const SqlToken* previousInStatement() const {
    if (out_.tokens.empty() || out_.tokens.back().statement + 1 != out_.statements) return nullptr;
    return &out_.tokens.back();
  }

  bool isRoutineDefinition() const {
    const auto& w = leadWords_;
    auto routine = [](const std::string& x) { return x == "function" || x == "procedure"; };
    if (w.size() >= 2 && w[0] == "create" && routine(w[1])) return true;
    return w.size() >= 4 && w[0] == "create" && w[1] == "or" && w[2] == "replace" && routine(w[3]);
  }

  // BEGIN ATOMIC … END in CREATE [OR REPLACE] FUNCTION/PROCEDURE holds statements of its own,
  // ended by ";", that belong to the CREATE statement. A CASE or END that stands as a label
  // (after "." or AS) opens or closes nothing.
  void trackRoutineBody(const std::string& word) {
    if (leadWords_.size() < 4) leadWords_.push_back(word);
    const SqlToken* prev = previousInStatement();
    if (atomic_ > 0) {
      bool label = prev != nullptr && ((prev->kind == SqlToken::Kind::Symbol && prev->text == ".") ||
                                       (prev->kind == SqlToken::Kind::Word && prev->text == "as"));
      if (label) return;
      if (word == "case") ++atomic_;
      if (word == "end") --atomic_;
    } else if (word == "atomic" && stmtDepth_ == 0 && prev != nullptr && prev->kind == SqlToken::Kind::Word &&
               prev->text == "begin" && isRoutineDefinition()) {
      atomic_ = 1;
    }
  }

  void endStatement() {
    if (inStatement_ && out_.statements == 1) out_.firstStatement = std::string(s_.substr(stmtStart_, stmtEnd_ - stmtStart_));
    inStatement_ = false;
    leadWords_.clear();
    stmtDepth_ = 0;
    atomic_ = 0;
  }

  // "a""b" stands for a"b.
  static std::string unquoteIdentifier(std::string_view quoted) {
    std::string name;
    for (std::size_t k = 1; k + 1 < quoted.size(); ++k) {
      name += quoted[k];
      if (quoted[k] == '"') ++k;
    }
    return name;
  }

  // U&"…" names hold escapes (\0061 or \+000061, the escape character changed by a following
  // UESCAPE 'c'): decoded here, so the name is the one PostgreSQL looks up. A malformed escape
  // keeps the text as written.
  void decodeUnicodeIdentifiers() {
    auto& t = out_.tokens;
    for (std::size_t k = 2; k < t.size(); ++k) {
      if (t[k].kind != SqlToken::Kind::QuotedIdentifier || t[k - 1].kind != SqlToken::Kind::Symbol || t[k - 1].text != "&" ||
          t[k - 1].end != t[k].begin || t[k - 2].kind != SqlToken::Kind::Word || t[k - 2].text != "u" ||
          t[k - 2].end != t[k - 1].begin) {
        continue;
      }
      char escape = '\\';
      if (k + 2 < t.size() && t[k + 1].kind == SqlToken::Kind::Word && t[k + 1].text == "uescape" &&
          t[k + 2].kind == SqlToken::Kind::String && t[k + 2].text.size() == 3) {
        escape = t[k + 2].text[1];
      }
      if (auto decoded = decodeUnicodeEscapes(t[k].text, escape)) t[k].text = *decoded;
    }
  }

  static std::optional<std::string> decodeUnicodeEscapes(const std::string& s, char escape) {
    std::string out;
    auto hex = [&](std::size_t at, std::size_t n) -> std::optional<unsigned long> {
      if (at + n > s.size()) return std::nullopt;
      unsigned long v = 0;
      for (std::size_t j = at; j < at + n; ++j) {
        char c = s[j];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned long>(d);
      }
      return v;
    };
    for (std::size_t k = 0; k < s.size();) {
      if (s[k] != escape) {
        out += s[k++];
        continue;
      }
      if (k + 1 < s.size() && s[k + 1] == escape) {
        out += escape;
        k += 2;
        continue;
      }
      std::size_t digits = k + 1 < s.size() && s[k + 1] == '+' ? 6 : 4;
      std::size_t at = k + 1 + (digits == 6 ? 1 : 0);
      auto cp = hex(at, digits);
      if (!cp || *cp > 0x10FFFF) return std::nullopt;
      appendUtf8(out, *cp);
      k = at + digits;
    }
    return out;
  }

  static void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  void step() {
    const std::size_t from = i_;
    const char c = s_[i_];
    if (isSpace(c)) {
      ++i_;
      gap_ = true;
    } else if (c == '-' && at(i_ + 1) == '-') {
      while (i_ < s_.size() && !isNewline(s_[i_])) ++i_;
      gap_ = true;
    } else if (c == '/' && at(i_ + 1) == '*') {
      blockComment();
      gap_ = true;
    } else if (isIdentStart(c)) {
      while (i_ < s_.size() && isIdentCont(s_[i_])) ++i_;
      // E'…' is an escape string only when the E stands alone (a longer identifier ends first).
      if (i_ - from == 1 && (c == 'e' || c == 'E') && at(i_) == '\'') {
        quotedString(true);
        token(from, SqlToken::Kind::String);
      } else {
        token(from, SqlToken::Kind::Word);
      }
    } else if (isDigit(c) || (c == '.' && isDigit(at(i_ + 1)))) {
      number();
      token(from, SqlToken::Kind::Number);
    } else if (c == '\'') {
      quotedString(false);
      token(from, SqlToken::Kind::String);
    } else if (c == '"') {
      quotedIdentifier();
      token(from, SqlToken::Kind::QuotedIdentifier);
    } else if (c == '$') {
      const bool parameter = isDigit(at(i_ + 1));
      dollar();
      token(from, parameter ? SqlToken::Kind::Parameter : i_ - from > 1 ? SqlToken::Kind::String : SqlToken::Kind::Symbol);
    } else {
      ++i_;
      if (c == '\\') out_.metaCommand = true;
      if (c == '(') ++depth_, ++stmtDepth_;
      if (c == ')') {
        if (--depth_ < 0) out_.parensBalanced = false;
        --stmtDepth_;
      }
      // A ";" inside a BEGIN ATOMIC body belongs to the routine's statement.
      if (c == ';' && atomic_ == 0) {
        normalize(from);
        endStatement();
        return;
      }
      token(from, SqlToken::Kind::Symbol);
    }
  }

  void blockComment() {
    int nested = 0;
    while (i_ < s_.size()) {
      if (s_[i_] == '/' && at(i_ + 1) == '*') {
        ++nested;
        i_ += 2;
      } else if (s_[i_] == '*' && at(i_ + 1) == '/') {
        i_ += 2;
        if (--nested == 0) return;
      } else {
        ++i_;
      }
    }
    out_.unterminated = true;
  }

  // Digits, a decimal point, and an exponent only when digits follow it (else the E starts the
  // next token, as in PostgreSQL).
  void number() {
    while (isDigit(at(i_)) || at(i_) == '.') ++i_;
    if (at(i_) == 'e' || at(i_) == 'E') {
      std::size_t k = i_ + 1;
      if (at(k) == '+' || at(k) == '-') ++k;
      if (isDigit(at(k))) {
        i_ = k;
        while (isDigit(at(i_))) ++i_;
      }
    }
  }

  // From the opening quote at i_: '' stands for a quote, and in an escape string a backslash
  // takes the next character with it. A string that ends where white space with a line break
  // (and line comments) leads to another quote goes on there, in the same mode.
  void quotedString(bool escapes) {
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) {
        out_.unterminated = true;
        return;
      }
      const char c = s_[i_];
      if (escapes && c == '\\') {
        i_ += 2;
      } else if (c == '\'' && at(i_ + 1) == '\'') {
        i_ += 2;
      } else if (c == '\'') {
        ++i_;
        std::size_t next = continuation(i_);
        if (next == 0) return;
        i_ = next + 1;
      } else {
        ++i_;
      }
    }
  }

  // Where the quote that continues a string closed just before `k` stands, or 0: horizontal
  // white space, a line break, then any white space and line comments each ended by a line break.
  std::size_t continuation(std::size_t k) const {
    while (isHorizontalSpace(at(k))) ++k;
    if (!isNewline(at(k))) return 0;
    ++k;
    for (;;) {
      if (isSpace(at(k))) {
        ++k;
      } else if (at(k) == '-' && at(k + 1) == '-') {
        std::size_t end = k;
        while (end < s_.size() && !isNewline(s_[end])) ++end;
        if (end >= s_.size()) return 0;
        k = end + 1;
      } else {
        return at(k) == '\'' ? k : 0;
      }
    }
  }

  void quotedIdentifier() {
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) {
        out_.unterminated = true;
        return;
      }
      if (s_[i_] == '"' && at(i_ + 1) == '"') {
        i_ += 2;
      } else if (s_[i_++] == '"') {
        return;
      }
    }
  }

  // At "$": a parameter ($1), a dollar-quoted string ($$…$$ or $tag$…$tag$), or a lone "$".
  void dollar() {
    std::size_t k = i_ + 1;
    if (isDigit(at(k))) {
      while (isDigit(at(k))) ++k;
      i_ = k;
      return;
    }
    if (isIdentStart(at(k))) {
      while (isTagCont(at(k))) ++k;
    }
    if (at(k) != '$') {
      ++i_;
      return;
    }
    const std::string_view delimiter = s_.substr(i_, k + 1 - i_);
    const std::string_view body = s_.substr(k + 1);
    auto found = std::search(body.begin(), body.end(), std::boyer_moore_searcher(delimiter.begin(), delimiter.end()));
    if (found == body.end()) {
      i_ = s_.size();
      out_.unterminated = true;
      return;
    }
    i_ = k + 1 + static_cast<std::size_t>(found - body.begin()) + delimiter.size();
  }
};

}  // namespace

SqlScan scanSql(std::string_view sql) { return Scanner(sql).run(); }

namespace {

bool isWord(const SqlToken& t, std::string_view word) { return t.kind == SqlToken::Kind::Word && t.text == word; }

// The tokens of each statement, in order.
std::vector<std::vector<const SqlToken*>> statementsOf(const SqlScan& scan) {
  std::vector<std::vector<const SqlToken*>> out(scan.statements);
  for (const SqlToken& t : scan.tokens) {
    if (t.statement < out.size()) out[t.statement].push_back(&t);
  }
  return out;
}

// A DO statement runs SQL built at run time when its body says EXECUTE; a body in an E'…' or
// U&'…' string may spell that word with escapes, so it counts as well.
bool isDynamicDoBlock(std::string_view sql, const std::vector<const SqlToken*>& stmt) {
  if (stmt.empty() || !isWord(*stmt.front(), "do")) return false;
  for (std::size_t k = 1; k < stmt.size(); ++k) {
    const SqlToken& t = *stmt[k];
    if (t.kind != SqlToken::Kind::String) continue;
    const bool escapeString = t.text.front() == 'e' || t.text.front() == 'E';
    const bool unicodeString = k >= 2 && stmt[k - 1]->text == "&" && isWord(*stmt[k - 2], "u");
    if (escapeString || unicodeString) return true;
  }
  const SqlToken& last = *stmt.back();
  return executeWordRe().matches(sql.substr(stmt.front()->begin, last.end - stmt.front()->begin));
}

}  // namespace

std::string destructiveSqlReason(std::string_view sql) {
  const SqlScan scan = scanSql(sql);
  if (destructiveRe().matches(sql) || destructiveRe().matches(scan.normalized)) {
    return "DROP TABLE / DROP DATABASE / DROP SCHEMA / TRUNCATE";
  }
  if (dropOwnedRe().matches(sql) || dropOwnedRe().matches(scan.normalized)) return "DROP OWNED";
  for (const auto& stmt : statementsOf(scan)) {
    if (isDynamicDoBlock(sql, stmt)) return "DO block with EXECUTE";
  }
  return "";
}

bool isDestructiveSql(std::string_view sql) { return !destructiveSqlReason(sql).empty(); }

std::string transactionControlIn(std::string_view sql) {
  const SqlScan scan = scanSql(sql);
  for (const auto& stmt : statementsOf(scan)) {
    if (stmt.empty() || stmt.front()->kind != SqlToken::Kind::Word) continue;
    const std::string& first = stmt.front()->text;
    auto wordAt = [&](std::size_t k) -> std::string { return k < stmt.size() && stmt[k]->kind == SqlToken::Kind::Word ? stmt[k]->text : ""; };
    bool control = first == "begin" || first == "start" || first == "commit" || first == "end" || first == "abort";
    if (first == "rollback") {
      // ROLLBACK [WORK | TRANSACTION] TO [SAVEPOINT] name stays inside the transaction.
      std::size_t k = wordAt(1) == "work" || wordAt(1) == "transaction" ? 2 : 1;
      control = wordAt(k) != "to";
    }
    if (first == "prepare") control = wordAt(1) == "transaction";
    if (control) {
      std::string upper = first;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(c - 'a' + 'A'); });
      return upper;
    }
  }
  return "";
}

bool copiesFromStdin(const SqlScan& scan) {
  for (const auto& stmt : statementsOf(scan)) {
    if (stmt.empty() || !isWord(*stmt.front(), "copy")) continue;
    bool from = false;
    for (std::size_t k = 1; k < stmt.size(); ++k) {
      if (isWord(*stmt[k], "from")) from = true;
      if (from && isWord(*stmt[k], "stdin")) return true;
    }
  }
  return false;
}

std::string writingFunctionIn(std::string_view sql) {
  // Large objects are written outside the checks of a read-only transaction; a notification
  // and a logical-decoding message leave the transaction; dblink opens a connection of its own.
  static const char* const kNames[] = {"lo_creat",  "lo_create",   "lo_from_bytea", "lo_import",       "lo_export",
                                       "lo_put",    "lo_unlink",   "lo_truncate",   "lo_truncate64",   "lowrite",
                                       "pg_notify", "pg_logical_emit_message"};
  for (const SqlToken& t : scanSql(sql).tokens) {
    if (t.kind != SqlToken::Kind::Word && t.kind != SqlToken::Kind::QuotedIdentifier) continue;
    std::string name = t.text;
    // A quoted name is matched in any case too: it costs nothing and leaves no spelling out.
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    // The name as the list spells it: a quoted one may hold any character.
    if (name.rfind("dblink", 0) == 0) {
      const bool plain = std::all_of(name.begin(), name.end(), [](char c) { return isIdentCont(c) && static_cast<unsigned char>(c) < 0x80; });
      return plain ? name : "dblink";
    }
    for (const char* n : kNames) {
      if (name == n) return n;
    }
  }
  return "";
}

}  // namespace vandu::apps
