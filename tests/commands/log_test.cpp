// The `log` commands run for real in a sandbox with a private /tmp: entry lines byte for byte,
// refused input writing nothing, the JSON and human forms of `log show`, `log tail`, the file
// listing, and the refusal of planted files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/re.hpp"
#include "base/time.hpp"
#include "host/event_log.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::RunOptions;
using bench::RunResult;
using bench::Sandbox;
using ::testing::HasSubstr;

// A CLI runner whose runs share one sandbox.
struct LogBench {
  // Declared before `cli` because the runner's options point to it: members are destroyed in
  // reverse order, so the sandbox outlives the runner.
  Sandbox box;
  CliRunner cli;
  // Stores the address of a member, so a copied or moved LogBench would still point to the old
  // sandbox. The tests create each one in place.
  LogBench() { cli.options().inSandbox = &box; }
  RunResult run(const std::vector<std::string>& args) const { return cli.run(args); }
  // Turns a path under the sandbox's /tmp into the one the test process must use. The commands and
  // their messages still say /tmp/..., so expected output must not be built with this.
  std::string tmp(const std::string& rel) const { return box.path("/tmp/" + rel); }
  // The names in the sandbox's /tmp/openclaw, sorted.
  std::vector<std::string> logFiles() const {
    std::vector<std::string> names;
    // A missing folder gives an empty list, just like an empty one, so "nothing was written" can
    // be checked whether or not the command made the folder.
    if (DIR* d = ::opendir(tmp("openclaw").c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The one file of `prefix` written today; fails the test when there is not exactly one.
  std::string todaysFile(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& n : logFiles()) {
      // The dash is part of the match, so prefix "x" finds x-2026-03-25.log but not
      // xy-2026-03-25.log.
      if (n.rfind(prefix + "-", 0) == 0) found.push_back(n);
    }
    EXPECT_EQ(found.size(), 1u) << prefix;
    // EXPECT_EQ records a failure and carries on, so this return is what keeps found[0] from being
    // read when the list is empty.
    if (found.size() != 1) return "";
    // For prefix "x" and x-2026-03-25.log this takes ten characters from position 2, "2026-03-25".
    // Rebuilding the whole name from it then catches any extra text before ".log".
    const std::string date = found[0].substr(prefix.size() + 1, 10);
    EXPECT_EQ(found[0], prefix + "-" + date + ".log");
    EXPECT_EQ(date, host::utcDate(base::now())) << "the file carries today's UTC date";
    return bench::readFile(tmp("openclaw/" + found[0]));
  }
};

// The line with its time stamp replaced by "TS" after checking its form.
std::string withoutTimestamp(const std::string& line) {
  // The fraction is optional, has at most nine digits and must not end in zero: 10:11:12Z and
  // 10:11:12.345Z match, 10:11:12.340Z does not.
  static const base::Regex ts(R"re(^\{"ts":"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{0,8}[1-9])?Z)")re");
  std::vector<std::string> m = ts.findSubmatch(line);
  EXPECT_FALSE(m.empty()) << "no RFC 3339 UTC time stamp at the start: " << line;
  // Returns the line unchanged, so that the caller's comparison shows what was really written.
  if (m.size() < 2) return line;
  // The match ends at the quote that closes the time stamp, so the rest starts with the comma
  // before "event" and stays byte for byte as written.
  return "{\"ts\":\"TS\"" + line.substr(m[0].size());
}

