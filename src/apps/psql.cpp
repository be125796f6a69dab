#include "apps/psql.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "apps/sql_text.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/re.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"

namespace vandu::apps {

namespace {

// "15" or "9.6" as (major, minor); nullopt for any other folder name.
std::optional<std::pair<int, int>> versionOfFolder(const std::string& name) {
  int major = 0, minor = 0;
  const char* end = name.data() + name.size();
  auto [p, ec] = std::from_chars(name.data(), end, major);
  if (ec != std::errc() || p == name.data()) return std::nullopt;
  if (p != end) {
    if (*p != '.' || p + 1 == end) return std::nullopt;
    auto [q, ec2] = std::from_chars(p + 1, end, minor);
    if (ec2 != std::errc() || q != end) return std::nullopt;
  }
  return std::make_pair(major, minor);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string psqlProgram(const std::string& found, const std::string& wrapper, const std::string& binRoot) {
  if (found.empty() || !sameFile(found, wrapper)) return "psql";
  std::optional<std::pair<int, int>> newest;
  std::string program;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(binRoot, ec)) {
    const auto version = versionOfFolder(entry.path().filename().string());
    if (!version || (newest && *version <= *newest)) continue;
    const std::string candidate = (entry.path() / "bin" / "psql").string();
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) continue;
    newest = version;
    program = candidate;
  }
  if (!newest || newest->first < 13) return "psql";
  return program;
}

std::string appDatabasePassword() {
  const char* pw = std::getenv("PGPASSWORD");
  if (pw != nullptr && *pw != '\0') return pw;
  return buildinfo::DashboardDBPassword;
}

void setAppDatabaseEnvironment(base::RunOptions& o, const std::string& options) {
  // A service file's client_encoding and options take precedence over PGCLIENTENCODING and
  // PGOPTIONS; PGDATESTYLE, PGTZ and PGGEQO become the session's DateStyle, TimeZone and geqo,
  // which decide how dates and times in the text are read; PGHOSTADDR is the address libpq
  // connects to instead of the host named.
  for (const char* name : {"PGSERVICE", "PGSERVICEFILE", "PGSYSCONFDIR", "PGDATESTYLE", "PGTZ", "PGGEQO", "PGHOSTADDR"}) {
    o.unsetEnv.emplace_back(name);
  }
  // The password goes through the environment, never the command line.
  o.env.emplace_back("PGPASSWORD", appDatabasePassword());
  // Every connection reads and writes UTF8, whatever the database's or role's default client
  // encoding: in SJIS, BIG5, GBK or GB18030 a byte of 0x80 or more takes the next byte with it (a
  // backslash too), and psql and the server would end strings elsewhere than the checks of the
  // text. The server takes this setting of the connection after those defaults.
  o.env.emplace_back("PGCLIENTENCODING", "UTF8");
  // Any server setting may be given in PGOPTIONS (search_path, DateStyle, standard_conforming_strings
  // …): the user's own never reach the session, only vandu's.
  if (options.empty()) {
    o.unsetEnv.emplace_back("PGOPTIONS");
  } else {
    o.env.emplace_back("PGOPTIONS", options);
  }
}

PsqlResult runPsql(const std::string& dbName, const std::vector<std::string>& args, const std::string& stdinText,
                   const PsqlOptions& options) {
  std::string found;
  try {
    found = base::lookPath("psql");
  } catch (const std::exception&) {
    // Not on PATH: the run below says so.
  }
  const std::string program = psqlProgram(found);
  std::vector<std::string> argv = {program, "-h", "127.0.0.1", "-U", "vandu", "-d", dbName, "-v", "ON_ERROR_STOP=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunOptions o;
  o.combineOutput = !options.separateErrors;
  // A psql left running after vandu is gone would go on with work nobody waits for (and, fed
  // from a pipe, would run the statement it holds when the input stops half-way).
  o.dieWithParent = true;
  std::string settings;
  if (options.readOnly) settings += "-c default_transaction_read_only=on ";
  if (options.readOnly || options.standardStrings) settings += "-c standard_conforming_strings=on";
  setAppDatabaseEnvironment(o, settings);
  if (!stdinText.empty()) o.input = stdinText;
  PsqlResult result;
  try {
    base::RunResult r = base::run(argv, o);
    result.output = std::move(r.out);
    result.errors = std::move(r.err);
    result.error = r.statusText();
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

SessionDefault standardStringsDefault(const std::string& dbName) {
  PsqlResult r = runPsql(dbName,
                         {"-X", "-tA", "-c",
                          "SELECT setting, source FROM pg_catalog.pg_settings WHERE name = 'standard_conforming_strings'"},
                         "", {.separateErrors = true});
  const std::string answer(base::trimSpace(r.output));
  const std::size_t bar = answer.find('|');
  if (!r.ok() || bar == std::string::npos) return {};
  return {answer.substr(0, bar), answer.substr(bar + 1)};
}

PsqlResult runPsqlStatement(const std::string& dbName, const std::vector<std::string>& flags,
                            const std::string& statement, const PsqlOptions& options) {
  std::vector<std::string> args = flags;
  if (!options.readOnly) {
    args.insert(args.end(), {"-c", statement});
    return runPsql(dbName, args, "", options);
  }
  // psql runs each -c in turn on one connection and, with ON_ERROR_STOP, stops at the first
  // that fails (exit status 1), leaving the transaction to die with the connection. QUIET hides
  // the BEGIN and ROLLBACK tags and is off while the statement runs, so its output is unchanged.
  args.insert(args.end(), {"-q", "-c", "BEGIN READ ONLY", "-c", "\\set QUIET off", "-c", statement, "-c",
                           "\\set QUIET on", "-c", "ROLLBACK"});
  return runPsql(dbName, args, "", options);
}

std::string psqlScriptRefusal(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return "refusing SQL with a NUL byte: send SQL text only";
  if (sql.size() > kMaxPsqlScriptBytes) {
    return fmt::format("the SQL is {} bytes, more than the {} bytes that one run sends as a single command; split it "
                       "into several files of whole statements and run them one after another",
                       sql.size(), kMaxPsqlScriptBytes);
  }
  if (!sql.empty() && sql.front() == '\\') {
    return "refusing SQL that starts with a backslash (a psql meta-command such as \\i): send SQL only";
  }
  return "";
}

std::string sqlScriptRefusal(std::string_view sql, const std::string& subject) {
  const SqlScan scan = scanSql(sql);
  if (copiesFromStdin(scan)) {
    return "COPY … FROM STDIN (psql's form for rows given in the lines after it: sent whole as one command, the "
           "server would read those rows as SQL); load the rows with INSERT … VALUES instead (pg_dump writes a dump so with "
           "--inserts)";
  }
  if (scan.metaCommand) {
    return "psql meta-commands (a backslash outside quotes, such as \\c, \\i or \\gexec): send SQL only";
  }
  if (std::string control = transactionControlIn(sql); !control.empty()) {
    return fmt::format("transaction control ({}): {} runs in one transaction of its own, remove BEGIN/COMMIT from "
                       "the SQL",
                       control, subject);
  }
  return "";
}

namespace {

// A folder of this user's own under $TMPDIR (else /tmp) holding one file, psql's log of a run's
// results (they may hold the database's data); removed with this.
class PrivateLog {
 public:
  PrivateLog() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vandu-psql-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/results.log";
  }
  ~PrivateLog() {
    if (dir_.empty()) return;
    (void)::unlink(path_.c_str());
    (void)::rmdir(dir_.c_str());
  }
  PrivateLog(const PrivateLog&) = delete;
  PrivateLog& operator=(const PrivateLog&) = delete;
  // "" when no folder could be made.
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

}  // namespace

std::string clientEncodingCheck(std::string_view nonce) {
  return fmt::format("\\set vandu_client_encoding_:ENCODING\n"
                     "\\if :{{?vandu_client_encoding_UTF8}}\n"
                     "\\echo vandu-check-{0} done\n"
                     "\\else\n"
                     "\\echo vandu-check-{0} client_encoding is :ENCODING, not UTF8, at the end of the SQL\n"
                     "\\pset vandu_client_encoding_changed_{0}\n"
                     "\\endif\n",
                     nonce);
}

namespace {

// What vandu's check (clientEncodingCheck with `nonce`) said in psql's output.
struct CheckSaid {
  bool done = false;       // its last line: the encoding was UTF8
  std::string changedTo;   // the encoding it found instead, or ""
};

// Reads the check's lines out of `text`, read line by line once. They are its means and not news for
// people: its last line and the unknown option that stops psql go; the words of a changed encoding
// stay, without the nonce.
void takeCheckLines(std::string& text, const std::string& nonce, CheckSaid& said) {
  static const base::Regex changedWords(R"(^client_encoding is (\S+), not UTF8, at the end of the SQL\n?$)");
  const std::string mark = "vandu-check-" + nonce + " ", stop = "vandu_client_encoding_changed_" + nonce;
  std::string shown;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line = std::string_view(text).substr(from, end - from);
    from = end;
    if (line.find(stop) != std::string_view::npos) continue;
    if (line.starts_with(mark)) {
      line.remove_prefix(mark.size());
      if (line == "done" || line == "done\n") {
        said.done = true;
        continue;
      }
      if (auto m = changedWords.findSubmatch(line); !m.empty()) said.changedTo = m[1];
    }
    shown.append(line);
  }
  text = std::move(shown);
}

}  // namespace

PsqlResult runPsqlScript(const std::string& dbName, const std::string& sql, const PsqlOptions& options) {
  if (std::string refusal = psqlScriptRefusal(sql); !refusal.empty()) throw Error(refusal);
  PrivateLog log;
  std::vector<std::string> args = {"-X"};
  if (!log.path().empty()) args.insert(args.end(), {"-L", log.path()});
  args.insert(args.end(), {"--single-transaction", "-c", sql, "-f", "-"});
  const std::string nonce = base::randomHex(32);
  PsqlResult r = runPsql(dbName, args, clientEncodingCheck(nonce), options);
  CheckSaid said;
  takeCheckLines(r.output, nonce, said);
  takeCheckLines(r.errors, nonce, said);
  if (r.ok()) return r;
  const std::string logged = log.path().empty() ? "" : base::tryReadFile(log.path()).value_or("");
  // psql's errors in its script input, which it names by the input: the check's own when psql
  // stopped there (exit status 3, where psql stops in a script) before the check's last line.
  static const base::Regex checkFailed(R"((?m)^psql:<stdin>:\d+: (?:error: )?(.*)$)");
  const auto stdinErrors = checkFailed.findAllSubmatch(r.output + r.errors);
  if (!said.changedTo.empty()) {
    r.failedAt = fmt::format("the end: a statement changed the client encoding to {}, which must stay UTF8", said.changedTo);
  } else if (!said.done && r.error == "exit status 3" && !stdinErrors.empty()) {
    r.failedAt = fmt::format("the end: vandu's check of the client encoding after the SQL failed: {}", stdinErrors.back()[1]);
  } else {
    r.failedAt = failedStatementAt(sql, logged, r.errors.empty() ? r.output : r.errors);
  }
  return r;
}

namespace {

// The statements of `sql` as the server splits them: each from its first token to its last.
struct StatementSpan {
  std::size_t begin, end;
};
std::vector<StatementSpan> statementSpans(const SqlScan& scan) {
  std::vector<StatementSpan> out;
  for (const SqlToken& t : scan.tokens) {
    if (t.kind == SqlToken::Kind::Symbol && t.text == ";") continue;
    if (t.statement >= out.size()) out.resize(t.statement + 1, {t.begin, t.end});
    out[t.statement].end = t.end;
  }
  return out;
}

// The statement's words on one line, at most 60 characters of them (never cutting a character).
std::string shortStatement(std::string_view text) {
  std::string one;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    if (space) {
      if (!one.empty() && one.back() != ' ') one += ' ';
    } else {
      one += c;
    }
  }
  constexpr std::size_t kMost = 60;
  if (one.size() <= kMost) return one;
  std::size_t cut = kMost;
  while (cut > 0 && (static_cast<unsigned char>(one[cut]) & 0xC0) == 0x80) --cut;
  return one.substr(0, cut) + "…";
}

bool isRowCountFooter(std::string_view line) {
  // "(1 row)", "(3 rows)", or the same in the language of psql's messages.
  static const base::Regex footer(R"(^\(\d+ [^()]*\)$)");
  return footer.matches(line);
}

}  // namespace

namespace {

// The number of statements of `sql` whose results psql logged (`log`, as psql -L writes it: the
// query, then the results), each one command tag, a table ending in its row count, or (INSERT,
// UPDATE or DELETE … RETURNING) both; kUntold when the log cannot be read so (COPY … TO STDOUT
// among the statements, a log not of this text, more results than statements).
constexpr std::size_t kUntold = static_cast<std::size_t>(-1);
std::size_t statementsThatRan(std::string_view sql, std::string_view log, const std::vector<StatementSpan>& spans) {
  // "********* QUERY **********" (its word in the language of psql's messages), the text, a rule.
  const std::size_t headEnd = log.find('\n');
  if (headEnd == std::string_view::npos || !log.starts_with("********* ") || !log.substr(0, headEnd).ends_with(" **********")) {
    return kUntold;
  }
  const std::string tail = "\n**************************\n\n";
  if (log.substr(headEnd + 1, sql.size()) != sql || log.substr(headEnd + 1 + sql.size(), tail.size()) != tail) {
    return kUntold;
  }
  std::string_view results = log.substr(headEnd + 1 + sql.size() + tail.size());
  if (results.ends_with('\n')) results.remove_suffix(1);
  const std::vector<std::string> lines = results.empty() ? std::vector<std::string>{} : base::splitLines(results);
  std::size_t at = 0;  // the next line of results
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const SqlScan one = scanSql(sql.substr(spans[i].begin, spans[i].end - spans[i].begin));
    if (!one.tokens.empty() && one.tokens.front().kind == SqlToken::Kind::Word && one.tokens.front().text == "copy") {
      return kUntold;  // rows of COPY … TO STDOUT are lines of any form
    }
    if (at >= lines.size()) return i;
    // A table: its heading and rows (every line of the aligned form starts with a space, the rule
    // under the heading with "-"), up to its row count and the empty line after it.
    if (lines[at].starts_with(' ') || lines[at].starts_with('-')) {
      while (at < lines.size() && !isRowCountFooter(lines[at])) ++at;
      if (at >= lines.size()) return kUntold;
      ++at;
      if (at < lines.size() && lines[at].empty()) ++at;
      if (resultFormOf(one) != SqlResultForm::Returning) continue;
      if (at >= lines.size()) return kUntold;
    }
    ++at;  // the command tag
  }
  return at == lines.size() ? spans.size() : kUntold;
}

// Which statement of `spans` holds byte `at` of `sql`: the last one that starts at or before it
// (a byte between statements belongs to the one before); 0 for none.
std::size_t statementHolding(const std::vector<StatementSpan>& spans, std::size_t at) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].begin <= at) found = i + 1;
  }
  return found == 0 && !spans.empty() ? 1 : found;
}

