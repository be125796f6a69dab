// The two background checks beside a command (update notice, workspace notice): their caches,
// their requests, their one value, and their abandonment when the process ends first.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "base/time.hpp"
#include "commands/update_notify.hpp"
#include "commands/workspace_notice.hpp"
#include "commands/workspace_versions.hpp"
#include "output/io.hpp"
#include "support/bench.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using bench::FakeAPI;
using bench::Reply;

// Waits for the slot's value (the checks deliver from their own thread).
template <class T>
std::optional<T> waitTake(OneSlot<T>& slot, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bench::scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (auto v = slot.tryTake()) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string stampAgo(std::chrono::hours ago) {
  return base::formatRFC3339Nano(base::inLocal(
      base::add(base::now(), -std::chrono::duration_cast<std::chrono::nanoseconds>(ago))));
}

class BackgroundCheckTest : public ::testing::Test {
 protected:
  BackgroundCheckTest() {
    u.env.set("VANDU_API_URL", api.url());
    u.env.set("VANDU_API_KEY", "k");
    api.on("GET", "/api/v1/version", 200, R"({"revision":"r","cli_version":"2.1.8"})");
  }
  std::string configFile(const std::string& name) const {
    return u.home.configDir() + "/vandu/" + name;
  }
  void writeUpdateCache(std::chrono::hours ago, const std::string& latest) {
    bench::writeFile(configFile("update_check.json"),
                     nlohmann::json{{"checked_at", stampAgo(ago)}, {"latest_version", latest}}.dump(), 0600);
  }
  void writeWorkspaceCache(std::chrono::hours ago, int count) {
    bench::writeFile(configFile("workspace_check.json"),
                     nlohmann::json{{"checked_at", stampAgo(ago)}, {"update_count", count}}.dump(), 0600);
  }

  bench::UserEnv u;
  FakeAPI api;
};

TEST_F(BackgroundCheckTest, UpdateCheckAsksOnceAndCachesTheAnswer) {
  auto slot = startUpdateCheck("2.1.7");
  EXPECT_EQ(waitTake(*slot), "2.1.8");
  EXPECT_EQ(slot->tryTake(), std::nullopt) << "exactly one value";
  auto sent = api.last("GET", "/api/v1/version");
  EXPECT_EQ(sent.header("Authorization"), "Bearer k");
  EXPECT_EQ(bench::fileMode(configFile("update_check.json")), 0600);
  EXPECT_EQ(bench::fileMode(u.home.configDir() + "/vandu"), 0700);
  auto cache = loadUpdateCache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->LatestVersion, "2.1.8");

  // A fresh cache answers at once, without a request; an equal version gives "".
  EXPECT_EQ(startUpdateCheck("2.1.7")->tryTake(), "2.1.8");
  EXPECT_EQ(startUpdateCheck("2.1.8")->tryTake(), "");
  EXPECT_EQ(api.count("GET", "/api/v1/version"), 1u);
}

TEST_F(BackgroundCheckTest, UpdateCacheAgeDecidesWhetherToAsk) {
  writeUpdateCache(std::chrono::hours(23), "9.0.0");
  EXPECT_EQ(startUpdateCheck("2.1.7")->tryTake(), "9.0.0");
  writeUpdateCache(std::chrono::hours(-5), "9.0.0");  // in the future: fresh
  EXPECT_EQ(startUpdateCheck("2.1.7")->tryTake(), "9.0.0");
  EXPECT_EQ(api.count("GET", "/api/v1/version"), 0u);

  writeUpdateCache(std::chrono::hours(25), "9.0.0");
  EXPECT_EQ(waitTake(*startUpdateCheck("2.1.7")), "2.1.8");
  EXPECT_EQ(api.count("GET", "/api/v1/version"), 1u);
}

TEST_F(BackgroundCheckTest, UpdateCheckFailuresGiveNothingAndKeepTheCache) {
  // A dev build never asks and never writes.
  EXPECT_EQ(startUpdateCheck("dev")->tryTake(), "");
  EXPECT_FALSE(bench::fileExists(configFile("update_check.json")));

  api.on("GET", "/api/v1/version", 500, R"({"error":"down"})");
  EXPECT_EQ(waitTake(*startUpdateCheck("2.1.7")), "");
  api.on("GET", "/api/v1/version", 200, R"({"revision":"r"})");
  EXPECT_EQ(waitTake(*startUpdateCheck("2.1.7")), "");
  EXPECT_FALSE(bench::fileExists(configFile("update_check.json")));

  // Without any key the request still goes out, with an empty bearer token.
  u.env.unset("VANDU_API_KEY");
  api.on("GET", "/api/v1/version", 200, R"({"cli_version":"3.0.0"})");
  EXPECT_EQ(waitTake(*startUpdateCheck("2.9.9")), "3.0.0");
  EXPECT_THAT(api.last("GET", "/api/v1/version").header("Authorization"), ::testing::StartsWith("Bearer"));
}

