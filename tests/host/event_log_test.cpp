// The event log: entry lines byte for byte, file names, the writer's folder and file checks,
// concurrent appends, and the reading side of `log show`.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "host/event_log.hpp"
#include "support/faults.hpp"
#include "support/sandbox.hpp"
#include "support/temp_home.hpp"

namespace vandu::host {
namespace {

using nlohmann::json;

// Follows log entries from their JSON line to the file and back. An entry is encoded as one line
// and appended to a file named after a cleaned prefix and the UTC date of the write; the reading
// side opens the file by prefix and date, splits it into lines and filters them by level, event
// and count. The writer tests work on temporary folders and check what is left on disk after
// links, foreign owners, parallel writers and a full disk. The time of the write is passed in
// where the file name matters, so no result depends on the day of the run.
base::Time at(const char* rfc3339) { return base::parseRFC3339(rfc3339); }

TEST(EventLogEntry, LinesByteForByte) {
  struct Case {
    std::string name;
    logEntry entry;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"all members, data sorted and escaped",
       {"2026-03-25T10:11:12.345678901Z", "msg_inbound", "webchat", "info",
        json{{"b", 1}, {"a", "<x>&"}, {"nested", {{"z", true}, {"y", json::array({1.5, nullptr})}}}}},
       R"({"ts":"2026-03-25T10:11:12.345678901Z","event":"msg_inbound","session":"webchat","level":"info","data":{"a":"\u003cx\u003e\u0026","b":1,"nested":{"y":[1.5,null],"z":true}}})"
       "\n"},
      {"empty members left out, empty event kept",
       {"2026-03-25T10:11:12Z", "", "", "", json::object()},
       "{\"ts\":\"2026-03-25T10:11:12Z\",\"event\":\"\"}\n"},
      {"null data left out", {"t", "e", "", "warn", nullptr}, "{\"ts\":\"t\",\"event\":\"e\",\"level\":\"warn\"}\n"},
      {"control characters and quotes", {"t", "a\"b\n", "s\t", "", json{{"k", "\u2028"}}},
       "{\"ts\":\"t\",\"event\":\"a\\\"b\\n\",\"session\":\"s\\t\",\"data\":{\"k\":\"\\u2028\"}}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeLogEntry(c.entry), c.want) << c.name;
}

TEST(EventLogEntry, TimestampForm) {
  struct Case {
    std::int64_t unix;
    std::int32_t nanos;
    std::int32_t offset;
    std::string want;
  };
  // The fraction loses its trailing zeros and vanishes when it is zero: 120000000 ns gives .12 and
  // 1000 ns gives .000001. The last case has an offset of 3600 seconds, yet the text stays in UTC
  // with a Z.
  for (const auto& c : std::vector<Case>{{1774433472, 0, 0, "2026-03-25T10:11:12Z"},
                                         {1774433472, 345678901, 0, "2026-03-25T10:11:12.345678901Z"},
                                         {1774433472, 120000000, 0, "2026-03-25T10:11:12.12Z"},
                                         {1774433472, 1000, 3600, "2026-03-25T10:11:12.000001Z"}}) {
    EXPECT_EQ(logTimestamp(base::Time{c.unix, c.nanos, c.offset}), c.want);
  }
}

TEST(EventLogEntry, PrefixesNeverLeaveTheFolder) {
  struct Case {
    std::string prefix, want;
  };
  // The last path component is kept, then its leading dots are removed, and "unknown" stands in
  // when nothing remains. So "a/b/" gives "b", "..hidden.log" gives "hidden.log" and "..." gives
  // "unknown".
  for (const auto& c : std::vector<Case>{{"chat-events", "chat-events"},
                                         {"../../x", "x"},
                                         {".x", "x"},
                                         {"...", "unknown"},
                                         {"", "unknown"},
                                         {"a/b/", "b"},
                                         {"/etc/passwd", "passwd"},
                                         {"..", "unknown"},
                                         {"///", "unknown"},
                                         {"..hidden.log", "hidden.log"}}) {
    EXPECT_EQ(sanitizeFilePrefix(c.prefix), c.want) << c.prefix;
  }
  // 03:04:05 at +05:00 is 22:04:05 UTC on the day before, hence the file of January 1.
  EXPECT_EQ(logFileName("../x", at("2026-01-02T03:04:05+05:00")), "x-2026-01-01.log");
}

TEST(EventLogEntry, LevelOfChatEvents) {
  struct Case {
    std::string event, want;
  };
  // The level is read from the event's name, with case: an ending of "_failed" or a start of
  // "error" makes it an error, so "errors" is one too. In "msg_failed_not" the word is not at the
  // end, which leaves it at info.
  for (const auto& c : std::vector<Case>{{"msg_failed", "error"},
                                         {"stt_failed", "error"},
                                         {"error_x", "error"},
                                         {"errors", "error"},
                                         {"warning_x", "warn"},
                                         {"Error_x", "info"},
                                         {"msg_failed_not", "info"},
                                         {"msg_inbound", "info"},
                                         {"", "info"}}) {
    EXPECT_EQ(chatEventLevel(c.event), c.want) << c.event;
  }
}

// The date becomes part of a file name, so its form must fit exactly: two-digit month and day,
// dashes between, digits elsewhere and nothing after. A valid date followed by a path is refused
// as well.
TEST(EventLogEntry, DatesTakenForFileNames) {
  struct Case {
    std::string date;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"2026-03-25", true},
                                         {"2026-3-25", false},
                                         {"../../../etc/x", false},
                                         {"2026-03-25/../../x", false},
                                         {"2026_03_25", false},
                                         {"abcd-ef-gh", false},
                                         {"", false}}) {
    EXPECT_EQ(isLogDate(c.date), c.ok) << c.date;
  }
}

TEST(EventLogWriter, AppendsToTheFileOfTheWriteDate) {
  bench::TempDir tmp;
  const std::string dir = tmp.path("openclaw");
  // Stamped just before midnight, written just after: the file is the next day's.
  logEntry late{"2026-03-25T23:59:59.999Z", "e1", "", "info", nullptr};
  // The time argument picks the file and the entry's own ts plays no part in it; the next entry,
  // whose ts is no time at all, is accepted too.
  writeLogEntryTo(dir, "chat-events", late, at("2026-03-26T00:00:00.001Z"));
  writeLogEntryTo(dir, "chat-events", logEntry{"t2", "e2", "", "", nullptr}, at("2026-03-26T12:00:00Z"));
  EXPECT_EQ(bench::readFile(dir + "/chat-events-2026-03-26.log"),
            "{\"ts\":\"2026-03-25T23:59:59.999Z\",\"event\":\"e1\",\"level\":\"info\"}\n"
            "{\"ts\":\"t2\",\"event\":\"e2\"}\n");
  EXPECT_FALSE(bench::fileExists(dir + "/chat-events-2026-03-25.log"));
  // The writer made both the folder and the file, so these are the modes it gives them.
  EXPECT_EQ(bench::fileMode(dir), 0755);
  EXPECT_EQ(bench::fileMode(dir + "/chat-events-2026-03-26.log"), 0644);
}

// Whatever another account planted at the fixed names gets nothing written through it.
TEST(EventLogWriter, RefusesPlantedLinksAndForeignFolders) {
  const base::Time when = at("2026-03-26T10:00:00Z");
  const logEntry entry{"t", "e", "", "", nullptr};

  {  // a symbolic link at the file's name
    bench::TempDir tmp;
    const std::string dir = tmp.path("openclaw");
    bench::makeDirs(dir);
    bench::writeFile(tmp.path("victim"), "precious\n");
    ASSERT_EQ(::symlink(tmp.path("victim").c_str(), (dir + "/x-2026-03-26.log").c_str()), 0);
    // A try block instead of EXPECT_THROW, because the exact text matters: it must name the file
    // and the reason. ADD_FAILURE lets the test go on to see whether the target was changed.
    try {
      writeLogEntryTo(dir, "x", entry, when);
      ADD_FAILURE() << "written through a link";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "open log file: open " + dir + "/x-2026-03-26.log: is a symbolic link");
    }
    EXPECT_EQ(bench::readFile(tmp.path("victim")), "precious\n");
  }
  {  // the folder itself a symbolic link
    bench::TempDir tmp;
    bench::makeDirs(tmp.path("elsewhere"));
    // The link leads to a real folder in which the write would succeed, so the refusal must come
    // from looking at the folder itself and not from a failed open.
    ASSERT_EQ(::symlink(tmp.path("elsewhere").c_str(), tmp.path("openclaw").c_str()), 0);
    try {
      writeLogEntryTo(tmp.path("openclaw"), "x", entry, when);
      ADD_FAILURE() << "written through a linked folder";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "open log file: open " + tmp.path("openclaw") + "/x-2026-03-26.log: folder " +
                                           tmp.path("openclaw") + " is a symbolic link");
    }
    EXPECT_FALSE(bench::fileExists(tmp.path("elsewhere/x-2026-03-26.log")));
  }
  if (::geteuid() == 0) {  // a folder and a file of another account (needs root to make them)
    bench::TempDir tmp;
    const std::string dir = tmp.path("openclaw");
    // Root could write here whatever the mode or owner, so only a check of the owner can stop the
    // write.
    bench::makeDirs(dir, 0777);
    ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
    try {
      writeLogEntryTo(dir, "x", entry, when);
      ADD_FAILURE() << "written into a foreign folder";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "open log file: open " + dir + "/x-2026-03-26.log: folder " + dir + " belongs to another user (uid 4242)");
    }
    EXPECT_FALSE(bench::fileExists(dir + "/x-2026-03-26.log"));

    // The folder goes back to root, which leaves the file's owner as the only reason to refuse.
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    bench::writeFile(dir + "/x-2026-03-26.log", "");
    ASSERT_EQ(::chown((dir + "/x-2026-03-26.log").c_str(), 4242, 4242), 0);
    EXPECT_THROW(writeLogEntryTo(dir, "x", entry, when), Error);
    EXPECT_EQ(bench::readFile(dir + "/x-2026-03-26.log"), "");
  }
}

