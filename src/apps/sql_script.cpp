#include "apps/sql_script.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "apps/sql_text.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace vandu::apps {

namespace {

// "line 3, byte 7" of the byte at `at`.
std::string lineAndByte(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return fmt::format("line {}, byte {}", base::lineAt(text, at), at - lineStart + 1);
}

// The name of the UTF-16 or UTF-32 form `sql` is written in, or "": by its byte-order mark, or by
// a NUL byte among its first two (SQL text starts with no NUL; ASCII in UTF-16 or UTF-32 does).
std::string wideEncodingOf(std::string_view sql) {
  if (sql.starts_with(std::string_view("\xFF\xFE\0\0", 4)) || sql.starts_with(std::string_view("\0\0\xFE\xFF", 4))) {
    return "UTF-32";
  }
  if (sql.starts_with("\xFF\xFE") || sql.starts_with("\xFE\xFF")) return "UTF-16";
  if (sql.size() < 4) return "";
  // An ASCII character in UTF-32 has three NULs after it (little-endian) or before it; in UTF-16 one.
  if (sql[0] == '\0' && sql[1] == '\0') return "UTF-32";
  if (sql[0] != '\0' && sql[1] == '\0' && sql[2] == '\0' && sql[3] == '\0') return "UTF-32";
  if ((sql[0] == '\0') != (sql[1] == '\0')) return "UTF-16";
  return "";
}

// The refusal of a backslash before a quote in '…' where database `db` reads strings with
// standard_conforming_strings off by default (`setting`), naming where it is set and the statement
// that turns it on for this database (above a role's default, too); "" when it is on or unknown.
std::string standardStringsOffRefusal(const std::string& db, const SessionDefault& setting) {
  if (setting.value != "off") return "";
  const bool role = setting.source == "user" || setting.source == "database user";
  const std::string setBy = setting.source == "database"        ? "ALTER DATABASE"
                            : setting.source == "user"          ? "ALTER ROLE vandu"
                            : setting.source == "database user" ? "ALTER ROLE vandu IN DATABASE"
                                                                : "the server's configuration";
  const std::string turnOn = role ? fmt::format("ALTER ROLE vandu IN DATABASE \"{}\" SET standard_conforming_strings = on", db)
                                  : fmt::format("ALTER DATABASE \"{}\" SET standard_conforming_strings = on", db);
  return fmt::format("a string that psql and the server may end in different places (a backslash before a quote in "
                     "'…', which does not end the string where standard_conforming_strings is off, as it is by default "
                     "in database {} (set by {})): write the string as one E'…' with each backslash doubled, or turn "
                     "the setting on with `vandu app db migrate {} --sql '{}'`",
                     db, setBy, db, turnOn);
}

}  // namespace

std::string splitSchemaAdvice(const std::string& name, std::size_t firstPartLines) {
  return fmt::format("split the SQL, keep it up to line {} (where the last statement that ends within the limit ends) "
                     "in init.sql and load the rest with `vandu app db migrate {} --file <file>`",
                     firstPartLines, name);
}

std::string splitMigrationAdvice(std::size_t firstPartLines) {
  return fmt::format("split it into several files of whole statements and run them one after another, the first up to "
                     "line {} (where the last statement that ends within the limit ends)",
                     firstPartLines);
}

std::string firstInvalidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const base::Rune r = base::decodeRune(text, i);
    if (r.value == base::kRuneError && r.size == 1) {
      std::string bytes;
      for (std::size_t k = i; k < text.size() && k < i + 3; ++k) {
        bytes += fmt::format("{}0x{:02x}", bytes.empty() ? "" : " ", static_cast<unsigned char>(text[k]));
      }
      return fmt::format("{}: {}", lineAndByte(text, i), bytes);
    }
    i += r.size;
  }
  return "";
}

