// `vandu log show` (the files of /tmp/openclaw, or one file's entries, filtered, as text or JSON)
// and `vandu log tail` (a file's last lines as they stand).
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_raw.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "commands/context.hpp"
#include "commands/log/log.hpp"
#include "host/event_log.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Reads the daily log files back for people and for scripts. Both commands settle the date first,
// then load the file through readLogFileOrReport, which prints the reason itself when there is
// nothing to show. Show then filters the lines and prints them either as one JSON array or entry
// by entry in a coloured form; without a file name it lists the files instead. Tail skips filters
// and parsing and prints the last lines. These functions change no log file.
struct LogShowOptions {
  std::string file;
  std::string date;
  std::string level;
  std::string event;
  int lines = 0;
};

struct LogTailOptions {
  std::string file;
  std::string date;
  // The same default is given to the --lines flag; change both together.
  int lines = 50;
};

void runLogShow(const RunContext& ctx, const LogShowOptions& opts);
void runLogTail(const RunContext& ctx, const LogTailOptions& opts);
void listLogFiles(const RunContext& ctx);
// An empty result means the user has already been told why, so callers just return and the command
// ends without an error.
std::optional<host::LogFileLines> readLogFileOrReport(const RunContext& ctx, const std::string& file,
                                                      const std::string& date);
std::string resolveDate(const RunContext& ctx, const std::string& date);
void printEntryLine(const RunContext& ctx, const std::string& line);
std::string levelToIcon(const std::string& level, bool color);
std::string jsonArrayOfLines(const std::vector<std::string>& lines);

}  // namespace

cli::CommandPtr newLogShowCmd() {
  auto opts = std::make_shared<LogShowOptions>();
  auto cmd = cli::Command::make({
      .use = "show",
      .short_ = "Show log file contents",
      .run = [opts](cli::Command&, const cli::Args&) { runLogShow(runContext(), *opts); },
  });
  auto& f = cmd->flags();
  f.stringVar(&opts->file, "file", "", "", "Log file prefix (chat-events, gateway-health, openclaw)");
  f.stringVar(&opts->date, "date", "", "", "Date (YYYY-MM-DD, defaults to today)");
  f.stringVar(&opts->level, "level", "", "", "Filter by log level");
  f.stringVar(&opts->event, "event", "", "", "Filter by event type");
  f.intVar(&opts->lines, "lines", "", 0, "Show last N lines only");
  return cmd;
}

cli::CommandPtr newLogTailCmd() {
  auto opts = std::make_shared<LogTailOptions>();
  auto cmd = cli::Command::make({
      .use = "tail",
      .short_ = "Show the last N lines of a log file (default: 50)",
      .run = [opts](cli::Command&, const cli::Args&) { runLogTail(runContext(), *opts); },
  });
  auto& f = cmd->flags();
  f.stringVar(&opts->file, "file", "", "", "Log file prefix");
  f.stringVar(&opts->date, "date", "", "", "Date (YYYY-MM-DD, defaults to today)");
  f.intVar(&opts->lines, "lines", "", 50, "Number of lines to show");
  return cmd;
}

namespace {

// The date is checked before the choice between listing and showing, so a malformed --date fails
// even when only the files are listed.
void runLogShow(const RunContext& ctx, const LogShowOptions& opts) {
  const std::string date = resolveDate(ctx, opts.date);
  if (opts.file.empty()) {
    listLogFiles(ctx);
    return;
  }
  auto file = readLogFileOrReport(ctx, opts.file, date);
  if (!file) return;
  // Nothing may be left after the filters although the file has lines: the text form then prints
  // nothing, and the JSON form prints null.
  std::vector<std::string> kept = host::selectLogLines(file->lines, opts.level, opts.event, opts.lines);

  auto& out = ctx.io.out();
  if (ctx.json) {
    // Built in full before anything is written, so a line that is not JSON raises the error with
    // no partial array on the output.
    std::string text = jsonArrayOfLines(kept);
    out << text << '\n';
    out.flush();
    return;
  }
  for (const auto& line : kept) printEntryLine(ctx, line);
  out.flush();
}

void runLogTail(const RunContext& ctx, const LogTailOptions& opts) {
  if (opts.file.empty()) throw Error("--file is required");
  const std::string date = resolveDate(ctx, opts.date);
  auto file = readLogFileOrReport(ctx, opts.file, date);
  if (!file) return;
  const auto& lines = file->lines;
  std::size_t start = 0;
  if (opts.lines > 0 && static_cast<std::size_t>(opts.lines) < lines.size()) start = lines.size() - opts.lines;
  auto& out = ctx.io.out();
  for (std::size_t i = start; i < lines.size(); ++i) out << output::OutsideText(ctx.io, lines[i]) << '\n';
  out.flush();
}

// The date part of the file name: today's UTC date by default. Only YYYY-MM-DD is taken, so the
// value can never reach outside the log folder.
std::string resolveDate(const RunContext& ctx, const std::string& date) {
  if (date.empty()) return host::utcDate(base::fromTimePoint(ctx.clock.wallNow()));
  // Thrown before any file is opened.
  if (!host::isLogDate(date)) throw Error(fmt::format("invalid date {} (want YYYY-MM-DD)", base::quote(date)));
  return date;
}

// The file's lines, or nothing after printing why there are none (no file, an empty file).
std::optional<host::LogFileLines> readLogFileOrReport(const RunContext& ctx, const std::string& file,
                                                      const std::string& date) {
  host::LogFileLines lines = host::readLogFile(file, date);
  // Tested before the empty case, since a missing file has no lines either and would otherwise be
  // reported as empty.
  if (lines.missing) {
    output::Warn(ctx.io, fmt::format("No log file found: {}", lines.path));
    return std::nullopt;
  }
  if (lines.lines.empty()) {
    ctx.io.out() << "Log file is empty\n";
    return std::nullopt;
  }
  return lines;
}

// The lines as one JSON array (each line's own JSON re-indented, member order and numbers as
// written), or null when there is none.
std::string jsonArrayOfLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return "null";
  std::string joined = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line is checked by itself, because joining could hide a fault: the line `1,2` is not
    // valid JSON, yet between brackets it would pass as two elements. The number in the message
    // counts from 1 within the lines passed in, which are those left after filtering.
    if (std::string why = base::jsonSyntaxError(lines[i]); !why.empty()) {
      throw Error(fmt::format("Error formatting JSON: log line {} is not JSON: {}", i + 1, why));
    }
    // Put before each line but the first, so `{"a":1}` and `{"b":2}` join to `[{"a":1},{"b":2}]`
    // with no trailing comma.
    if (i > 0) joined += ',';
    joined += lines[i];
  }
  joined += ']';
  return base::indentRawJSON(joined, "", "  ");
}