TEST(EventLogWriter, FolderThatCannotBeMade) {
  bench::TempDir tmp;
  bench::writeFile(tmp.path("file"), "");
  try {
    // The parent is a regular file, so mkdir has to fail. No time is passed here, since the error
    // comes before a file name matters.
    writeLogEntryTo(tmp.path("file/openclaw"), "x", logEntry{"t", "e", "", "", nullptr});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("create log dir: mkdir ")) << e.what();
  }
}

// Appends from many threads at once come out as whole lines, none lost.
TEST(EventLogWriter, ConcurrentAppendsStayWhole) {
  bench::TempDir tmp;
  const std::string dir = tmp.path("openclaw");
  const base::Time when = at("2026-03-26T10:00:00Z");
  // 24 threads with 40 entries each make 960 lines. The threads share the folder and the file but
  // no lock, so keeping lines whole is up to the writer.
  constexpr int kThreads = 24;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread and entry numbers identify each line later, and the padding makes lines long
        // enough for interleaved writes to show.
        writeLogEntryTo(dir, "load", logEntry{"t", "e", "", "info", json{{"w", t}, {"i", i}, {"pad", std::string(300, 'x')}}},
                        when);
      }
    });
  }
  for (auto& th : threads) th.join();
  LogFileLines file = readLogFile("load", "2026-03-26", dir);
  // A lost entry would lower the count. Two entries run together would lower it too, or fail to
  // parse below.
  ASSERT_EQ(file.lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> seen(kThreads * kEach, 0);
  for (const auto& line : file.lines) {
    auto e = parseLogEntry(line);
    ASSERT_TRUE(e) << line;
    // Each pair gets a slot of its own: w 2 and i 5 give 2 * 40 + 5 = 85. A slot left at 0 is a
    // lost entry, and one at 2 was written twice.
    seen[(*e->Data)["w"].get<int>() * kEach + (*e->Data)["i"].get<int>()]++;
  }
  for (int n : seen) EXPECT_EQ(n, 1);
}