// Runs each command in a fresh sandbox, then compares the complete file, so a second entry or a
// missing newline fails as well.
TEST(LogWrite, EntriesByteForByte) {
  VANDU_REQUIRE_SANDBOX();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string file;  // prefix of the file written
    std::string want;  // the line, time stamp as TS
  };
  // An omitted --level gives info, while an empty one leaves the field out. For chat events the
  // level follows the event name with case observed: msg_failed is error, warning_x is warn even
  // with --error set, and Error_x stays info. "../x" is reduced to x and "..." to unknown. Zero
  // tokens are dropped but an explicit delivered=false is kept; in a health pulse zero sessions
  // and connections are kept while zero uptime and a negative lag are dropped.
  const std::vector<Case> cases = {
      {"data sorted and escaped, prefix kept inside the folder",
       {"log", "write", "--file", "../x", "--event", "e", "--data", R"({"b":1,"a":"<x>","c":1.50,"d":{"z":[true,null]}})"},
       "x",
       R"({"ts":"TS","event":"e","level":"info","data":{"a":"\u003cx\u003e","b":1,"c":1.5,"d":{"z":[true,null]}}})" "\n"},
      {"empty level, session, null data",
       {"log", "write", "--file", "w1", "--event", "ev", "--level", "", "--session", "tg", "--data", "null"},
       "w1",
       R"({"ts":"TS","event":"ev","session":"tg"})" "\n"},
      {"empty object writes no data",
       {"log", "write", "--file", "...", "--event", "ev", "--data", "{}", "extra", "args"},
       "unknown",
       R"({"ts":"TS","event":"ev","level":"info"})" "\n"},
      {"chat event: tokens 0, delivered false",
       {"log", "chat-event", "--event", "msg_failed", "--tokens", "0", "--delivered=false", "--session", "webchat"},
       "chat-events",
       R"({"ts":"TS","event":"msg_failed","session":"webchat","level":"error","data":{"delivered":false}})" "\n"},
      {"chat event: every field",
       {"log", "chat-event", "--event", "warning_x", "--agent-state", "busy", "--error", "e&", "--provider", "p",
        "--model", "m", "--stop-reason", "s", "--tokens", "5", "--message-len", "7", "--queue-depth", "2",
        "--duration", "9000000000", "--delivered"},
       "chat-events",
       R"({"ts":"TS","event":"warning_x","level":"warn","data":{"agent_state":"busy","delivered":true,"duration_ms":9000000000,"error":"e\u0026","message_len":7,"model":"m","provider":"p","queue_depth":2,"stop_reason":"s","tokens":5}})" "\n"},
      {"chat event: nothing to store, negative counts dropped",
       {"log", "chat-event", "--event", "Error_x", "--tokens", "-3"},
       "chat-events",
       R"({"ts":"TS","event":"Error_x","level":"info"})" "\n"},
      {"health pulse without flags",
       {"log", "health-pulse"},
       "gateway-health",
       R"({"ts":"TS","event":"health_pulse","level":"info"})" "\n"},
      {"health pulse: explicit zeros kept, zero uptime dropped",
       {"log", "health-pulse", "--sessions", "0", "--ws-connections", "0", "--uptime", "0", "--rss", "12",
        "--event-loop-lag", "-1", "--last-msg-in", "5m", "--vanduchat-state", "idle"},
       "gateway-health",
       R"({"ts":"TS","event":"health_pulse","level":"info","data":{"last_msg_in":"5m","rss_mb":12,"sessions":0,"vanduchat_state":"idle","ws_connections":0}})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case: several cases write to the same prefix, and todaysFile must
    // find this run's entry alone.
    LogBench b;
    RunResult r = b.run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::string content = b.todaysFile(c.file);
    EXPECT_EQ(withoutTimestamp(content), c.want);
    // The sandbox starts without this folder, so the mode is the one the command gave it.
    EXPECT_EQ(bench::fileMode(b.tmp("openclaw")), 0755);
  }
}

