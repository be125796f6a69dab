// SQL text bound for an app's database; see sql_text.hpp. The rules follow PostgreSQL 15's
// scanner and psql 15's closely where a difference would move the end of a quoted string (and
// with it a semicolon or a backslash in or out of sight): which quote starts an escape string,
// where a number ends, what is white space, how a string continues on the next line, and how a
// dollar quote is delimited.
#include "apps/sql_text.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "apps/patterns.hpp"
#include "base/re.hpp"
#include "base/text.hpp"

namespace vandu::apps {

namespace {

// PostgreSQL 15 and psql 15 read a vertical tab as a character of its own, not as white space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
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

int hexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

void appendCodePoint(std::string& out, unsigned long cp) {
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

// The escapes of a U&"…" name or U&'…' string (\0061 or \+000061, the escape character changed
// by a following UESCAPE 'c') decoded; nullopt for a malformed escape.
std::optional<std::string> decodeUnicodeEscapes(std::string_view s, char escape) {
  std::string out;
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
    const std::size_t digits = k + 1 < s.size() && s[k + 1] == '+' ? 6 : 4;
    const std::size_t at = k + 1 + (digits == 6 ? 1 : 0);
    if (at + digits > s.size()) return std::nullopt;
    unsigned long cp = 0;
    for (std::size_t j = at; j < at + digits; ++j) {
      const int d = hexDigit(s[j]);
      if (d < 0) return std::nullopt;
      cp = cp * 16 + static_cast<unsigned long>(d);
    }
    if (cp > 0x10FFFF) return std::nullopt;
    appendCodePoint(out, cp);
    k = at + digits;
  }
  return out;
}

class Scanner {
 public:
  Scanner(std::string_view s, SqlReading reading) : s_(s), reading_(reading) {}

  SqlScan run() {
    while (i_ < s_.size() && !out_.unterminated) step();
    endStatement();
    if (depth_ != 0) out_.parensBalanced = false;
    return std::move(out_);
  }

