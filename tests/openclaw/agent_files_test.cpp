// Lookups on the agent's files and the main-session reset.
#include "openclaw/agent_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::openclaw {
namespace {

using namespace vandu::bench;

// Blanks around the name and the value are dropped, so the indented line gives 123:ab-C_d. Quotes
// are not stripped: they count as unsafe characters and the result is an empty text. In the
// two-token case the first line is refused and 123:good is not tried in its place.
TEST(ReadBotToken, FirstLineDecidesAndOnlySafeCharactersPass) {
  struct Case {
    std::optional<const char*> env;
    const char* token;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"A=1\n  TELEGRAM_BOT_TOKEN=123:ab-C_d  \n", "123:ab-C_d"},
      {"TELEGRAM_BOT_TOKEN=\"123:abc\"\n", ""},
      {"TELEGRAM_BOT_TOKEN=bad;rm -rf\nTELEGRAM_BOT_TOKEN=123:good\n", ""},
      {"TELEGRAM_BOT_TOKEN=\n", ""},
      {"OTHER=1\n", ""},
  };
  for (const auto& c : cases) {
    TempHome home;
    // The nullopt case writes no file at all, so a missing .env has to give an empty token too.
    if (c.env) home.write(".openclaw/.env", *c.env);
    EXPECT_EQ(readBotToken(home.path()), c.token) << (c.env ? *c.env : "(none)");
  }
}

// ---- checkAndResetSession ---------------------------------------------------------------------

TEST(CheckAndResetSession, MovesAnOversizedMainTranscriptAside) {
  struct Case {
    const char* name;
    std::optional<std::string> index;  // sessions.json; "$T" is the transcript's path
    long long size;                    // of the transcript
    const char* message;
    bool reset;
  };
  const Case cases[] = {
      {"no sessions file", std::nullopt, 0, "No active session found", false},
      {"sessions file is a list", "[]", 0, "No active session found", false},
      {"no main entry", R"({"agent:main:other":{"sessionFile":"$T"}})", 0, "No active session found", false},
      {"main entry without a file", R"({"agent:main:main":{}})", 0, "No main session file", false},
      {"file missing", R"({"agent:main:main":{"sessionFile":"$T.gone"}})", 0, "No main session file", false},
      {"exactly 5 MiB stays", R"({"agent:main:main":{"sessionFile":"$T"}})", kStuckSessionBytes,
       "Session size OK (5.0MB)", false},
      {"one byte more is reset", R"({"agent:main:main":{"sessionFile":"$T"},"agent:main:b":{"sessionFile":"x"}})",
       kStuckSessionBytes + 1, "Main session was 5.0MB — reset to prevent compaction hangs", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string dir = agentSessionsDir(home.path());
    const std::string transcript = dir + "/main.jsonl";
    makeDirs(dir);
    // The comma expression creates the empty file first and then hands its path to truncate, which
    // needs an existing file. Growing it this way gives the 5 MiB size without writing 5 MiB of
    // data.
    ASSERT_EQ(::truncate((writeFile(transcript, ""), transcript).c_str(), c.size), 0);
    writeFile(transcript + ".lock", "");
    if (c.index) {
      std::string text = *c.index;
      // The search starts again from the front after each replacement, so the loop ends only
      // because the transcript's path holds no "$T" itself.
      for (auto pos = text.find("$T"); pos != std::string::npos; pos = text.find("$T")) text.replace(pos, 2, transcript);
      writeFile(dir + "/sessions.json", text);
    }
    SessionReset r = checkAndResetSession(home.path());
    // The two cases around the limit both print 5.0MB, since one byte more does not show with one
    // decimal; r.Reset tells them apart.
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Reset, c.reset);
    // The transcript and its lock go together: a reset must not leave a lock behind for a
    // transcript that is gone, and without a reset both stay.
    EXPECT_EQ(fileExists(transcript), !c.reset);
    EXPECT_EQ(fileExists(transcript + ".lock"), !c.reset);
    if (c.reset) {
      struct stat st {};
      ASSERT_EQ(::stat((dir + "/oversized/main.jsonl").c_str(), &st), 0) << "moved aside, not deleted";
      EXPECT_EQ(st.st_size, c.size);
      auto index = nlohmann::json::parse(readFile(dir + "/sessions.json"));
      // Just the main entry is dropped from the index. The other session, agent:main:b, must
      // survive the rewrite.
      EXPECT_FALSE(index.contains("agent:main:main"));
      EXPECT_TRUE(index.contains("agent:main:b"));
    }
  }
}

TEST(CheckAndResetSession, NeverTouchesAFileOutsideTheSessionsFolder) {
  TempHome home;
  TempDir elsewhere;
  const std::string victim = elsewhere.path("important.db");
  writeFile(victim, "");
  // Ten bytes over the limit, so the size alone would call for a reset and only the file's place
  // can hold it back.
  ASSERT_EQ(::truncate(victim.c_str(), kStuckSessionBytes + 10), 0);
  writeFile(victim + ".lock", "");
  const std::string dir = agentSessionsDir(home.path());
  // Directly, and through ".." from inside the folder.
  makeDirs(dir);
  // This path begins with the sessions folder as text but leads out of it through "..", so a plain
  // prefix comparison would take it for an inside file. The folder must exist already, because the
  // system walks through it to resolve the "..".
  const std::string viaParent = dir + "/" + std::filesystem::relative(victim, dir).string();
  ASSERT_TRUE(fileExists(viaParent));
  for (const std::string& named : {victim, viaParent}) {
    SCOPED_TRACE(named);
    writeFile(dir + "/sessions.json", nlohmann::json{{"agent:main:main", {{"sessionFile", named}}}}.dump());
    SessionReset r = checkAndResetSession(home.path());
    EXPECT_FALSE(r.Reset);
    EXPECT_THAT(r.Message, ::testing::HasSubstr("left alone"));
    EXPECT_TRUE(fileExists(victim));
    EXPECT_TRUE(fileExists(victim + ".lock"));
    // The index entry stays as well; a refusal changes neither the file, nor its lock, nor
    // sessions.json.
    EXPECT_TRUE(nlohmann::json::parse(readFile(dir + "/sessions.json")).contains("agent:main:main"));
  }
}

}  // namespace
}  // namespace vandu::openclaw