// The byte of `sql` that psql's "LINE n: <excerpt>" and caret point at, when they point into the
// text itself (the excerpt is line n of it, tabs shown as blanks, "..." where psql cut it); nullopt
// when they point into another text (a query run inside a DO block or a function, whose QUERY
// psql shows after them) or cannot be read. The caret's column is counted one per character.
std::optional<std::size_t> positionInText(std::string_view sql, std::size_t lineNo, std::string_view excerpt,
                                          std::size_t caretColumn) {
  std::size_t lineStart = 0;
  for (std::size_t n = 1; n < lineNo; ++n) {
    const std::size_t nl = sql.find('\n', lineStart);
    if (nl == std::string_view::npos) return std::nullopt;
    lineStart = nl + 1;
  }
  std::size_t lineEnd = sql.find('\n', lineStart);
  if (lineEnd == std::string_view::npos) lineEnd = sql.size();
  std::string line(sql.substr(lineStart, lineEnd - lineStart));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::replace(line.begin(), line.end(), '\t', ' ');
  const bool cutFront = excerpt.starts_with("...");
  std::string_view shown = excerpt;
  if (cutFront) shown.remove_prefix(3);
  if (shown.ends_with("...")) shown.remove_suffix(3);
  const std::size_t from = cutFront ? line.find(shown) : (line.starts_with(shown) ? 0 : std::string::npos);
  if (from == std::string::npos) return std::nullopt;
  // From the excerpt's first character, as many characters as the caret stands past it.
  std::size_t at = from;
  for (std::size_t column = cutFront ? 3 : 0; column < caretColumn && at < line.size(); ++column) {
    at += std::max<std::size_t>(1, base::decodeRune(line, at).size);
  }
  return lineStart + std::min(at, line.size());
}