// A full disk cuts an entry short (a small tmpfs filled to the last page); once there is room
// again, the next entry starts on a line of its own instead of being glued onto the torn one.
TEST(EventLogWriter, AnEntryAfterATornLineStartsOnItsOwnLine) {
  VANDU_REQUIRE_SANDBOX();
  bench::Sandbox box;
  bench::mountSmallTmpfs(box, "/tmp/full-log", 32 * 1024);
  const std::string dir = box.path("/tmp/full-log") + "/openclaw";
  const base::Time when = at("2026-03-26T10:00:00Z");
  // This entry creates the file while there is room. Its last page is only partly used, so the
  // next write can still store some bytes on the full disk.
  writeLogEntryTo(dir, "repair-events", logEntry{"t1", "first", "", "info", nullptr}, when);
  const std::string filler = bench::fillDisk(box.path("/tmp/full-log"));
  // The padding of 6000 bytes is more than a 4 KiB page holds, so the write starts, runs out of
  // room and throws, leaving a piece without a line break.
  EXPECT_THROW(writeLogEntryTo(dir, "repair-events",
                               logEntry{"t2", "cut", "", "info", json{{"pad", std::string(6000, 'x')}}}, when),
               base::SystemError);
  // Removing the filler gives the room back; the torn piece stays in the log.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  writeLogEntryTo(dir, "repair-events", logEntry{"t3", "after", "", "info", nullptr}, when);
  LogFileLines file = readLogFile("repair-events", "2026-03-26", dir);
  // The first entry, the torn piece and the new entry. Had the writer not begun with a line break,
  // there would be two lines, and the new entry would be lost inside an unreadable one.
  ASSERT_EQ(file.lines.size(), 3u);
  EXPECT_FALSE(parseLogEntry(file.lines[1])) << "the torn entry";
  auto after = parseLogEntry(file.lines[2]);
  ASSERT_TRUE(after) << file.lines[2];
  EXPECT_EQ(after->Event, "after");
}