 private:
  std::string_view s_;
  SqlReading reading_;
  std::size_t i_ = 0;
  std::size_t segment_ = 0;  // pieces between semicolons so far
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
    out_.tokens.push_back({kind, std::move(text), from, i_, out_.statements - 1, segment_});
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
      // E'…' is an escape string, B'…' and X'…' bit strings, only when the letter stands alone
      // (a longer identifier ends first).
      const bool prefix = i_ - from == 1 && at(i_) == '\'';
      if (prefix && (c == 'e' || c == 'E')) {
        quotedString(true);
        token(from, SqlToken::Kind::String);
      } else if (prefix && (c == 'b' || c == 'B' || c == 'x' || c == 'X')) {
        quotedString(false);
        token(from, SqlToken::Kind::String);
      } else {
        token(from, SqlToken::Kind::Word);
      }
    } else if (isDigit(c) || (c == '.' && isDigit(at(i_ + 1)))) {
      number();
      token(from, SqlToken::Kind::Number);
    } else if (c == '\'') {
      // U&'…' reads like a standard string whatever the setting; '…' (and N'…') take
      // backslash escapes when standard_conforming_strings is off.
      quotedString(!reading_.standardStrings && !followsUnicodePrefix(from));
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
        // As psql counts: a ")" with none open leaves the count at none.
        if (stmtDepth_ > 0) --stmtDepth_;
      }
      // A ";" inside parentheses (the actions of a rule: DO ( … ; … )) or inside a BEGIN ATOMIC
      // body belongs to the statement around it, for psql and the server alike.
      if (c == ';' && stmtDepth_ == 0 && atomic_ == 0) {
        normalize(from);
        endStatement();
        ++segment_;
        return;
      }
      token(from, SqlToken::Kind::Symbol);
      if (c == ';') ++segment_;
    }
  }

  // Whether the quote at `from` follows U& (the "u" a word of its own, all three adjacent).
  bool followsUnicodePrefix(std::size_t from) const {
    const auto& t = out_.tokens;
    if (t.size() < 2) return false;
    const SqlToken& amp = t[t.size() - 1];
    const SqlToken& u = t[t.size() - 2];
    return amp.kind == SqlToken::Kind::Symbol && amp.text == "&" && amp.end == from && u.kind == SqlToken::Kind::Word &&
           u.text == "u" && u.end == amp.begin;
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

  // As PostgreSQL 15 reads a number: digits with at most one decimal point (but "1.." is the
  // integer 1 before two dots), an exponent with digits ("1e+" without them ends there), and
  // then any identifier written right after it, which the server refuses as trailing junk but
  // which psql reads as part of the number: "1e'…'" is "1e" and a plain string.
  void number() {
    while (isDigit(at(i_))) ++i_;
    if (at(i_) == '.' && at(i_ + 1) != '.') {
      ++i_;
      while (isDigit(at(i_))) ++i_;
    }
    if (at(i_) == 'e' || at(i_) == 'E') {
      std::size_t k = i_ + 1;
      const bool sign = at(k) == '+' || at(k) == '-';
      if (sign) ++k;
      if (isDigit(at(k))) {
        i_ = k;
        while (isDigit(at(i_))) ++i_;
      } else if (sign) {
        i_ = k;
        return;
      }
    }
    junk();
  }

  // An identifier right after a number or a parameter belongs to it.
  void junk() {
    if (!isIdentStart(at(i_))) return;
    while (i_ < s_.size() && isIdentCont(s_[i_])) ++i_;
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
        std::size_t next = reading_.continuedStrings ? continuation(i_) : 0;
        if (next == 0) return;
        i_ = next + 1;
      } else {
        ++i_;
      }
    }
  }

  // Where the quote that continues a string closed just before `k` stands, or 0: horizontal
  // white space (a line comment too), a line break, then any white space and line comments each
  // ended by a line break.
  std::size_t continuation(std::size_t k) const {
    for (;;) {
      if (isHorizontalSpace(at(k))) {
        ++k;
      } else if (at(k) == '-' && at(k + 1) == '-') {
        while (k < s_.size() && !isNewline(s_[k])) ++k;
      } else {
        break;
      }
    }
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
      junk();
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

std::vector<std::string> stringContents(const SqlScan& scan, std::size_t k);

// Whether the server takes `c` as the escape character of UESCAPE: one byte, neither a hexadecimal
// digit nor "+", a quote or white space.
bool validUescapeCharacter(char c) {
  return hexDigit(c) < 0 && c != '+' && c != '\'' && c != '"' && !isSpace(c);
}

// U&"…" names hold escapes (\0061 or \+000061, the escape character changed by a following
// UESCAPE and a string of one character, in any form of string): decoded here, so the name is the
// one PostgreSQL looks up. A malformed escape keeps the text as written.
void decodeUnicodeIdentifiers(SqlScan& scan) {
  auto& t = scan.tokens;
  for (std::size_t k = 2; k < t.size(); ++k) {
    if (t[k].kind != SqlToken::Kind::QuotedIdentifier || t[k - 1].kind != SqlToken::Kind::Symbol || t[k - 1].text != "&" ||
        t[k - 1].end != t[k].begin || t[k - 2].kind != SqlToken::Kind::Word || t[k - 2].text != "u" ||
        t[k - 2].end != t[k - 1].begin) {
      continue;
    }
    char escape = '\\';
    if (k + 2 < t.size() && t[k + 1].kind == SqlToken::Kind::Word && t[k + 1].text == "uescape" &&
        t[k + 2].kind == SqlToken::Kind::String) {
      escape = '\0';
      for (const std::string& content : stringContents(scan, k + 2)) {
        if (content.size() == 1 && validUescapeCharacter(content[0])) {
          escape = content[0];
          break;
        }
      }
      if (escape == '\0') continue;  // the server refuses such an escape
    }
    if (auto decoded = decodeUnicodeEscapes(t[k].text, escape)) t[k].text = *decoded;
  }
}

}  // namespace

SqlScan scanSql(std::string_view sql, SqlReading reading) {
  SqlScan scan = Scanner(sql, reading).run();
  decodeUnicodeIdentifiers(scan);
  return scan;
}

std::string_view withoutByteOrderMark(std::string_view sql) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return sql.starts_with(kMark) ? sql.substr(kMark.size()) : sql;
}

namespace {

// Where the tokens outside strings stand, and whether the text ends inside a quote or comment.
std::pair<std::vector<std::pair<std::size_t, std::size_t>>, bool> outsideStrings(const SqlScan& scan) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const SqlToken& t : scan.tokens) {
    if (t.kind != SqlToken::Kind::String) spans.emplace_back(t.begin, t.end);
  }
  return {std::move(spans), scan.unterminated};
}

}  // namespace

