// `vandu session clear` on a home with the main agent's sessions folder: transcripts archived
// under one ".reset.<time>" suffix, the store emptied, the gateway restarted (and a failed restart
// reported as such), a missing folder, a failing script, and no arguments.
#include <filesystem>
#include <set>
#include <string>

#include "base/re.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

namespace fs = std::filesystem;
using namespace vandu::bench;
using ::testing::HasSubstr;

// Relative to the run's home, with no slash at either end, because the callers add the home before
// it and "/" and a file name after it.
const char* kSessions = ".openclaw/agents/main/sessions";

// Returns bare names in a set: directory_iterator gives no fixed order, and the temporary home's
// path must not enter the comparison. A missing folder makes it throw.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The four names in the loop are the "4 transcript(s)" of the expected output, so a name added
// here changes that count. notes.txt and the p_ab12 project session are controls: the command must
// leave both alone.
struct SessionBench {
  FakeAPI api;
  CliRunner cli{api};
  SessionBench() {
    cli.bin().add("systemctl");
    for (const char* f : {"c1.jsonl", "c1.trajectory.jsonl", "c2.jsonl", "c2.trajectory.jsonl"}) {
      // Each transcript holds its own file name, so an archive that mixed up two files would show
      // in the content.
      cli.home().write(std::string(kSessions) + "/" + f, std::string("{\"line\":\"") + f + "\"}\n");
    }
    cli.home().write(std::string(kSessions) + "/sessions.json", R"({"agent:main:main":{"sessionId":"c2"}})");
    cli.home().write(std::string(kSessions) + "/notes.txt", "kept");
    cli.home().write(".openclaw/agents/p_ab12/sessions/p.jsonl", "project");
  }
};

TEST(SessionClear, ArchivesTranscriptsEmptiesTheStoreAndRestartsTheGateway) {
  SessionBench b;
  RunResult r = b.cli.run({"session", "clear"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "Clearing session...\n\n"
            "  ✓ done: archived 4 transcript(s), cleared sessions.json, gateway restarted\n\n"
            "✓ Session cleared — next message starts fresh\n");
  EXPECT_EQ(b.cli.bin().calls("systemctl"),
            (std::vector<std::vector<std::string>>{{"--user", "restart", "openclaw-gateway.service"}}));

  const std::string dir = b.cli.home().path(kSessions);
  std::set<std::string> names = namesIn(dir);
  std::string stamp;
  for (const auto& n : names) {
    if (auto at = n.find(".reset."); at != std::string::npos) {
      // ".reset." is 7 characters long: in "c1.jsonl.reset.1700000000" it is found at 8, so the
      // stamp starts at 15.
      std::string s = n.substr(at + 7);
      EXPECT_TRUE(stamp.empty() || s == stamp) << "one time stamp for the whole run: " << n;
      stamp = s;
    }
  }
  // An ASSERT, because the names below are built from the stamp; if nothing was archived it is
  // still empty and the test ends here.
  ASSERT_TRUE(base::Regex("^[0-9]{10,}$").matches(stamp)) << stamp;
  // Comparing the whole set also catches a file too many. The store is there twice, as the
  // archived copy and as the new empty one.
  EXPECT_EQ(names, (std::set<std::string>{"c1.jsonl.reset." + stamp, "c1.trajectory.jsonl.reset." + stamp,
                                          "c2.jsonl.reset." + stamp, "c2.trajectory.jsonl.reset." + stamp,
                                          "sessions.json", "sessions.json.reset." + stamp, "notes.txt"}));
  EXPECT_EQ(readFile(dir + "/sessions.json"), "{}\n");
  EXPECT_EQ(readFile(dir + "/sessions.json.reset." + stamp), R"({"agent:main:main":{"sessionId":"c2"}})");
  EXPECT_EQ(readFile(dir + "/c1.trajectory.jsonl.reset." + stamp), "{\"line\":\"c1.trajectory.jsonl\"}\n");
  EXPECT_EQ(b.cli.home().read(".openclaw/agents/p_ab12/sessions/p.jsonl"), "project") << "project sessions stay";
}

TEST(SessionClear, ReportsWhatHappened) {
  struct Case {
    const char* name;
    std::function<void(SessionBench&)> setup;
    int exitCode;
    std::string out;
    std::string errPart;
  };
  // The last case makes the time stamp "no/such", so each target name points into a folder that
  // does not exist and mv fails.
  const Case cases[] = {
      {"restart fails: said so, still success",
       [](SessionBench& b) { b.cli.bin().add("systemctl", {.err = "Failed to connect to bus\n", .exitCode = 1}); }, 0,
       "Clearing session...\n\n"
       "  ✓ done: archived 4 transcript(s), cleared sessions.json, gateway restart failed\n\n"
       "✓ Session cleared — next message starts fresh\n",
       ""},
      {"no sessions folder", [](SessionBench& b) { fs::remove_all(b.cli.home().path(".openclaw/agents/main")); }, 0,
       "Clearing session...\n\n  ✓ no session directory found — nothing to reset\n\n✓ Session cleared — next message starts fresh\n", ""},
      {"a move fails: the script stops there", [](SessionBench& b) { b.cli.bin().add("date", {.out = "no/such\n"}); }, 1,
       "Clearing session...\n\n", "✗ Session clear failed: mv: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case, so a removed folder or a fake date does not reach the next one.
    SessionBench b;
    c.setup(b);
    RunResult r = b.cli.run({"session", "clear"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_EQ(r.out, c.out);
    // An empty errPart marks a run that succeeds; its standard error is not compared.
    if (!c.errPart.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.errPart));
      EXPECT_THAT(r.err, HasSubstr("session clear: exit status 1\n"));
      EXPECT_TRUE(b.cli.bin().calls("systemctl").empty()) << "no restart after a failed step";
    }
  }
}

// The parser refuses the extra word, so no sessions are seeded; the fake systemctl is there to
// record a restart that should not happen.
TEST(SessionClear, TakesNoArguments) {
  FakeAPI api;
  CliRunner cli(api);
  cli.bin().add("systemctl");
  RunResult r = cli.run({"session", "clear", "now"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_THAT(r.err, HasSubstr("unknown command \"now\" for \"vandu session clear\""));
  EXPECT_TRUE(cli.bin().calls("systemctl").empty());
}

}  // namespace
}  // namespace vandu::commands
