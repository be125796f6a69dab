// Session activity statistics over small JSONL fixtures.
#include "openclaw/session_stats.hpp"

#include <utime.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::openclaw {
namespace {

using namespace vandu::bench;
using nlohmann::json;

// Markers are found anywhere in the text, as in the sentence around HEARTBEAT.md, but case counts:
// [cron: matches and [CRON: doesn't. Empty content is not a system message.
TEST(IsSystemGeneratedMessage, Markers) {
  struct Case {
    const char* content;
    bool system;
  };
  const Case cases[] = {
      {"HEARTBEAT_OK", true},
      {"please Read HEARTBEAT.md now", true},
      {"[cron:daily] run", true},
      {"[CRON:daily] run", false},
      {"Post-Compaction Audit", true},
      {"Execute your Session Startup Sequence", true},
      {"", false},
      {"hello", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSystemGeneratedMessage(c.content), c.system) << c.content;
}

// The content inside message wins over the top-level one, but a null there counts as absent and
// falls through to b. In an array the image part is passed over and only the first text part is
// returned, not the parts joined. A number yields an empty string.
TEST(ExtractUserContent, MessageThenTopLevelFirstTextPart) {
  struct Case {
    json entry;
    const char* content;
  };
  const Case cases[] = {
      {{{"message", {{"content", "a"}}}, {"content", "b"}}, "a"},
      {{{"message", {{"content", nullptr}}}, {"content", "b"}}, "b"},
      {{{"content", json::array({{{"type", "image"}}, {{"type", "text"}, {"text", "first"}}, {{"type", "text"}, {"text", "2"}}})}},
       "first"},
      {{{"content", 5}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractUserContent(c.entry), c.content) << c.entry.dump();
}

// Ages count back from the real clock, which suits the calls below that are given no time of their
// own.
void setAge(const std::string& path, long seconds) {
  struct utimbuf t;
  t.actime = t.modtime = std::time(nullptr) - seconds;
  ::utime(path.c_str(), &t);
}

// Builds one JSONL line with role and content nested under message. A null ts leaves the timestamp
// out altogether, and the text needn't be a real time, so tests can pass short marks such as T1.
std::string line(const char* role, const char* content, const char* ts) {
  json j = {{"message", {{"role", role}, {"content", content}}}};
  if (ts) j["timestamp"] = ts;
  return j.dump() + "\n";
}

TEST(CollectConversationStats, CountsGenuineUserMessagesByUTCDay) {
  UserEnv env;
  const base::Time now = base::parseRFC3339("2026-03-10T12:00:00Z");
  // File times are set against the fixed now rather than the real clock. With setAge, the distance
  // between a file and now would change with the day the test runs.
  auto changedAt = [&](const std::string& rel, long secondsBeforeNow) {
    struct utimbuf t;
    t.actime = t.modtime = static_cast<time_t>(now.unixSeconds - secondsBeforeNow);
    ::utime(env.home.path(rel).c_str(), &t);
  };
  // The week reaches back exactly seven days from now, to 2026-03-03T12:00:00Z, so the old line
  // misses it by one second. A line at exactly midnight UTC is not counted for today. The
  // heartbeat, the assistant's reply, the line without a time and the broken JSON add nothing, and
  // the broken line doesn't stop the one after it from counting.
  std::string a = line("user", "hi", "2026-03-10T00:00:00Z")            // today's start: the week only
                  + line("user", "late", "2026-03-09T23:30:00-02:00")  // 01:30 UTC today
                  + line("user", "HEARTBEAT_OK", "2026-03-10T09:00:00Z")
                  + line("assistant", "x", "2026-03-10T09:00:00Z")
                  + line("user", "old", "2026-03-03T11:59:59Z")  // before the week's start
                  + line("user", "no time", nullptr) + "not json\n" + line("user", "w", "2026-03-05T10:00:00Z");
  env.home.write(".openclaw/agents/main/sessions/a.jsonl", a);
  // This line has its fields at the top level, created_at in place of timestamp, a fraction of a
  // second and no final newline. It lies in the second sessions folder, so both folders have to be
  // searched.
  env.home.write(".openclaw/sessions/b.jsonl",
                 json{{"role", "user"}, {"content", "x"}, {"created_at", "2026-03-10T10:00:00.5Z"}}.dump());
  // The message is dated within today, so it would raise both counts if the file were read.
  env.home.write(".openclaw/sessions/old.jsonl", line("user", "x", "2026-03-10T10:00:00Z"));
  changedAt(".openclaw/agents/main/sessions/a.jsonl", 3600);
  changedAt(".openclaw/sessions/b.jsonl", 3600);
  changedAt(".openclaw/sessions/old.jsonl", 8 * 86400);  // not read, still a session
  ConversationStats s = collectConversationStats(env.home.path(), now);
  EXPECT_EQ(s.Sessions, 3);
  EXPECT_EQ(s.Week, 4);   // hi, late, w and b's line
  EXPECT_EQ(s.Today, 2);  // late and b's line
}

TEST(CollectConversationStats, UnreadOldFilesStillCountAsSessions) {
  UserEnv env;
  // The message carries the present time, so only the file's age can keep it out of the week's
  // count.
  std::string when = base::formatRFC3339(base::inUTC(base::now()));
  env.home.write(".openclaw/agents/main/sessions/old.jsonl", line("user", "x", when.c_str()));
  setAge(env.home.path(".openclaw/agents/main/sessions/old.jsonl"), 8 * 86400);
  ConversationStats s = collectConversationStats(env.home.path());
  EXPECT_EQ(s.Sessions, 1);
  EXPECT_EQ(s.Week, 0) << "a file changed eight days ago is not read";
  // The temporary environment lives until the end of the full expression, so its home still exists
  // during the call.
  EXPECT_EQ(collectConversationStats(UserEnv().home.path()).Sessions, 0);
}

TEST(CollectGatewayActivity, LastUserMessageNewestFilesFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, long>> files;  // content and age in seconds, newest decides
    std::string lastUser;                             // "$ACT": the last activity
  };
  std::string many;
  // Five hundred assistant lines after a user line put that line at place 501 from the end, one
  // past the part that is searched.
  for (int i = 0; i < 500; ++i) many += line("assistant", "x", "2026-01-01T00:00:00Z");
  // Files are taken newest first and the search stops at the first with a genuine user line, so T2
  // wins over T9 in the older file. Within a file the last such line counts. In the final case
  // five newer files hold no user line, and the sixth is no longer opened.
  const Case cases[] = {
      {"newest file's last user line", {{line("user", "a", "T1") + line("user", "b", "T2") + line("assistant", "c", "T3"), 10},
                                        {line("user", "z", "T9"), 100}},
       "T2"},
      {"passes over system lines and falls back to created_at",
       {{json{{"role", "user"}, {"content", "q"}, {"created_at", "C1"}}.dump() + "\n" + line("user", "HEARTBEAT_OK", "T5"), 10}},
       "C1"},
      {"no time on the line: the last activity", {{line("user", "q", nullptr), 10}}, "$ACT"},
      {"beyond the last 500 lines: not found", {{line("user", "q", "T1") + many, 10}}, ""},
      {"only in the sixth-newest file: not found",
       {{line("a", "x", "T"), 1}, {line("a", "x", "T"), 2}, {line("a", "x", "T"), 3}, {line("a", "x", "T"), 4},
        {line("a", "x", "T"), 5}, {line("user", "q", "T6"), 6}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserEnv env;
    // Starts above every age in the table, so the first file always replaces it; the smallest age
    // belongs to the file changed last.
    long newest = 1L << 40;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      std::string rel = ".openclaw/agents/main/sessions/s" + std::to_string(i) + ".jsonl";
      env.home.write(rel, c.files[i].first);
      setAge(env.home.path(rel), c.files[i].second);
      newest = std::min(newest, c.files[i].second);
    }
    GatewayActivity a = collectGatewayActivity(env.home.path());
    base::Time act = base::inUTC(base::fromTimePoint(std::chrono::system_clock::from_time_t(std::time(nullptr) - newest)));
    act.nanos = 0;
    EXPECT_THAT(a.LastGatewayMsg, ::testing::MatchesRegex("[0-9-]{10}T[0-9:]{8}Z"));
    // The clock is read again after the file ages were set, so a second may have passed in
    // between; two seconds of difference are allowed.
    EXPECT_LE(std::abs(base::parseRFC3339(a.LastGatewayMsg).unixSeconds - act.unixSeconds), 2);
    // For $ACT the two reported fields are compared with each other, so this needs no tolerance.
    EXPECT_EQ(a.LastUserMsg, c.lastUser == "$ACT" ? a.LastGatewayMsg : c.lastUser);
  }
  // Without session files both fields are empty strings, not a zero date.
  GatewayActivity none = collectGatewayActivity(UserEnv().home.path());
  EXPECT_EQ(none.LastGatewayMsg, "");
  EXPECT_EQ(none.LastUserMsg, "");
}

TEST(CollectGatewayActivity, ChannelsFromTheConfiguration) {
  UserEnv env;
  // Only a literal false switches a channel off: telegram is dropped, while vanduchat with no
  // setting and slack with the string no both count. The defaults entry is not a channel. The
  // top-level channel adds web, the empty provider adds nothing, and the result is in alphabetical
  // order.
  env.home.write(".openclaw/openclaw.json",
                 R"({"channels":{"telegram":{"enabled":false},"vanduchat":{},"slack":{"enabled":"no"},"defaults":{}},)"
                 R"("channel":"web","provider":""})");
  EXPECT_EQ(collectGatewayActivity(env.home.path()).Channels, (std::vector<std::string>{"slack", "vanduchat", "web"}));
  // Valid JSON whose root is not an object gives no channels and no error.
  env.home.write(".openclaw/openclaw.json", "[1]");
  EXPECT_TRUE(collectGatewayActivity(env.home.path()).Channels.empty());
}

}  // namespace
}  // namespace vandu::openclaw