TEST(EventLogReader, ReadsLinesTrimmedAtBothEnds) {
  bench::TempDir tmp;
  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  // White space is trimmed from the ends of the whole content, not from each line, so the empty
  // line between a and b stays. Content of nothing but white space gives no lines, yet the file
  // does not count as missing.
  const std::vector<Case> cases = {
      {"\n  \n\t\n", {}},
      {"", {}},
      {"a\n\nb\n\n", {"a", "", "b"}},
      {"  a\nb  ", {"a", "b"}},
  };
  for (const auto& c : cases) {
    bench::writeFile(tmp.path("p-2026-01-01.log"), c.content);
    LogFileLines got = readLogFile("p", "2026-01-01", tmp.path());
    EXPECT_FALSE(got.missing);
    EXPECT_EQ(got.lines, c.want) << c.content;
  }
  // The reader cleans the prefix as the writer does, so "../q" stays inside the folder. A missing
  // file is reported by a flag together with the path tried, not by an exception.
  LogFileLines missing = readLogFile("../q", "2026-01-01", tmp.path());
  EXPECT_TRUE(missing.missing);
  EXPECT_EQ(missing.path, tmp.path("q-2026-01-01.log"));
}

TEST(EventLogReader, SelectsByLevelEventAndCount) {
  const std::vector<std::string> lines = {
      R"({"ts":"t","event":"e","level":"error"})",
      "not json",
      R"({"ts":"t","event":"msg_failed","level":"ERROR"})",
      R"({"ts":"t","event":"e","level":"info"})",
      R"({"ts":5,"event":"e"})",
      R"({"ts":"t","event":"e","data":[1]})",
      R"({"ts":"t","event":"e","level":"warn","extra":1})",
      "",
      R"({"ts":"t","event":"e"})",
  };
  struct Case {
    std::string name, level, event;
    int last;
    std::vector<std::size_t> want;  // indexes into lines
  };
  // Without a filter nothing is parsed out, so broken lines stay; any filter drops them. Level
  // ignores case while event does not. The count applies after the filter: event e matches 0, 3, 6
  // and 8, and the last two are 6 and 8. A count of 0 sets no limit.
  const std::vector<Case> cases = {
      {"no filter keeps every line", "", "", 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"no filter, last three", "", "", 3, {6, 7, 8}},
      {"level without case", "ERROR", "", 0, {0, 2}},
      {"event exactly", "", "MSG_FAILED", 0, {}},
      {"event e, last two after the filter", "", "e", 2, {6, 8}},
      {"both", "warn", "e", 0, {6}},
      {"count above the matches", "", "e", 10, {0, 3, 6, 8}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (auto i : c.want) want.push_back(lines[i]);
    EXPECT_EQ(selectLogLines(lines, c.level, c.event, c.last), want) << c.name;
  }
}

TEST(EventLogReader, ListsFilesInNameOrder) {
  bench::TempDir tmp;
  // A folder that does not exist and one without files are told apart by two flags, and neither is
  // an error.
  EXPECT_TRUE(listEventLogFolder(tmp.path("none")).missing);
  bench::makeDirs(tmp.path("logs"));
  LogFolderListing empty = listEventLogFolder(tmp.path("logs"));
  EXPECT_TRUE(empty.empty);
  EXPECT_FALSE(empty.missing);
  // b.log is written before a.log, so the order checked below cannot simply be that of creation;
  // the subfolder must not be listed.
  bench::writeFile(tmp.path("logs/b.log"), std::string(1500, 'x'));
  bench::writeFile(tmp.path("logs/a.log"), "12345");
  bench::makeDirs(tmp.path("logs/sub"));
  LogFolderListing got = listEventLogFolder(tmp.path("logs"));
  EXPECT_FALSE(got.empty);
  ASSERT_EQ(got.files.size(), 2u);
  EXPECT_EQ(got.files[0].name, "a.log");
  EXPECT_EQ(got.files[0].size, 5);
  EXPECT_EQ(got.files[1].name, "b.log");
}

TEST(EventLogReader, FileSizes) {
  struct Case {
    std::int64_t bytes;
    std::string want;
  };
  // The unit is chosen from the byte count before rounding: 1048575 is one short of a megabyte, so
  // it stays in KB, and 1023.999 rounds to "1024.0KB". Below 1024 the bytes are shown without a
  // decimal.
  for (const auto& c : std::vector<Case>{{0, "0B"},
                                         {512, "512B"},
                                         {1023, "1023B"},
                                         {1024, "1.0KB"},
                                         {1536, "1.5KB"},
                                         {1048575, "1024.0KB"},
                                         {1048576, "1.0MB"},
                                         {5 * 1048576 + 524288, "5.5MB"}}) {
    EXPECT_EQ(formatSize(c.bytes), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace vandu::host