TEST_F(BackgroundCheckTest, WorkspaceCheckCountsChangedTemplates) {
  api.on("GET", "/api/v1/workspace/updates", 200,
         R"({"manifest_version":"7","files":[{"name":"AGENTS.md","version":"v2","content":"a","size":1},)"
         R"({"name":"SOUL.md","version":"v1","content":"s","size":1},{"name":"NEW.md","version":"v1"}]})");
  u.home.write(".openclaw/workspace/.workspace-versions.json",
               R"({"versions":{"AGENTS.md":"v1","SOUL.md":"v1"}})");
  EXPECT_EQ(waitTake(*startWorkspaceCheck()), 2);
  EXPECT_EQ(bench::fileMode(configFile("workspace_check.json")), 0600);
  auto cache = loadWorkspaceCheckCache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->UpdateCount, 2);
  EXPECT_EQ(startWorkspaceCheck()->tryTake(), 2) << "served from the cache";
  EXPECT_EQ(api.count("GET", "/api/v1/workspace/updates"), 1u);

  // Without a versions file the local .md files are hashed.
  std::remove(configFile("workspace_check.json").c_str());
  std::remove(u.home.path(".openclaw/workspace/.workspace-versions.json").c_str());
  u.home.write(".openclaw/workspace/AGENTS.md", "agents text");
  api.on("GET", "/api/v1/workspace/updates", 200,
         nlohmann::json{{"files", {{{"name", "AGENTS.md"}, {"version", HashContent("agents text")}},
                                   {{"name", "SOUL.md"}, {"version", "x"}}}}});
  EXPECT_EQ(waitTake(*startWorkspaceCheck()), 1);
}

TEST_F(BackgroundCheckTest, WorkspaceCheckWithoutKeyOrAnswerGivesZero) {
  writeWorkspaceCache(std::chrono::hours(23), 2);
  EXPECT_EQ(startWorkspaceCheck()->tryTake(), 2);
  writeWorkspaceCache(std::chrono::hours(-5), 4);  // dated in the future: fresh
  EXPECT_EQ(startWorkspaceCheck()->tryTake(), 4);
  writeWorkspaceCache(std::chrono::hours(25), 2);

  u.env.unset("VANDU_API_KEY");
  EXPECT_EQ(startWorkspaceCheck()->tryTake(), 0);
  EXPECT_TRUE(api.requests().empty());

  u.env.set("VANDU_API_KEY", "k");
  api.on("GET", "/api/v1/workspace/updates", 404, R"({"error":"not found"})");
  EXPECT_EQ(waitTake(*startWorkspaceCheck()), 0);
  EXPECT_EQ(loadWorkspaceCheckCache()->UpdateCount, 2) << "a failed check writes nothing";
}

TEST(BackgroundNoticesTest, PrintsOnlyValuesThatArrived) {
  OneSlot<std::string> update;
  OneSlot<int> workspace;
  output::StringIO cap;
  printBackgroundNotices(cap.io(), &update, &workspace);
  EXPECT_EQ(cap.err(), "") << "nothing has arrived yet";

  update.put("2.2.0");
  workspace.put(3);
  printBackgroundNotices(cap.io(), &update, &workspace);
  EXPECT_EQ(cap.err(),
            "\nA new version of vandu is available (2.2.0). Run: vandu update\n"
            "\n🔔 Workspace updates available (3 file(s)). Run `vandu workspace update` to review.\n");
  EXPECT_EQ(cap.out(), "");

  output::StringIO none;
  OneSlot<std::string> empty;
  OneSlot<int> zero;
  empty.put("");
  zero.put(0);
  printBackgroundNotices(none.io(), &empty, &zero);
  printBackgroundNotices(none.io(), nullptr, nullptr);
  EXPECT_EQ(none.err(), "");
}

// The version comes from the service: on a terminal (of the IO given, not the process's) its
// control characters are dropped; on a pipe it is printed as it came.
TEST(BackgroundNoticesTest, TheVersionIsCleanedOnlyWhenTheGivenStandardErrorIsATerminal) {
  const std::string version = "2.2.0\x1b]0;owned\x07\x1b[2J";
  for (bool terminal : {true, false}) {
    OneSlot<std::string> update;
    update.put(version);
    output::StringIO cap("", base::Terminals{.out = false, .err = terminal});
    printBackgroundNotices(cap.io(), &update, nullptr);
    const std::string shown = terminal ? "2.2.0]0;owned[2J" : version;
    EXPECT_EQ(cap.err(), "\nA new version of vandu is available (" + shown + "). Run: vandu update\n") << terminal;
  }
}