// The byte of `sql` where the server placed psql's error, when its message gives a position in
// the text itself: the "LINE n:" and caret of the last error psql printed (from its last "ERROR:"
// line on, so that a notice or warning before it with a position of its own does not count).
std::optional<std::size_t> errorPositionIn(std::string_view sql, std::string_view output) {
  // "LINE 4: SELECT * FROM nope;" (its word in the language of libpq's messages) and a caret.
  static const base::Regex position(R"((?m)^([^ \n:]+) (\d+): (.*)\n( *)\^$)");
  std::size_t from = 0;
  for (const std::string_view severity : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    for (std::size_t at = output.find(severity); at != std::string_view::npos; at = output.find(severity, at + 1)) {
      if ((at == 0 || output[at - 1] == '\n') && at > from) from = at;
    }
  }
  const std::string_view block = output.substr(from);
  std::optional<std::size_t> found;
  for (const auto& m : position.findAllSubmatch(block)) {
    std::size_t lineNo = 0;
    if (std::from_chars(m[2].data(), m[2].data() + m[2].size(), lineNo).ec != std::errc() || lineNo == 0) continue;
    const std::size_t prefix = m[1].size() + 1 + m[2].size() + 2;
    if (m[4].size() < prefix) continue;
    if (auto at = positionInText(sql, lineNo, m[3], m[4].size() - prefix)) found = at;
  }
  return found;
}

}  // namespace