namespace {

// sqlTextRefusal's verdict and, when there is none, the text to send: `sql` without pg_dump's
// \restrict and \unrestrict lines, which every later check reads instead of `sql`.
struct CheckedText {
  std::string refusal;
  std::string sendable;
};

CheckedText checkSqlText(std::string_view sql, const SqlTextSource& source, const SqlTextDatabase& database) {
  // The server reads the whole text in UTF8 before any statement runs, and refuses all of it at
  // the first byte that is no UTF-8 character: say so, and where, before anything is sent.
  if (std::string wide = wideEncodingOf(sql); !wide.empty()) {
    return {fmt::format("text that is not UTF-8 ({} is {} text): save {} as UTF-8", source.subject, wide, source.subject), ""};
  }
  if (std::string at = firstInvalidUtf8(sql); !at.empty()) {
    return {fmt::format("text that is not UTF-8 (at {} starts no UTF-8 character): save {} as UTF-8", at, source.subject), ""};
  }
  // A command string ends at a NUL byte, so the rest would escape the checks.
  if (std::size_t nul = sql.find('\0'); nul != std::string_view::npos) {
    return {fmt::format("a NUL byte in the SQL (at {}): send SQL text only", lineAndByte(sql, nul)), ""};
  }
  if (sql.size() > kMaxPsqlScriptBytes) {
    const std::string tooLong = fmt::format("{} of {} bytes, more than the {} bytes that one run sends as a single command",
                                            source.subject, sql.size(), kMaxPsqlScriptBytes);
    if (const std::size_t lines = lastLineEndingAStatement(sql, kMaxPsqlScriptBytes); lines > 0) {
      return {fmt::format("{}: {}", tooLong, source.tooLongAdvice(lines)), ""};
    }
    const SqlScan head = scanSql(sql.substr(0, kMaxPsqlScriptBytes));
    const std::size_t first = head.tokens.empty() ? 0 : head.tokens.front().begin;
    return {fmt::format("{}, and its first statement (from line {}) alone is longer than that: write it as several "
                        "shorter statements",
                        tooLong, base::lineAt(sql, first)),
            ""};
  }
  // A dump made by pg_dump holds its two meta-commands, which change nothing of a run that admits
  // no other (see withoutRestrictLines): they are left out of what is sent and read.
  RestrictLines dump = withoutRestrictLines(sql);
  if (!dump.fault.empty()) {
    return {fmt::format("pg_dump's \\restrict and \\unrestrict lines out of their order ({}), where psql running {} "
                        "would stop: keep them as pg_dump wrote them",
                        dump.fault, source.subject),
            ""};
  }
  const std::string& text = dump.text;
  // The text is SQL alone, run in one transaction: psql's meta-commands (\c, \i, \gexec) and the
  // data lines of COPY … FROM STDIN belong to psql scripts, which the server, sent the text as it
  // is, would fail on after starting, and BEGIN/COMMIT would end that transaction.
  if (std::string refusal = sqlScriptRefusal(text, source.subject); !refusal.empty()) return {refusal, ""};
  // Every run here sends the text whole, read by the server with standard_conforming_strings on, as
  // the checks read it. psql running the same file as a script (psql -f, by hand) reads it line by
  // line, under the setting the server last reported: a string it ends elsewhere would move its
  // meta-commands and statement ends, and a file means the same run whoever runs it.
  const StringReadings readings = stringReadingsOf(text);
  if (readings.differAsScript) {
    return {"a string that psql and the server may end in different places (an E'…' string continued on the next "
            "line, whose next part psql reads as a string of its own): write it as one E'…' with each backslash "
            "doubled",
            ""};
  }
  if (readings.differWithSettingOff) {
    if (std::string change = settingChangeIn(text, "standard_conforming_strings"); !change.empty()) {
      return {fmt::format("a string that psql and the server may end in different places (a backslash before a quote "
                          "in '…', after {} changes standard_conforming_strings ({}), which psql follows): write the "
                          "string as one E'…' with each backslash doubled",
                          source.subject, change),
              ""};
    }
    if (database.standardStrings) {
      if (std::string off = standardStringsOffRefusal(database.name, database.standardStrings()); !off.empty()) {
        return {off, ""};
      }
    }
  }
  // psql sends each statement once those before it ran, to be read as the setting then stands; the
  // server here reads the whole text before any of it runs, with the setting on.
  if (auto escape = backslashAfterSettingChange(text)) {
    return {fmt::format("a string that psql and the server read otherwise (a backslash in '…' on line {}, after {} changes "
                        "standard_conforming_strings ({}): psql, running {}, reads it as an escape, and the server, sent "
                        "it whole here, as written): write the string as E'…' for the escape, or leave out the change "
                        "of the setting for the backslash as written",
                        base::lineAt(text, escape->at), source.subject, escape->change, source.subject),
            ""};
  }
  // The server reads the whole text in UTF8, the client encoding the connection starts with; a text
  // that changes it is refused all the same, as the same file run as a psql script would be read
  // on in the other encoding. Setting it to UTF8, as a dump does at its top, changes nothing.
  if (std::string change = clientEncodingChangeIn(text); !change.empty()) {
    return {fmt::format("changing the client encoding ({}): {} is read as UTF8, and psql and the server would read the "
                        "rest of it in another encoding than these checks do",
                        change, source.subject),
            ""};
  }
  return {"", std::move(dump.text)};
}

}  // namespace

std::string sqlTextRefusal(std::string_view sql, const SqlTextSource& source, const SqlTextDatabase& database) {
  return checkSqlText(sql, source, database).refusal;
}

SqlTextRun runSqlText(const std::string& dbName, std::string_view text, const SqlTextSource& source,
                      const std::function<std::string(std::string_view sql)>& extraCheck) {
  SqlTextRun run;
  const SqlTextDatabase database{.name = dbName, .standardStrings = [&] { return standardStringsDefault(dbName); }};
  const CheckedText checked = checkSqlText(withoutByteOrderMark(text), source, database);
  if (!checked.refusal.empty()) {
    run.refusal = source.command + " refuses " + checked.refusal;
    return run;
  }
  if (extraCheck) {
    run.refusal = extraCheck(checked.sendable);
    if (run.refused()) return run;
  }
  // Sent whole as one command string, which the server reads once, as the checks above did, with
  // strings read with standard_conforming_strings on whatever the database's default.
  run.result = runPsqlScript(dbName, checked.sendable, {.standardStrings = true});
  return run;
}

SchemaFile readSchemaFile(const std::string& path) {
  SchemaFile out;
  // Not blocking on a FIFO; a regular file reads the same either way.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT && !base::entryExists(path)) {
      out.missing = true;
    } else if (err == ENOENT) {
      out.error = "it is a symbolic link to nothing";
    } else if (err == ELOOP) {
      out.error = "a symbolic link loop";
    } else {
      out.error = base::errnoText(err);
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.error = base::errnoText(errno);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = "it is a folder";
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = "it is not a regular file";
    return out;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = base::errnoText(errno);
      out.text.clear();
      return out;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace vandu::apps