TEST(LogWrite, RefusedInputWritesNothing) {
  VANDU_REQUIRE_SANDBOX();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The --data cases separate valid JSON of the wrong kind (an array, a string) from JSON that is
  // cut short; each has its own message. The last case fails while the flag's value is being
  // parsed.
  const std::vector<Case> cases = {
      {{"log", "write", "--event", "e"}, "--file is required\n"},
      {{"log", "write", "--file", "x"}, "--file is required\n"},
      {{"log", "write", "--file", "x", "--event", "e", "--data", "[1]"},
       "--data must be valid JSON object: json: cannot unmarshal array into value of type map[string]any\n"},
      {{"log", "write", "--file", "x", "--event", "e", "--data", "{\"a\":"},
       "--data must be valid JSON object: unexpected end of JSON input\n"},
      {{"log", "write", "--file", "x", "--event", "e", "--data", "\"s\""},
       "--data must be valid JSON object: json: cannot unmarshal string into value of type map[string]any\n"},
      {{"log", "chat-event", "--session", "s"}, "--event is required\n"},
      {{"log", "chat-event", "--event", "e", "--tokens", "x"},
       "invalid argument \"x\" for \"--tokens\" flag: parsing \"x\": invalid syntax\n"},
  };
  // "--file x" without --event names --event.
  std::vector<Case> all = cases;
  // Index 1 is the second case above, so the order of the first two cases has to stay as it is.
  all[1].error = "--event is required\n";
  for (const auto& c : all) {
    SCOPED_TRACE(c.args.back());
    LogBench b;
    RunResult r = b.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(r.out, "");
    // Also holds when the folder was never made, so a refused command may leave no folder at all.
    EXPECT_TRUE(b.logFiles().empty());
  }
}