// A service that never answers costs each check its bound, not the client's minute: both slots
// are filled with "nothing new" soon after it.
TEST_F(BackgroundCheckTest, AnUnansweredCheckGivesUpAfterItsBound) {
  Reply never = Reply::json(200, {{"cli_version", "9.9.9"}});
  never.delay = std::chrono::seconds(30);
  api.on("GET", "/api/v1/version", never);
  api.on("GET", "/api/v1/workspace/updates", never);
  const auto start = std::chrono::steady_clock::now();
  auto update = startUpdateCheck("1.0.0");
  auto workspace = startWorkspaceCheck();
  EXPECT_LT(std::chrono::steady_clock::now() - start, bench::scaled(std::chrono::seconds(1))) << "started in the background";
  const auto limit = kBackgroundCheckTimeout + std::chrono::seconds(3);
  EXPECT_EQ(waitTake(*update, limit), std::optional<std::string>(""));
  EXPECT_EQ(waitTake(*workspace, limit), std::optional<int>(0));
}

TEST_F(BackgroundCheckTest, ACheckStillRunningAtExitIsAbandoned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Reply slow = Reply::json(200, {{"cli_version", "9.9.9"}});
  slow.delay = std::chrono::seconds(20);
  api.on("GET", "/api/v1/version", slow);
  api.on("GET", "/api/v1/workspace/updates", slow);
  EXPECT_EXIT(
      {
        auto a = startUpdateCheck("1.0.0");
        auto b = startWorkspaceCheck();
        // Both requests are in the fake service's hands (its threads wait out the delay) before
        // exit: a request still being parsed there would read the library's tables while exit
        // destroys them, which AddressSanitizer reports in this child.
        api.waitFor("GET", "/api/v1/version", 1);
        api.waitFor("GET", "/api/v1/workspace/updates", 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(bench::fileExists(configFile("update_check.json")));
}

// Through the real program: a command that fails at once while the workspace check waits for a
// slow service ends at once, with its own error and without a crash.
TEST(BackgroundCheckProcessTest, ProgramEndsWithoutWaitingForTheCheck) {
  FakeAPI api;
  Reply slow = Reply::json(200, {{"files", nlohmann::json::array()}});
  slow.delay = bench::scaled(std::chrono::seconds(20));
  api.on("GET", "/api/v1/workspace/updates", slow);
  bench::CliRunner cli(api);
  auto start = std::chrono::steady_clock::now();
  auto r = cli.run({"instance", "list"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.signal, 0) << r;
  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(took, bench::scaled(std::chrono::seconds(10))) << r;
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("Workspace updates"))) << r;
  EXPECT_FALSE(cli.home().exists(".config/vandu/workspace_check.json"));
  EXPECT_FALSE(cli.home().exists(".config/vandu/update_check.json")) << "a dev build never asks";
}

// A resolver that never answers (a DNS server on the sandbox's loopback that takes the queries and
// never replies) stands between the command and the service: the identity check before parsing
// and the background check hang in their look-ups, and the command still ends within the
// identity check's bound, well before the resolver gives up. The resolver is set to give up as
// late as it can (30 s for the first try alone), so the test's bound, which grows on a slow
// machine, stays below that.
TEST(BackgroundCheckProcessTest, AResolverThatNeverAnswersDelaysNoCommand) {
  VANDU_REQUIRE_SANDBOX();
  bench::Sandbox box;
  int dns = -1;
  box.inNetwork([&] {
    dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) dns = -1;
  });
  ASSERT_GE(dns, 0) << "no DNS socket on the sandbox's loopback";
  constexpr std::chrono::seconds kResolverGivesUp{30};
  bench::writeFile(box.path("/tmp/resolv.conf"),
                   fmt::format("nameserver 127.0.0.1\noptions timeout:{} attempts:5\n", kResolverGivesUp.count()));
  bench::RunOptions mountOpts;
  mountOpts.inSandbox = &box;
  auto mounted = bench::runProgram("mount", {"--bind", "/tmp/resolv.conf", "/etc/resolv.conf"}, mountOpts);
  ASSERT_EQ(mounted.exitCode, 0) << mounted;

  bench::CliRunner cli;
  cli.options().inSandbox = &box;
  cli.options().env["VANDU_API_URL"] = "https://api.never-answers.test";
  cli.options().env["VANDU_API_KEY"] = "k";
  cli.home().write(".vandu/domain", "abc.inst.example.net\n");
  cli.home().write(".vandu/api-key", "K\n");
  cli.home().write(".vandu/gateway-token", "T\n");
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = cli.run({"config", "generate"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.exitCode, 0) << r;
    // The identity check's bound is 2 s. An AddressSanitizer build needs about a second more to
    // start and end a run. However slow the machine, the bound stays well below the resolver's
    // giving up, so a command that waited for it fails here.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::chrono::milliseconds kBound{5000};
#else
    constexpr std::chrono::milliseconds kBound{4000};
#endif
    const std::chrono::milliseconds bound = std::min<std::chrono::milliseconds>(bench::scaled(kBound), kResolverGivesUp * 2 / 3);
    EXPECT_LT(took, bound) << "run " << i;
  }
  ::close(dns);
}

}  // namespace
}  // namespace vandu::commands