void listLogFiles(const RunContext& ctx) {
  const std::string dir(host::kEventLogDir);
  host::LogFolderListing listing = host::listEventLogFolder(dir);
  auto& out = ctx.io.out();
  if (listing.missing) {
    output::Warn(ctx.io, "No log directory found at " + dir);
    return;
  }
  if (listing.empty) {
    out << "No log files found\n";
    return;
  }
  // Shared by both lists so that their columns line up. A name longer than 45 characters is not
  // cut but pushes the rest to the right. The coloured time comes last and has no width, as
  // padding would count the colour codes too.
  auto row = [&](const host::LogFileInfo& f) {
    const std::string when = base::formatClock(base::inUTC(f.modified), "%Y-%m-%d %H:%M");
    out << fmt::format("  {:<45} {:>8}  {}\n", output::OutsideText(ctx.io, f.name), host::formatSize(f.size), output::Gray.render(when, ctx.io.color()));
  };
  out << output::Cyan.render("Log files in " + dir, ctx.io.color()) << "\n\n";
  for (const auto& f : listing.files) row(f);

  std::vector<host::LogFileInfo> legacy = host::listLegacyLogFiles();
  // The heading is printed only when at least one file follows it.
  if (!legacy.empty()) out << "\n" << output::Cyan.render("Legacy log files", ctx.io.color()) << "\n\n";
  for (const auto& f : legacy) row(f);
  out.flush();
}

// One line in the human form: "  HH:MM:SS <icon>[ [session]] event[ key=value …]"; a line that is
// no entry is printed as it stands.
void printEntryLine(const RunContext& ctx, const std::string& line) {
  auto& out = ctx.io.out();
  auto entry = host::parseLogEntry(line);
  if (!entry) {
    out << output::OutsideText(ctx.io, line) << '\n';
    return;
  }
  // The clock is cut out by position: in `2025-03-04T05:06:07Z`, the 8 characters from index 11
  // are `05:06:07`, which end at the 19th character. A shorter timestamp leaves the clock blank
  // instead of making substr throw or return a fragment.
  std::string clock = entry->Timestamp.size() >= 19 ? output::Gray.render(output::OutsideText(ctx.io, entry->Timestamp.substr(11, 8)), ctx.io.color()) : "";
  // The leading space belongs to the session text, so an entry without a session leaves no gap.
  std::string session = entry->Session.empty() ? "" : output::Cyan.render(output::OutsideText(ctx.io, fmt::format(" [{}]", entry->Session)), ctx.io.color());
  std::string data;
  // Data that is null, not an object or an empty object adds nothing to the line.
  if (entry->Data->is_object() && !entry->Data->empty()) {
    std::string pairs;
    for (const auto& [key, value] : entry->Data->items()) {
      if (!pairs.empty()) pairs += ' ';
      pairs += key;
      pairs += '=';
      // Text is shown bare and other values as JSON, so `{"model":"x","tokens":5}` becomes
      // `model=x tokens=5`. HTML escaping is off to keep characters such as `<` readable in nested
      // values.
      pairs += value.is_string() ? value.get<std::string>() : base::toJSONText(value, {.escapeHTML = false});
    }
    // OutsideText is applied before the colour, so the colour codes are not part of the text it is
    // given.
    data = " " + output::Gray.render(output::OutsideText(ctx.io, pairs), ctx.io.color());
  }
  out << fmt::format("  {} {}{} {}{}\n", clock, levelToIcon(entry->Level, ctx.io.color()), session, output::OutsideText(ctx.io, entry->Event), data);
}

// The level is compared without regard to case. Info, an empty level and any unknown name fall
// through to the green tick.
std::string levelToIcon(const std::string& level, bool color) {
  const std::string l = base::toLower(level);
  if (l == "warn") return output::Yellow.render("⚠", color);
  if (l == "debug") return output::Gray.render("·", color);
  if (l == "error") return output::Red.render("✗", color);
  return output::Green.render("✓", color);
}

}  // namespace

}  // namespace vandu::commands