RestrictLines withoutRestrictLines(std::string_view sql) {
  RestrictLines out{std::string(sql), ""};
  if (sql.find('\\') == std::string_view::npos) return out;
  const SqlScan server = scanSql(sql);
  const SqlScan script = scanSql(sql, {.standardStrings = true, .continuedStrings = false});
  std::set<std::size_t> scriptBackslashes;
  for (const SqlToken& t : script.tokens) {
    if (t.kind == SqlToken::Kind::Symbol && t.text == "\\") scriptBackslashes.insert(t.begin);
  }
  static const base::Regex line(R"(^(restrict|unrestrict) ([A-Za-z0-9]+)[ \t\r]*$)");
  // Line numbers counted on from the last one asked, so a text of many such lines is read once.
  std::size_t countedTo = 0;
  long linesBefore = 0;
  auto lineOf = [&](std::size_t at) {
    linesBefore += std::count(sql.begin() + static_cast<std::ptrdiff_t>(countedTo), sql.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    countedTo = at;
    return 1 + linesBefore;
  };
  std::string open;  // the key of the \restrict in force, "" when none is
  long openLine = 0;
  std::vector<std::pair<std::size_t, std::size_t>> dropped;  // the lines' bytes, their line breaks aside
  for (std::size_t k = 0; k < server.tokens.size(); ++k) {
    const SqlToken& t = server.tokens[k];
    if (t.kind != SqlToken::Kind::Symbol || t.text != "\\") continue;
    // At the start of a line, after a statement's end (or none), where psql reads it so too.
    if (t.begin > 0 && sql[t.begin - 1] != '\n') continue;
    if (k > 0) {
      const SqlToken& before = server.tokens[k - 1];
      const bool ended = before.statement != t.statement;  // a ";" ended its statement
      const bool lineBefore = !dropped.empty() && before.begin >= dropped.back().first && before.end <= dropped.back().second;
      if (!ended && !lineBefore) continue;
    }
    if (!scriptBackslashes.contains(t.begin)) continue;
    std::size_t end = sql.find('\n', t.begin);
    if (end == std::string_view::npos) end = sql.size();
    const auto m = line.findSubmatch(sql.substr(t.begin + 1, end - t.begin - 1));
    if (m.empty()) continue;
    const bool restrict = m[1] == "restrict";
    const std::string key(m[2]);
    const long lineNo = lineOf(t.begin);
    // A later part of a dump split in two ends with the \unrestrict whose \restrict stands in
    // the first part: the first such line of the text and its last command.
    std::size_t next = k + 1;
    while (next < server.tokens.size() && server.tokens[next].begin < end) ++next;
    const bool splitOff = !restrict && dropped.empty() && next == server.tokens.size();
    if (out.fault.empty() && !splitOff) {
      if (restrict && !open.empty()) {
        out.fault = fmt::format("a \\restrict on line {} while the one on line {} is in force", lineNo, openLine);
      } else if (!restrict && open.empty()) {
        out.fault = fmt::format("a \\unrestrict on line {} with no \\restrict before it", lineNo);
      } else if (!restrict && key != open) {
        out.fault = fmt::format("a \\unrestrict on line {} with a key other than that of the \\restrict on line {}",
                                lineNo, openLine);
      }
    }
    open = restrict ? key : "";
    openLine = lineNo;
    dropped.emplace_back(t.begin, end);
  }
  // The emptied lines' bytes go; the rest stays as written.
  out.text.clear();
  std::size_t from = 0;
  for (const auto& [begin, end] : dropped) {
    out.text.append(sql.substr(from, begin - from));
    from = end;
  }
  out.text.append(sql.substr(from));
  return out;
}

std::size_t lastLineEndingAStatement(std::string_view sql, std::size_t limit) {
  const std::string_view head = sql.substr(0, std::min(limit, sql.size()));
  const SqlScan scan = scanSql(head);
  // A statement ends at a ";" that is no token of its own: it stands in a gap between tokens, which
  // holds nothing else but white space and comments (a ";" inside parentheses or a BEGIN ATOMIC body
  // is a token).
  // The gaps are read from the last, each once, up to the first line break after a ";" there.
  for (std::size_t k = scan.tokens.size(); k > 0; --k) {
    const std::size_t from = scan.tokens[k - 1].end;
    const std::size_t to = k < scan.tokens.size() ? scan.tokens[k].begin : head.size();
    int nested = 0;  // block comments open
    bool ended = false;
    std::size_t found = std::string_view::npos;
    for (std::size_t i = from; i < to;) {
      const char c = head[i];
      const char next = i + 1 < to ? head[i + 1] : '\0';
      if (nested > 0) {
        if (c == '/' && next == '*') {
          ++nested, i += 2;
        } else if (c == '*' && next == '/') {
          --nested, i += 2;
        } else {
          ++i;
        }
      } else if (c == '-' && next == '-') {
        while (i < to && !isNewline(head[i])) ++i;
      } else if (c == '/' && next == '*') {
        nested = 1, i += 2;
      } else {
        if (c == ';') ended = true;
        if (c == '\n' && ended) found = i;
        ++i;
      }
    }
    if (found != std::string_view::npos) {
      return base::lineAt(head, found);
    }
  }
  return 0;
}

StringReadings stringReadingsOf(std::string_view sql) {
  const auto server = outsideStrings(scanSql(sql));
  StringReadings out;
  out.differAsScript = outsideStrings(scanSql(sql, {.standardStrings = true, .continuedStrings = false})) != server;
  for (bool continued : {true, false}) {
    if (outsideStrings(scanSql(sql, {.standardStrings = false, .continuedStrings = continued})) != server) {
      out.differWithSettingOff = true;
    }
  }
  return out;
}

namespace {

bool isWord(const SqlToken& t, std::string_view word) { return t.kind == SqlToken::Kind::Word && t.text == word; }
bool isSymbol(const SqlToken& t, std::string_view symbol) { return t.kind == SqlToken::Kind::Symbol && t.text == symbol; }

// The tokens of each piece between semicolons, in order (the ";" inside a routine body left out).
std::vector<std::vector<const SqlToken*>> segmentsOf(const SqlScan& scan) {
  std::vector<std::vector<const SqlToken*>> out(scan.tokens.empty() ? 0 : scan.tokens.back().segment + 1);
  for (const SqlToken& t : scan.tokens) {
    if (!isSymbol(t, ";")) out[t.segment].push_back(&t);
  }
  return out;
}

// DROP … CASCADE drops what depends on the object with it: columns of a dropped type, domain or
// function (a generated column) included. Returns "DROP <kind> … CASCADE", or "" when the piece
// holds none. The DROP clauses of an ALTER statement (DROP COLUMN, DROP CONSTRAINT …) are left to
// ALTER; a DROP further into a piece (after BEGIN, THEN or a label in a body) counts.
std::string dropWithCascade(const std::vector<const SqlToken*>& piece) {
  if (!piece.empty() && isWord(*piece.front(), "alter")) return "";
  for (std::size_t k = 0; k + 1 < piece.size(); ++k) {
    if (!isWord(*piece[k], "drop") || piece[k + 1]->kind != SqlToken::Kind::Word) continue;
    bool cascade = false;
    for (std::size_t j = k + 2; j < piece.size() && !cascade; ++j) cascade = isWord(*piece[j], "cascade");
    if (!cascade) return "";
    // The kind of object, in one word or, for these, two (MATERIALIZED VIEW, FOREIGN TABLE …).
    static const char* const kTwoWords[] = {"materialized", "foreign", "text", "access", "event", "operator", "user"};
    std::string kind = piece[k + 1]->text;
    const bool two = std::any_of(std::begin(kTwoWords), std::end(kTwoWords), [&](const char* w) { return kind == w; });
    if (two && k + 2 < piece.size() && piece[k + 2]->kind == SqlToken::Kind::Word) kind += " " + piece[k + 2]->text;
    std::transform(kind.begin(), kind.end(), kind.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    return "DROP " + kind + " … CASCADE";
  }
  return "";
}

// The escape of an escape string at text[k] (a backslash), appended to `out`; returns the index
// after it. \b \f \n \r \t, octal \ooo, \xhh, \uXXXX, \UXXXXXXXX, else the character itself.
std::size_t decodeEscape(std::string_view text, std::size_t k, std::string& out) {
  ++k;
  if (k >= text.size()) return k;
  const char c = text[k];
  auto digits = [&](std::size_t from, std::size_t most, int base) {
    unsigned long v = 0;
    std::size_t j = from;
    for (; j < text.size() && j < from + most; ++j) {
      int d = base == 8 ? (text[j] >= '0' && text[j] <= '7' ? text[j] - '0' : -1) : hexDigit(text[j]);
      if (d < 0) break;
      v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    }
    return std::pair{v, j};
  };
  switch (c) {
    case 'b': out += '\b'; return k + 1;
    case 'f': out += '\f'; return k + 1;
    case 'n': out += '\n'; return k + 1;
    case 'r': out += '\r'; return k + 1;
    case 't': out += '\t'; return k + 1;
    default: break;
  }
  if (c >= '0' && c <= '7') {
    auto [v, next] = digits(k, 3, 8);
    out += static_cast<char>(v & 0xFF);
    return next;
  }
  if (c == 'x' && k + 1 < text.size() && hexDigit(text[k + 1]) >= 0) {
    auto [v, next] = digits(k + 1, 2, 16);
    out += static_cast<char>(v);
    return next;
  }
  if ((c == 'u' || c == 'U') && k + 1 < text.size()) {
    const std::size_t n = c == 'u' ? 4 : 8;
    auto [v, next] = digits(k + 1, n, 16);
    if (next == k + 1 + n && v <= 0x10FFFF) {
      appendCodePoint(out, v);
      return next;
    }
  }
  out += c;
  return k + 1;
}

// The text a quoted string token ('…', E'…', N'…' and continued parts, or $tag$…$tag$) stands for:
// its parts joined, '' made ', backslash escapes decoded when `escapes`.
std::string quotedContent(std::string_view text, bool escapes) {
  if (text.front() == '$') {
    const std::size_t d = text.find('$', 1) + 1;
    return std::string(text.substr(d, text.size() - 2 * d));
  }
  std::string out;
  std::size_t k = text.find('\'') + 1;
  while (k < text.size()) {
    const char c = text[k];
    if (escapes && c == '\\') {
      k = decodeEscape(text, k, out);
    } else if (c == '\'' && k + 1 < text.size() && text[k + 1] == '\'') {
      out += '\'';
      k += 2;
    } else if (c == '\'') {
      // The end of a part: a continued string goes on after white space and line comments.
      ++k;
      while (k < text.size() && text[k] != '\'') {
        if (text[k] == '-' && k + 1 < text.size() && text[k + 1] == '-') {
          while (k < text.size() && text[k] != '\n' && text[k] != '\r') ++k;
        } else {
          ++k;
        }
      }
      ++k;
    } else {
      out += c;
      ++k;
    }
  }
  return out;
}

// The texts string token `k` of `scan` may stand for: none for a bit string; a plain string
// holding a backslash reads one way with standard_conforming_strings on and another with it off,
// and psql may send it under either.
std::vector<std::string> stringContents(const SqlScan& scan, std::size_t k) {
  const SqlToken& t = scan.tokens[k];
  const char first = t.text.front();
  if (first == 'b' || first == 'B' || first == 'x' || first == 'X') return {};
  if (first == 'e' || first == 'E') return {quotedContent(t.text, true)};
  if (first == '$') return {quotedContent(t.text, false)};
  const auto& all = scan.tokens;
  const bool unicode = k >= 2 && isSymbol(all[k - 1], "&") && isWord(all[k - 2], "u") && all[k - 1].end == t.begin;
  std::string standard = quotedContent(t.text, false);
  if (unicode) {
    char escape = '\\';
    if (k + 2 < all.size() && isWord(all[k + 1], "uescape") && all[k + 2].kind == SqlToken::Kind::String &&
        all[k + 2].text.size() == 3) {
      escape = all[k + 2].text[1];
    }
    if (auto decoded = decodeUnicodeEscapes(standard, escape)) return {*decoded};
    return {standard};
  }
  if (t.text.find('\\') == std::string::npos) return {standard};
  return {standard, quotedContent(t.text, true)};
}

// Where FUNCTION or PROCEDURE stands in a piece that starts CREATE [OR REPLACE] FUNCTION or
// PROCEDURE; 0 for any other piece.
std::size_t routineKeywordAt(const std::vector<const SqlToken*>& piece) {
  auto word = [&](std::size_t k) { return k < piece.size() && piece[k]->kind == SqlToken::Kind::Word ? piece[k]->text : std::string(); };
  const std::size_t lead = word(1) == "or" && word(2) == "replace" ? 3 : 1;
  return word(0) == "create" && (word(lead) == "function" || word(lead) == "procedure") ? lead : 0;
}

// A DO block, or a function, procedure or trigger function defined here, whose body runs SQL
// built at run time: the word EXECUTE in the statement as written or in the text of one of its
// strings (escapes decoded). Such SQL is out of sight of every check of the text. A DO body in an
// E'…' or U&'…' string counts whatever it says. Returns the reason, or "".
std::string dynamicSqlIn(std::string_view sql, const SqlScan& scan, const std::vector<const SqlToken*>& piece) {
  if (piece.empty()) return "";
  const bool doBlock = isWord(*piece.front(), "do");
  if (!doBlock && routineKeywordAt(piece) == 0) return "";
  const std::string reason = doBlock ? "DO block with EXECUTE" : "function or procedure body with EXECUTE";
  bool found = executeWordRe().matches(sql.substr(piece.front()->begin, piece.back()->end - piece.front()->begin));
  for (std::size_t k = 1; k < piece.size() && !found; ++k) {
    const SqlToken& t = *piece[k];
    if (t.kind != SqlToken::Kind::String) continue;
    const bool escapeString = t.text.front() == 'e' || t.text.front() == 'E';
    const bool unicodeString = k >= 2 && piece[k - 1]->text == "&" && isWord(*piece[k - 2], "u");
    if (doBlock && (escapeString || unicodeString)) return reason;
    for (const std::string& content : stringContents(scan, static_cast<std::size_t>(&t - scan.tokens.data()))) {
      if (executeWordRe().matches(content)) found = true;
    }
  }
  return found ? reason : "";
}

const std::string kClassicDestructive = "DROP TABLE / DROP DATABASE / DROP SCHEMA / TRUNCATE";

// What a check finds in one reading of SQL text ("" for nothing).
using ReadingCheck = std::function<std::string(std::string_view sql, const SqlScan& scan)>;

// `check` on `sql` and then, within it, on the text of every string it holds, read as SQL too,
// depth first: the first finding. `budget` is the number of bytes left to read in all.
std::string findingInReadings(std::string_view sql, const ReadingCheck& check, int depth, std::size_t& budget) {
  if (sql.size() > budget) return "SQL nested too deep in strings";
  budget -= sql.size();
  const SqlScan scan = scanSql(sql);
  if (std::string found = check(sql, scan); !found.empty()) return found;
  for (std::size_t k = 0; k < scan.tokens.size(); ++k) {
    if (scan.tokens[k].kind != SqlToken::Kind::String) continue;
    for (const std::string& content : stringContents(scan, k)) {
      if (content.empty()) continue;
      if (depth >= kSqlStringDepth) return "SQL nested too deep in strings";
      if (std::string found = findingInReadings(content, check, depth + 1, budget); !found.empty()) return found;
    }
  }
  return "";
}

std::string findingInReadings(std::string_view sql, const ReadingCheck& check) {
  // Strings within strings are read too, but never more than some times the text itself.
  std::size_t budget = 16 * sql.size() + 65536;
  return findingInReadings(sql, check, 0, budget);
}

std::string destructiveIn(std::string_view sql, const SqlScan& scan) {
  if (destructiveRe().matches(sql) || destructiveRe().matches(scan.normalized)) return kClassicDestructive;
  if (dropOwnedRe().matches(sql) || dropOwnedRe().matches(scan.normalized)) return "DROP OWNED";
  const auto pieces = segmentsOf(scan);
  for (const auto& piece : pieces) {
    if (std::string drop = dropWithCascade(piece); !drop.empty()) return drop;
  }
  for (const auto& piece : pieces) {
    if (std::string dynamic = dynamicSqlIn(sql, scan, piece); !dynamic.empty()) return dynamic;
  }
  return "";
}

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

// A key word or a name, in lower case (setting names are matched in any case); "" for other tokens.
std::string nameOf(const SqlToken& t) {
  return t.kind == SqlToken::Kind::Word || t.kind == SqlToken::Kind::QuotedIdentifier ? lowerAscii(t.text) : "";
}

// Whether `value` is one PostgreSQL reads as true for a boolean setting: "on", "1", or "true" or
// "yes" or a start of them, in any case ("o" alone is too short to tell on from off).
bool readsAsTrue(const std::string& value) {
  const std::string v = lowerAscii(value);
  if (v.empty()) return false;
  if (v == "on" || v == "1") return true;
  return (v.front() == 't' && std::string_view("true").starts_with(v)) ||
         (v.front() == 'y' && std::string_view("yes").starts_with(v));
}

// Whether `value` names the encoding UTF8 as PostgreSQL looks a name up: letters and digits alone
// count, in any case ("UTF-8", "utf_8"), and "unicode" is another name of it. A name with bytes
// beyond ASCII, which the server's locale may count otherwise, never does.
bool namesUtf8(const std::string& value) {
  std::string cleaned;
  for (char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) cleaned += c;
  }
  cleaned = lowerAscii(cleaned);
  return cleaned == "utf8" || cleaned == "unicode";
}

// Whether a piece sets `setting` to the value every run here already gives it, which changes
// nothing: "SET [SESSION | LOCAL] client_encoding {= | TO} <UTF8>" or "SET [SESSION | LOCAL]
// NAMES '<UTF8>'" (as pg_dump writes at the top of a dump), and "SET [SESSION | LOCAL]
// standard_conforming_strings {= | TO} on". One value written as it stands (a string, a name or,
// for the boolean, a number): DEFAULT, a value computed at run time or any other form keeps the
// statement a change.
bool setsTheValueEveryRunHas(const SqlScan& scan, const std::vector<const SqlToken*>& piece, const std::string& setting) {
  std::size_t k = 0;
  if (piece.size() < 3 || !isWord(*piece[k++], "set")) return false;
  if (isWord(*piece[k], "session") || isWord(*piece[k], "local")) ++k;
  const bool names = setting == "client_encoding" && k < piece.size() && isWord(*piece[k], "names");
  if (!names) {
    if (k + 2 >= piece.size() || nameOf(*piece[k]) != setting) return false;
    ++k;
    if (!isSymbol(*piece[k], "=") && !isWord(*piece[k], "to")) return false;
  }
  ++k;
  if (k + 1 != piece.size()) return false;
  const SqlToken& value = *piece[k];
  std::vector<std::string> readings;
  if (value.kind == SqlToken::Kind::String) {
    readings = stringContents(scan, static_cast<std::size_t>(&value - scan.tokens.data()));
  } else if (names) {
    return false;  // NAMES takes a string alone
  } else if (value.kind == SqlToken::Kind::Word || value.kind == SqlToken::Kind::QuotedIdentifier ||
             (value.kind == SqlToken::Kind::Number && setting != "client_encoding")) {
    readings = {value.text};
  }
  if (readings.empty()) return false;
  return std::all_of(readings.begin(), readings.end(), [&](const std::string& v) {
    return setting == "client_encoding" ? namesUtf8(v) : setting == "standard_conforming_strings" && readsAsTrue(v);
  });
}

// What in one reading of SQL text changes `setting` (a name in lower case), or "".
std::string settingChange(const SqlScan& scan, const std::string& setting) {
  for (const auto& piece : segmentsOf(scan)) {
    if (setsTheValueEveryRunHas(scan, piece, setting)) continue;
    bool update = false, set = false;
    for (std::size_t k = 0; k < piece.size(); ++k) {
      const std::string name = nameOf(*piece[k]);
      if (name == "update") update = true;
      if (name == "set" || name == "reset") set = true;
      // SET [SESSION | LOCAL] NAMES (the client encoding's other name), SET … <setting> (TO DEFAULT
      // too), RESET <setting>; also in ALTER … SET and in a routine's SET clause, which sets it
      // while the routine runs. (SET in UPDATE … SET names = … sets a column.)
      if (setting == "client_encoding" && name == "names" && k > 0 && !update) {
        const std::string before = nameOf(*piece[k - 1]);
        if (before == "set" || ((before == "session" || before == "local") && k > 1 && nameOf(*piece[k - 2]) == "set")) {
          return "SET NAMES";
        }
      }
      if (name == setting && set) return "SET " + setting;
      if (name == "pg_settings" && update) return "UPDATE pg_settings";
      // The function's name written U&"…" UESCAPE 'c' has its escape character after it.
      std::size_t open = k + 1;
      if (open + 1 < piece.size() && isWord(*piece[open], "uescape") && piece[open + 1]->kind == SqlToken::Kind::String) {
        open += 2;
      }
      if (name == "set_config" && open < piece.size() && isSymbol(*piece[open], "(")) {
        // The setting's name must stand as a string of its own; one computed at run time could be
        // this one.
        const bool literal = open + 2 < piece.size() && piece[open + 1]->kind == SqlToken::Kind::String &&
                             isSymbol(*piece[open + 2], ",");
        if (!literal) return "set_config with a setting named at run time";
        for (const std::string& content :
             stringContents(scan, static_cast<std::size_t>(piece[open + 1] - scan.tokens.data()))) {
          if (lowerAscii(content) == setting) return "set_config('" + setting + "', …)";
        }
      }
    }
  }
  return "";
}

}  // namespace

std::string destructiveSqlReason(std::string_view sql) { return findingInReadings(sql, destructiveIn); }

std::string settingChangeIn(std::string_view sql, std::string_view setting) {
  const std::string name = lowerAscii(std::string(setting));
  return findingInReadings(sql, [&](std::string_view, const SqlScan& scan) { return settingChange(scan, name); });
}

std::string clientEncodingChangeIn(std::string_view sql) { return settingChangeIn(sql, "client_encoding"); }

std::optional<BackslashAfterSettingChange> backslashAfterSettingChange(std::string_view sql) {
  static const std::string kSetting = "standard_conforming_strings";
  const SqlScan scan = scanSql(sql);
  // '…', N'…' and U&'…' start with the quote (the N and U& are tokens of their own).
  auto readsOtherwise = [](const SqlToken& t) {
    return t.kind == SqlToken::Kind::String && t.text.front() == '\'' && t.text.find('\\') != std::string::npos;
  };
  if (std::none_of(scan.tokens.begin(), scan.tokens.end(), readsOtherwise)) return std::nullopt;
  // Statement by statement, in the order psql sends them: its strings are read as the setting
  // stands after the statements before it; then what it does to the setting.
  std::string change;  // the change in force, "" while the setting is on
  for (const auto& piece : segmentsOf(scan)) {
    if (piece.empty()) continue;
    if (!change.empty()) {
      for (const SqlToken* t : piece) {
        if (readsOtherwise(*t)) return BackslashAfterSettingChange{t->begin, change};
      }
    }
    // ALTER DATABASE, ROLE or FUNCTION … SET gives the setting to later sessions or to a routine's
    // run, not to this session.
    if (setsTheValueEveryRunHas(scan, piece, kSetting)) {
      change.clear();
    } else if (!isWord(*piece.front(), "alter")) {
      std::string found = settingChangeIn(sql.substr(piece.front()->begin, piece.back()->end - piece.front()->begin), kSetting);
      if (!found.empty()) change = std::move(found);
    }
  }
  return std::nullopt;
}

bool isDestructiveSql(std::string_view sql) { return !destructiveSqlReason(sql).empty(); }

namespace {

// Whether a piece that starts CREATE [OR REPLACE] FUNCTION/PROCEDURE opens a BEGIN ATOMIC body
// (BEGIN ATOMIC outside parentheses) that it does not also close (BEGIN ATOMIC END).
bool opensRoutineBody(const std::vector<const SqlToken*>& piece) {
  auto word = [&](std::size_t k) -> std::string { return k < piece.size() && piece[k]->kind == SqlToken::Kind::Word ? piece[k]->text : ""; };
  const std::size_t lead = routineKeywordAt(piece);
  if (lead == 0) return false;
  long depth = 0;
  for (std::size_t k = lead + 1; k < piece.size(); ++k) {
    if (isSymbol(*piece[k], "(")) ++depth;
    if (isSymbol(*piece[k], ")")) --depth;
    if (depth == 0 && isWord(*piece[k], "atomic") && isWord(*piece[k - 1], "begin")) return word(k + 1) != "end";
  }
  return false;
}

}  // namespace

std::string transactionControlIn(std::string_view sql) {
  const SqlScan scan = scanSql(sql);
  bool inBody = false;
  for (const auto& stmt : segmentsOf(scan)) {
    if (stmt.empty()) continue;
    // The END that closes a BEGIN ATOMIC body stands at the start of a piece of its own.
    if (inBody && isWord(*stmt.front(), "end")) {
      inBody = false;
      continue;
    }
    if (!inBody) inBody = opensRoutineBody(stmt);
    if (stmt.front()->kind != SqlToken::Kind::Word) continue;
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
  for (const auto& stmt : segmentsOf(scan)) {
    if (stmt.empty() || !isWord(*stmt.front(), "copy")) continue;
    bool from = false;
    for (std::size_t k = 1; k < stmt.size(); ++k) {
      if (isWord(*stmt[k], "from")) from = true;
      if (from && isWord(*stmt[k], "stdin")) return true;
    }
  }
  return false;
}

std::optional<RefusedFunction> readOnlyRefusalIn(std::string_view sql) {
  // Large objects are written outside the checks of a read-only transaction; a notification
  // and a logical-decoding message leave the transaction; dblink opens a connection of its own.
  static const std::string kWrites = "it writes even in a read-only transaction";
  static const std::string kRunsText = "it runs SQL given as text, which these checks cannot read";
  static const std::string kSignals = "it signals other sessions";
  struct Named {
    const char* name;
    const std::string* why;
  };
  static const Named kNames[] = {
      {"lo_creat", &kWrites},          {"lo_create", &kWrites},
      {"lo_from_bytea", &kWrites},     {"lo_import", &kWrites},
      {"lo_export", &kWrites},         {"lo_put", &kWrites},
      {"lo_unlink", &kWrites},         {"lo_truncate", &kWrites},
      {"lo_truncate64", &kWrites},     {"lowrite", &kWrites},
      {"pg_notify", &kWrites},         {"pg_logical_emit_message", &kWrites},
      {"query_to_xml", &kRunsText},    {"query_to_xmlschema", &kRunsText},
      {"query_to_xml_and_xmlschema", &kRunsText},
      {"cursor_to_xml", &kRunsText},   {"cursor_to_xmlschema", &kRunsText},
      {"ts_stat", &kRunsText},         {"ts_rewrite", &kRunsText},
      {"pg_terminate_backend", &kSignals},
      {"pg_cancel_backend", &kSignals},
  };
  for (const SqlToken& t : scanSql(sql).tokens) {
    if (t.kind != SqlToken::Kind::Word && t.kind != SqlToken::Kind::QuotedIdentifier) continue;
    std::string name = t.text;
    // A quoted name is matched in any case too: it costs nothing and leaves no spelling out.
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    // The name as the list spells it: a quoted one may hold any character.
    if (name.rfind("dblink", 0) == 0) {
      const bool plain = std::all_of(name.begin(), name.end(), [](char c) { return isIdentCont(c) && static_cast<unsigned char>(c) < 0x80; });
      return RefusedFunction{plain ? name : "dblink", kWrites};
    }
    for (const Named& n : kNames) {
      if (name == n.name) return RefusedFunction{n.name, *n.why};
    }
  }
  return std::nullopt;
}

bool isReadStatement(const SqlScan& scan) {
  if (scan.tokens.empty()) return false;
  const SqlToken& first = scan.tokens.front();
  return isWord(first, "select") || isWord(first, "with") || isWord(first, "explain") || isWord(first, "show");
}

SqlResultForm resultFormOf(const SqlScan& scan) {
  std::vector<const SqlToken*> stmt;
  for (const SqlToken& t : scan.tokens) {
    if (t.statement == 0) stmt.push_back(&t);
  }
  if (stmt.empty()) return SqlResultForm::Rows;
  const SqlToken& first = *stmt.front();
  if (isWord(first, "show") || isWord(first, "explain")) return SqlResultForm::Utility;
  // The key word of the statement proper, after a WITH list (a name right after WITH, RECURSIVE or
  // "," is a query's name), and whether RETURNING stands outside parentheses.
  std::string keyword = first.kind == SqlToken::Kind::Word ? first.text : first.text == "(" ? "select" : "";
  bool returning = false;
  long depth = 0;
  for (std::size_t k = 1; k < stmt.size(); ++k) {
    const SqlToken& t = *stmt[k];
    if (isSymbol(t, "(")) ++depth;
    if (isSymbol(t, ")")) --depth;
    if (depth != 0 || t.kind != SqlToken::Kind::Word) continue;
    if (t.text == "returning") returning = true;
    static const char* const kStatements[] = {"select", "insert", "update", "delete", "merge", "values", "table"};
    const bool statement = std::any_of(std::begin(kStatements), std::end(kStatements), [&](const char* w) { return t.text == w; });
    const SqlToken& prev = *stmt[k - 1];
    if (keyword == "with" && statement && !isWord(prev, "with") && !isWord(prev, "recursive") && !isSymbol(prev, ",")) {
      keyword = t.text;
    }
  }
  if (keyword == "select" || keyword == "values" || keyword == "table" || keyword == "with") return SqlResultForm::Rows;
  if (returning && (keyword == "insert" || keyword == "update" || keyword == "delete")) return SqlResultForm::Returning;
  return SqlResultForm::Command;
}

}  // namespace vandu::apps
