// The Projects-mode migration in-process: links, the record, the log, the rollback of every step
// that can fail, and the wait for the gateway on a fake clock.
#include "openclaw/projects_mode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "openclaw/migration_record.hpp"
#include "support/fake_bin.hpp"
#include "support/fake_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

using bench::TempHome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The shared fake clock, its wall time at 2026-05-21T10:00:00Z.
struct FakeClock : bench::FakeClock {
  // Pinning the wall time makes each log stamp predictable, so tests can compare whole log lines
  // against literal text.
  FakeClock() { wall = base::Clock::Wall::time_point(std::chrono::seconds(1779357600)); }
};

// Reads the link itself and not what it points to, so a dangling link still yields its target.
// readlink adds no terminating NUL, which is why the string is built from the returned length. A
// missing path or a regular file gives an empty string, and a target longer than the 256-byte
// buffer would come back cut off.
std::string personaLinkTarget(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

// An OpenClaw home whose workspace lacks BUILDING.md and RULES.md.
void seedHome(const TempHome& home) {
  // Each workspace file holds its own name as a heading, so a read through a link shows which file
  // it reached. The two absent names drive the branch that skips a file instead of linking it.
  home.write(".openclaw/openclaw.json", "{}");
  for (const char* name : {"SOUL.md", "USER.md", "MEMORY.md", "AGENTS.md", "TOOLS.md"}) {
    home.write(std::string(".openclaw/workspace/") + name, std::string("# ") + name + "\n");
  }
}

// Stands in for the outside steps of the migration and keeps what was called and what was
// announced. The callbacks hold a pointer to this object, so it has to outlive the steps it hands
// out.
struct Recorder {
  std::vector<std::string> calls, notices;
  std::string failAt;  // the step that throws
  ProjectsModeSteps steps() {
    // Builds one callback per step. The inner lambda copies the two pointers, which stay valid
    // because they point to string literals.
    auto step = [this](const char* name, const char* error) {
      return [this, name, error] {
        calls.push_back(name);
        // The name is pushed before the throw, so a failing step is still the last entry in calls.
        // The comparison is by text, and the default empty failAt matches no step, so everything
        // succeeds.
        if (failAt == name) throw Error(error);
      };
    };
    return {.initClient = step("init", "no API key found"),
            .notifyService = step("notify", "HTTP 404: not found"),
            .restartGateway = step("restart", "systemctl restart: exit status 5 (Unit not found.)"),
            .waitGatewayHealthy = step("wait", "openclaw-gateway not active after 30s"),
            .rollbackNotice = [this](const std::string& line) { notices.push_back(line); }};
  }
};

// The home starts empty and gains one piece at a time, which fixes the order of the checks: the
// configuration file is asked for first, then the workspace folder. An empty workspace folder is
// enough to pass.
TEST(ProjectsModeTest, HostChecks) {
  TempHome home;
  EXPECT_THAT([&] { checkProjectsModeHost(home.path()); },
              ::testing::ThrowsMessage<Error>("openclaw.json not found at " + home.path() +
                                              "/.openclaw/openclaw.json — is this an OpenClaw VM?"));
  home.write(".openclaw/openclaw.json", "{}");
  EXPECT_THAT([&] { checkProjectsModeHost(home.path()); },
              ::testing::ThrowsMessage<Error>("workspace not found at " + home.path() +
                                              "/.openclaw/workspace — is openclaw installed?"));
  bench::makeDirs(home.path(".openclaw/workspace"));
  EXPECT_NO_THROW(checkProjectsModeHost(home.path()));
}

TEST(ProjectsModeTest, EnableLinksNotifiesRestartsAndRecords) {
  TempHome home;
  seedHome(home);
  // The record starts with an earlier migration, compact JSON and mode 0644. The run has to keep
  // the old entry, append its own after it, write the list indented with no final newline, and
  // narrow the mode to 0600.
  home.write(".vandu/config-migrations.json", R"({"completed":["20260327_queue_mode_collect"]})", 0644);
  FakeClock fc;
  Recorder rec;
  enableProjectsMode(home.path(), rec.steps(), fc.clock());

  // The client comes up before the backend is told, and the restart comes before the wait for
  // health.
  EXPECT_THAT(rec.calls, ElementsAre("init", "notify", "restart", "wait"));
  EXPECT_THAT(rec.notices, IsEmpty());
  for (const char* name : {"SOUL.md", "USER.md", "MEMORY.md", "AGENTS.md", "TOOLS.md"}) {
    // The target is relative to the folder that holds the link: from workspace-p_default,
    // ../workspace/SOUL.md leads to .openclaw/workspace/SOUL.md. It names no home directory.
    EXPECT_EQ(personaLinkTarget(home.path(".openclaw/workspace-p_default/") + name), std::string("../workspace/") + name);
  }
  EXPECT_FALSE(home.exists(".openclaw/workspace-p_default/BUILDING.md"));
  // Reading through the link returns the workspace file's text, which proves that the relative
  // target resolves.
  EXPECT_EQ(home.read(".openclaw/workspace-p_default/USER.md"), "# USER.md\n");
  EXPECT_EQ(bench::fileMode(home.path(".openclaw/workspace-p_default")), 0755u);
  EXPECT_EQ(home.read(".vandu/config-migrations.json"),
            "{\n  \"completed\": [\n    \"20260327_queue_mode_collect\",\n    \"20260521_enable_projects_mode\"\n  ]\n}");
  EXPECT_EQ(bench::fileMode(home.path(".vandu/config-migrations.json")), 0600u);

  const std::string d = home.path(".openclaw/workspace-p_default/");
  const std::string w = home.path(".openclaw/workspace/");
  const std::string T = "2026-05-21T10:00:00Z ";
  // The whole log is compared, so order and wording both count. BUILDING.md and RULES.md are
  // reported between AGENTS.md and TOOLS.md, so missing files keep their place in the list and
  // don't stop the run. The stamp is the same throughout because none of the recorded steps moves
  // the fake clock.
  EXPECT_EQ(home.read(".vandu/projects-migrate.log"),
            T + "enable starting\n" +                                                     //
                T + "symlink created: " + d + "SOUL.md -> ../workspace/SOUL.md\n" +       //
                T + "symlink created: " + d + "USER.md -> ../workspace/USER.md\n" +       //
                T + "symlink created: " + d + "MEMORY.md -> ../workspace/MEMORY.md\n" +   //
                T + "symlink created: " + d + "AGENTS.md -> ../workspace/AGENTS.md\n" +   //
                T + "skip BUILDING.md (not present): stat " + w + "BUILDING.md: no such file or directory\n" +
                T + "skip RULES.md (not present): stat " + w + "RULES.md: no such file or directory\n" +
                T + "symlink created: " + d + "TOOLS.md -> ../workspace/TOOLS.md\n" +     //
                T + "backend notified: /api/v1/me/projects/enable\n" +                    //
                T + "gateway restarted + healthy\n" +                                     //
                T + "enable complete\n");
  EXPECT_EQ(bench::fileMode(home.path(".vandu/projects-migrate.log")), 0600u);
}

// Four failing steps, each with and without a link from before, give eight runs in fresh homes.
// Each reason is a prefix for the step followed by the error text that Recorder throws for it.
TEST(ProjectsModeTest, EveryFailingStepRollsBack) {
  struct Case {
    const char* failAt;
    const char* reason;
  } cases[] = {
      {"init", "init API client: no API key found"},
      {"notify", "backend enable: HTTP 404: not found"},
      {"restart", "restart gateway: systemctl restart: exit status 5 (Unit not found.)"},
      {"wait", "gateway did not become healthy: openclaw-gateway not active after 30s"},
  };
  for (const auto& c : cases) {
    for (bool earlierLink : {false, true}) {
      TempHome home;
      seedHome(home);
      // seedHome doesn't create this folder, and the log is read from it after the failure.
      bench::makeDirs(home.path(".vandu"));
      if (earlierLink) {
        // A relative link of an earlier run (to anything) stays, and so does its folder.
        bench::makeDirs(home.path(".openclaw/workspace-p_default"));
        // The target doesn't exist, so this link dangles. Being relative it is accepted as it
        // stands, unlike the absolute link in the conflict test, and the run goes on to reach the
        // failing step.
        ASSERT_EQ(::symlink("../elsewhere/SOUL.md", home.path(".openclaw/workspace-p_default/SOUL.md").c_str()), 0);
      }
      FakeClock fc;
      Recorder rec;
      rec.failAt = c.failAt;
      EXPECT_THROW(enableProjectsMode(home.path(), rec.steps(), fc.clock()), Error) << c.failAt;
      EXPECT_THAT(rec.notices, ElementsAre(std::string("Rolling back: ") + c.reason));
      // Nothing runs after the failing step: with failAt at notify, calls ends as init, notify,
      // and the gateway is never restarted.
      EXPECT_EQ(rec.calls.back(), c.failAt);
      // The leading Z is the end of the time stamp, so the match also shows that the rollback text
      // follows the stamp directly.
      EXPECT_THAT(home.read(".vandu/projects-migrate.log"), HasSubstr(std::string("Z rollback: ") + c.reason + "\n"));
      // A failed run must leave no record, or the migration would be listed as completed.
      EXPECT_FALSE(home.exists(".vandu/config-migrations.json"));
      if (earlierLink) {
        EXPECT_EQ(personaLinkTarget(home.path(".openclaw/workspace-p_default/SOUL.md")), "../elsewhere/SOUL.md");
        EXPECT_FALSE(home.exists(".openclaw/workspace-p_default/USER.md"));
        struct stat st {};
        // lstat looks at the link itself, so a leftover link would be noticed even if its target
        // were gone. With an earlier link present the folder stays, and only the links this run
        // made are taken out.
        EXPECT_NE(::lstat(home.path(".openclaw/workspace-p_default/USER.md").c_str(), &st), 0);
      } else {
        // Here the run created the folder itself, so the rollback removes it along with the links.
        EXPECT_FALSE(home.exists(".openclaw/workspace-p_default")) << c.failAt;
      }
      // Rollback takes away links only; the files they pointed to stay in the workspace.
      EXPECT_TRUE(home.exists(".openclaw/workspace/USER.md"));
    }
  }
}

// Two things can occupy a link's place: a link with an absolute target, and a regular file. Both
// stop the run, both survive the rollback, and the links made before the clash are removed.
TEST(ProjectsModeTest, ConflictsInTheProjectFolder) {
  {
    TempHome home;
    seedHome(home);
    bench::makeDirs(home.path(".openclaw/workspace-p_default"));
    const std::string link = home.path(".openclaw/workspace-p_default/MEMORY.md");
    ASSERT_EQ(::symlink("/srv/memory.md", link.c_str()), 0);
    Recorder rec;
    FakeClock fc;
    // The thrown message and the notice differ on purpose: the error names only the place of the
    // conflict, while the notice also tells where the existing link points.
    EXPECT_THAT([&] { enableProjectsMode(home.path(), rec.steps(), fc.clock()); },
                ::testing::ThrowsMessage<Error>("conflicting symlink at " + link));
    EXPECT_THAT(rec.notices, ElementsAre("Rolling back: " + link + " already exists pointing at /srv/memory.md"));
    // Linking comes before the outside steps, so a conflict is found before the client is set up
    // or the backend hears anything.
    EXPECT_THAT(rec.calls, IsEmpty());
    EXPECT_FALSE(home.exists(".openclaw/workspace-p_default/SOUL.md"));  // made before it, removed again
    EXPECT_EQ(personaLinkTarget(link), "/srv/memory.md");
  }
  {
    TempHome home;
    seedHome(home);
    home.write(".openclaw/workspace-p_default/USER.md", "a file of its own\n");
    Recorder rec;
    FakeClock fc;
    const std::string link = home.path(".openclaw/workspace-p_default/USER.md");
    // A regular file isn't caught as a conflicting link; the symlink call itself fails on it, and
    // the system error reaches the caller with both paths in its text.
    EXPECT_THAT([&] { enableProjectsMode(home.path(), rec.steps(), fc.clock()); },
                ::testing::ThrowsMessage<base::SystemError>("symlink ../workspace/USER.md " + link + ": file exists"));
    // The notice puts its own prefix with the link path before the system error, so the path
    // appears twice.
    EXPECT_THAT(rec.notices, ElementsAre("Rolling back: symlink " + link + ": symlink ../workspace/USER.md " + link +
                                         ": file exists"));
    EXPECT_EQ(home.read(".openclaw/workspace-p_default/USER.md"), "a file of its own\n");
    EXPECT_FALSE(home.exists(".openclaw/workspace-p_default/SOUL.md"));
  }
}

TEST(ProjectsModeTest, GatewayWaitPollsOnceASecondUntilActive) {
  bench::FakeBin bin;
  bench::ScopedEnv env;
  // The fake folder comes first so its systemctl is found before a real one. The system folders
  // stay on the path because the script below needs grep.
  env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  env.unset("XDG_RUNTIME_DIR");

  // The script counts its earlier calls in a file beside itself. The first call finds no file and
  // the second finds one line, so both answer activating with exit code 3; the third finds two
  // lines and answers active.
  bin.addScript("systemctl",
                "n=$(grep -c is-active \"$0.count\" 2>/dev/null); echo is-active >> \"$0.count\"\n"
                "if [ \"${n:-0}\" -ge 2 ]; then echo active; else echo activating; exit 3; fi\n");
  FakeClock fc;
  waitGatewayHealthy(std::chrono::seconds(30), fc.clock());
  // Three polls need only two sleeps of 1000 ms: the first poll comes at once, and success returns
  // without another sleep.
  EXPECT_EQ(fc.sleeps, (std::vector<long>{1000, 1000}));
  EXPECT_EQ(bin.calls("systemctl"),
            (std::vector<std::vector<std::string>>(3, {"--user", "is-active", "openclaw-gateway"})));

  // Replaces the counting script with one that never becomes active. The call list is cleared so
  // that the count below covers the second wait alone.
  bin.add("systemctl", {.out = "activating\n", .exitCode = 3});
  bin.clearCalls();
  // A new clock starts with no recorded sleeps, whereas fc already holds two.
  FakeClock stuck;
  EXPECT_THAT([&] { waitGatewayHealthy(std::chrono::seconds(30), stuck.clock()); },
              ::testing::ThrowsMessage<Error>("openclaw-gateway not active after 30s"));
  // Thirty seconds at one second a turn makes thirty polls, each followed by a sleep. Once the
  // limit is reached the wait gives up without a thirty-first poll. The parentheses matter: they
  // build thirty elements of 1000, where braces would build the two elements 30 and 1000.
  EXPECT_EQ(stuck.sleeps, std::vector<long>(30, 1000));
  EXPECT_EQ(bin.calls("systemctl").size(), 30u);
}

TEST(ProjectsModeTest, GatewayRestartReportsTheOutput) {
  bench::FakeBin bin;
  bench::ScopedEnv env;
  env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  bin.add("systemctl").on("--user restart openclaw-gateway", {.err = "Unit openclaw-gateway.service not found.\n", .exitCode = 5});
  // The message joins the exit status with what systemctl wrote to its error stream, less the
  // final newline, so the cause is visible without running the command by hand.
  EXPECT_THAT([] { restartGateway(); },
              ::testing::ThrowsMessage<Error>("systemctl restart: exit status 5 (Unit openclaw-gateway.service not found.)"));
  // Registering the command again without options drops the failing reply, and the restart then
  // returns normally.
  bin.add("systemctl");
  EXPECT_NO_THROW(restartGateway());
  EXPECT_EQ(bin.calls("systemctl").back(), (std::vector<std::string>{"--user", "restart", "openclaw-gateway"}));
}

TEST(ProjectsModeTest, SpecDocumentNamesWhatTheSkillNeeds) {
  const std::string& doc = projectsSpec();
  // Searching backwards from position 0 can only match at the very start, so this is a prefix test
  // for the title.
  EXPECT_EQ(doc.rfind("# ", 0), 0u);
  EXPECT_NE(doc.back(), '\n');
  // These strings tie the document to behaviour tested above, such as the migration id in the
  // record, the backend path in the log and the wait of 30 seconds. Changing one in the code means
  // changing the document too.
  for (const char* needle : {"vandu projects enable", "vandu projects spec", "vandu-enable-projects", "## What changes",
                             "20260521_enable_projects_mode", "/api/v1/me/projects/enable", "My work", "30 seconds",
                             "~/.vandu/projects-migrate.log", "vandu projects enable --yes", "openclaw doctor --fix"}) {
    EXPECT_THAT(doc, HasSubstr(needle));
  }
  // The names come from the code's own list, so a file added there must also be named in the
  // document.
  for (const auto& name : projectsSymlinkFiles()) EXPECT_THAT(doc, HasSubstr(name));
}

}  // namespace
}  // namespace vandu::openclaw
