// SQL text bound for an app's database; see sql_text.hpp. The rules follow PostgreSQL's scanner
// closely where a difference would move the end of a quoted string (and with it a semicolon in
// or out of sight): which quote starts an escape string, how a string continues on the next
// line, and how a dollar quote is delimited.
#include "apps/sql_text.hpp"

#include <algorithm>
#include <functional>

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

  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  void normalize(std::size_t from) {
    if (gap_ && !out_.normalized.empty()) out_.normalized += ' ';
    gap_ = false;
    out_.normalized.append(s_.substr(from, i_ - from));
  }

  // A token covering [from, i_): joins the statement and the normalised text.
  void token(std::size_t from) {
    normalize(from);
    if (!inStatement_) {
      inStatement_ = true;
      ++out_.statements;
      if (out_.statements == 1) stmtStart_ = from;
    }
    if (out_.statements == 1) stmtEnd_ = i_;
  }

  void endStatement() {
    if (inStatement_ && out_.statements == 1) out_.firstStatement = std::string(s_.substr(stmtStart_, stmtEnd_ - stmtStart_));
    inStatement_ = false;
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
      }
      token(from);
    } else if (isDigit(c) || (c == '.' && isDigit(at(i_ + 1)))) {
      number();
      token(from);
    } else if (c == '\'') {
      quotedString(false);
      token(from);
    } else if (c == '"') {
      quotedIdentifier();
      token(from);
    } else if (c == '$') {
      dollar();
      token(from);
    } else {
      ++i_;
      if (c == '\\') out_.metaCommand = true;
      if (c == '(') ++depth_;
      if (c == ')' && --depth_ < 0) out_.parensBalanced = false;
      if (c == ';') {
        normalize(from);
        endStatement();
        return;
      }
      token(from);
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

bool isDestructiveSql(std::string_view sql) {
  return destructiveRe().matches(sql) || destructiveRe().matches(scanSql(sql).normalized);
}

}  // namespace vandu::apps