// Another account's folder or a planted link at the fixed name: nothing is written, stderr
// names the file and the reason.
TEST(LogWrite, RefusesPlantedFiles) {
  VANDU_REQUIRE_SANDBOX();
  // The link has to carry the exact name that the command will open today, so the date comes from
  // the same helper that todaysFile checks against.
  const std::string date = host::utcDate(base::now());
  {
    LogBench b;
    bench::makeDirs(b.tmp("openclaw"));
    bench::writeFile(b.tmp("victim"), "");
    // The link itself is created through the test's own path, but its target is written as the
    // command sees it inside the sandbox. With the outside path as target the link would lead
    // nowhere in there.
    ASSERT_EQ(::symlink("/tmp/victim", b.tmp("openclaw/x-" + date + ".log").c_str()), 0);
    RunResult r = b.run({"log", "write", "--file", "x", "--event", "e"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, "open log file: open /tmp/openclaw/x-" + date + ".log: is a symbolic link\n");
    // The file began empty, so a single byte written through the link would show here.
    EXPECT_EQ(bench::readFile(b.tmp("victim")), "");
  }
  // Giving a folder to another account needs root. Without it this half is passed over, and the
  // link check above still counts.
  if (::geteuid() == 0) {
    LogBench b;
    // Mode 0777 lets everyone write, so the refusal must rest on the folder's owner and not on its
    // permissions.
    bench::makeDirs(b.tmp("openclaw"), 0777);
    ASSERT_EQ(::chown(b.tmp("openclaw").c_str(), 4242, 4242), 0);
    RunResult r = b.run({"log", "chat-event", "--event", "e"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, "open log file: open /tmp/openclaw/chat-events-" + date +
                         ".log: folder /tmp/openclaw belongs to another user (uid 4242)\n");
    EXPECT_TRUE(b.logFiles().empty());
  }
}

// A fixed day, passed with --date and used in the file names, keeps the reading tests independent
// of the current date.
const char* const kDay = "2026-03-25";

// A day's file with entries of several kinds, one broken line and a blank line.
std::string sampleLog() {
  return R"({"ts":"2026-03-25T10:11:12.345Z","event":"msg_inbound","session":"webchat","level":"info","data":{"n":1,"text":"hi <b>"}})" "\n"
         R"({"level":"ERROR","event":"msg_failed","ts":"2026-03-25T10:11:13Z","data":{"error":"boom"},"extra":1.50})" "\n"
         "not json at all\n"
         "\n"
         R"({"ts":"2026-03-25T10:11:14Z","event":"msg_failed","level":"warn"})" "\n"
         R"({"ts":"short","event":"x","level":"debug"})" "\n";
}

TEST(LogShow, JsonForms) {
  VANDU_REQUIRE_SANDBOX();
  LogBench b;
  bench::writeFile(b.tmp(std::string("openclaw/chat-events-") + kDay + ".log"), sampleLog());
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int exit;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"nothing matches", {"--event", "nomatch"}, 0, "null\n", ""},
      {"level filter, order and numbers as written",
       {"--level", "error"},
       0,
       "[\n"
       "  {\n"
       "    \"level\": \"ERROR\",\n"
       "    \"event\": \"msg_failed\",\n"
       "    \"ts\": \"2026-03-25T10:11:13Z\",\n"
       "    \"data\": {\n"
       "      \"error\": \"boom\"\n"
       "    },\n"
       "    \"extra\": 1.50\n"
       "  }\n"
       "]\n",
       ""},
      {"event filter, last one",
       {"--event", "msg_failed", "--lines", "1"},
       0,
       "[\n  {\n    \"ts\": \"2026-03-25T10:11:14Z\",\n    \"event\": \"msg_failed\",\n    \"level\": \"warn\"\n  }\n]\n",
       ""},
      {"HTML characters escaped",
       {"--event", "msg_inbound"},
       0,
       "[\n  {\n    \"ts\": \"2026-03-25T10:11:12.345Z\",\n    \"event\": \"msg_inbound\",\n    \"session\": \"webchat\",\n"
       "    \"level\": \"info\",\n    \"data\": {\n      \"n\": 1,\n      \"text\": \"hi \\u003cb\\u003e\"\n    }\n  }\n]\n",
       ""},
      {"a broken line without a filter fails", {}, 1, "",
       "Error formatting JSON: log line 3 is not JSON: invalid character 'o' in literal null (expecting 'u')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The commands only read, so all cases can share one sandbox and one file; each case adds its
    // flags to this common start.
    std::vector<std::string> args = {"log", "show", "--file", "chat-events", "--date", kDay, "-o", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = b.run(args);
    EXPECT_EQ(r.exitCode, c.exit) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(LogShow, HumanForm) {
  VANDU_REQUIRE_SANDBOX();
  LogBench b;
  bench::writeFile(b.tmp(std::string("openclaw/chat-events-") + kDay + ".log"), sampleLog());
  RunResult r = b.run({"log", "show", "--file", "chat-events", "--date", kDay});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The time is cut out of the stamp, so 10:11:12.345Z shows as 10:11:12 and "short" leaves the
  // column empty. Fields outside data, such as "extra", are left out, <b> is not escaped as it is
  // in JSON, and the broken and blank lines pass through unchanged.
  EXPECT_EQ(r.out,
            "  10:11:12 ✓ [webchat] msg_inbound n=1 text=hi <b>\n"
            "  10:11:13 ✗ msg_failed error=boom\n"
            "not json at all\n"
            "\n"
            "  10:11:14 ⚠ msg_failed\n"
            "   · x\n");
}

TEST(LogShowAndTail, MissingEmptyAndBadDates) {
  VANDU_REQUIRE_SANDBOX();
  LogBench b;
  // The file has bytes but only white space, so "empty" here is about content and not about size.
  bench::writeFile(b.tmp(std::string("openclaw/blank-") + kDay + ".log"), "\n  \n\n");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  };
  // A missing or blank file is no failure: exit status 0 and a plain sentence on standard output,
  // even with -o json. A malformed date is an error instead: the value is part of the file name,
  // so one with path parts is refused, and 2026-3-5 is refused for its missing zeros.
  const std::vector<Case> cases = {
      {{"log", "show", "--file", "nope", "--date", kDay}, 0,
       std::string("! No log file found: /tmp/openclaw/nope-") + kDay + ".log\n", ""},
      {{"log", "tail", "--file", "../nope", "--date", kDay}, 0,
       std::string("! No log file found: /tmp/openclaw/nope-") + kDay + ".log\n", ""},
      {{"log", "show", "--file", "blank", "--date", kDay, "-o", "json"}, 0, "Log file is empty\n", ""},
      {{"log", "tail", "--file", "blank", "--date", kDay}, 0, "Log file is empty\n", ""},
      {{"log", "show", "--file", "x", "--date", "../../../etc/passwd"}, 1, "",
       "invalid date \"../../../etc/passwd\" (want YYYY-MM-DD)\n"},
      {{"log", "tail", "--file", "x", "--date", "2026-3-5"}, 1, "", "invalid date \"2026-3-5\" (want YYYY-MM-DD)\n"},
      {{"log", "tail"}, 1, "", "--file is required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    RunResult r = b.run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(LogTail, LastLinesAsTheyStand) {
  VANDU_REQUIRE_SANDBOX();
  LogBench b;
  std::string content;
  for (int i = 1; i <= 60; ++i) content += "line " + std::to_string(i) + "\n";
  bench::writeFile(b.tmp(std::string("openclaw/t-") + kDay + ".log"), content);
  auto lines = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  };
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  };
  // Zero and negative counts mean no limit, and 100 is more than the file holds, so all three
  // print the whole file. The temporary vector lives until the loop ends.
  for (const auto& c : std::vector<Case>{{{}, lines(11, 60)},
                                         {{"--lines", "3"}, lines(58, 60)},
                                         {{"--lines", "0"}, lines(1, 60)},
                                         {{"--lines", "-2"}, lines(1, 60)},
                                         {{"--lines", "100"}, lines(1, 60)}}) {
    // -o json is given in each run to show that tail ignores it and prints the raw lines.
    std::vector<std::string> args = {"log", "tail", "--file", "t", "--date", kDay, "-o", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = b.run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.want);
  }
}

TEST(LogShow, ListsTheFiles) {
  VANDU_REQUIRE_SANDBOX();
  LogBench b;
  // The three stages build on one another in the same sandbox: no folder, an empty folder, then
  // files. This run must come before makeDirs.
  RunResult none = b.run({"log", "show"});
  EXPECT_EQ(none.exitCode, 0) << none;
  EXPECT_EQ(none.out, "! No log directory found at /tmp/openclaw\n");

  bench::makeDirs(b.tmp("openclaw"));
  RunResult empty = b.run({"log", "show", "-o", "json"});
  EXPECT_EQ(empty.out, "No log files found\n");

  // 1536 bytes are 1.5 times 1024 and print as 1.5KB. This file is made before the a file, which
  // must still be listed first.
  bench::writeFile(b.tmp("openclaw/b-2026-03-25.log"), std::string(1536, 'x'));
  bench::writeFile(b.tmp("openclaw/a-2026-03-25.log"), "12345");
  // A folder among the logs, which must not appear in the listing.
  bench::makeDirs(b.tmp("openclaw/folder"));
  // Lies beside the openclaw folder, not in it, and is listed under its own heading with its full
  // path; 2 times 1048576 bytes print as 2.0MB.
  bench::writeFile(b.tmp("chat-relay.log"), std::string(2 * 1048576, 'y'));
  for (const char* f : {"openclaw/a-2026-03-25.log", "openclaw/b-2026-03-25.log", "chat-relay.log"}) {
    // Access and modification time, each in seconds and nanoseconds. They are set after the
    // contents are written, because writing would move the modification time to now.
    timespec times[2] = {{1774433472, 0}, {1774433472, 0}};  // 2026-03-25 10:11:12 UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, b.tmp(f).c_str(), times, 0), 0);
  }
  RunResult r = b.run({"log", "show"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The comparison includes the column widths, and the listing drops the seconds, so 10:11:12
  // prints as 10:11.
  EXPECT_EQ(r.out,
            "Log files in /tmp/openclaw\n"
            "\n"
            "  a-2026-03-25.log                                    5B  2026-03-25 10:11\n"
            "  b-2026-03-25.log                                 1.5KB  2026-03-25 10:11\n"
            "\n"
            "Legacy log files\n"
            "\n"
            "  /tmp/chat-relay.log                              2.0MB  2026-03-25 10:11\n");
}

}  // namespace
}  // namespace vandu::commands