std::string failedStatementAt(std::string_view sql, std::string_view log, std::string_view output) {
  const SqlScan scan = scanSql(sql);
  const std::vector<StatementSpan> spans = statementSpans(scan);
  auto named = [&](std::size_t number) -> std::string {
    if (number == 0 || number > spans.size()) return "";
    const StatementSpan& s = spans[number - 1];
    const std::size_t line = base::lineAt(sql, s.begin);
    return fmt::format("statement {} (line {}): {}", number, line, shortStatement(sql.substr(s.begin, s.end - s.begin)));
  };
  const std::optional<std::size_t> position = errorPositionIn(sql, output);
  const std::size_t ran = statementsThatRan(sql, log, spans);
  if (ran == kUntold) return position ? named(statementHolding(spans, *position)) : "";
  if (ran == spans.size()) return "the commit, after the last statement";
  // None ran: the first failed, or the server refused the whole text before running any (a
  // syntax error), which its position tells.
  if (ran == 0 && position) return named(statementHolding(spans, *position));
  return named(ran + 1);
}

nlohmann::json psqlCsvRows(std::string_view csv) {
  // One pass over the text: records of fields, a field either bare (up to "," or a line break)
  // or quoted ("" inside stands for a quote).
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  std::string field;
  std::size_t i = 0;
  while (i < csv.size()) {
    if (csv[i] == '"') {
      ++i;
      for (;;) {
        if (i >= csv.size()) throw Error("csv: unterminated quoted field");
        if (csv[i] == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
          field += '"';
          i += 2;
        } else if (csv[i] == '"') {
          ++i;
          break;
        } else {
          field += csv[i++];
        }
      }
      if (i < csv.size() && csv[i] != ',' && csv[i] != '\n' && csv[i] != '\r') {
        throw Error("csv: text after a quoted field");
      }
    }
    while (i < csv.size() && csv[i] != ',' && csv[i] != '\n' && csv[i] != '\r') {
      if (csv[i] == '"') throw Error("csv: quote inside a bare field");
      field += csv[i++];
    }
    fields.push_back(std::move(field));
    field.clear();
    if (i < csv.size() && csv[i] == ',') {
      ++i;
      if (i == csv.size()) fields.emplace_back();
      continue;
    }
    if (i < csv.size() && csv[i] == '\r') ++i;
    if (i < csv.size() && csv[i] == '\n') ++i;
    records.push_back(std::move(fields));
    fields.clear();
  }
  if (!fields.empty()) records.push_back(std::move(fields));
  nlohmann::json rows = nlohmann::json::array();
  if (records.empty()) return rows;
  const std::vector<std::string>& header = records.front();
  for (std::size_t r = 1; r < records.size(); ++r) {
    if (records[r].size() != header.size()) {
      throw Error("csv: row " + std::to_string(r) + " has " + std::to_string(records[r].size()) + " fields, the header " +
                  std::to_string(header.size()));
    }
    nlohmann::json row = nlohmann::json::object();
    for (std::size_t c = 0; c < header.size(); ++c) row[header[c]] = records[r][c];
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vandu::apps
