// The chat relay's text log, the warning sink, and `systemctl --user` through a fake systemctl.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/proc.hpp"
#include "base/time.hpp"
#include "host/chat_relay_log.hpp"
#include "host/systemd.hpp"
#include "host/warnings.hpp"
#include "support/fake_bin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::host {
namespace {

// Collects warnings for the life of the object.
struct Warnings {
  std::vector<std::string> got;
  Warnings() {
    setWarningSink([this](const std::string& m) { got.push_back(m); });
  }
  ~Warnings() { setWarningSink({}); }
};

TEST(ChatRelayLog, AppendsOneLinePerCall) {
  bench::TempDir tmp;
  Warnings w;
  const std::string path = tmp.path("chat-relay.log");
  chatRelayLogTo(path, base::parseRFC3339("2026-03-25T10:11:12.5+02:00"), "ERROR", "notice failed: x");
  chatRelayLogTo(path, base::parseRFC3339("2026-03-25T10:11:13Z"), "info", "second");
  EXPECT_EQ(bench::readFile(path), "2026-03-25T08:11:12.5Z [ERROR] notice failed: x\n2026-03-25T10:11:13Z [info] second\n");
  // Message previews: the user's alone, also when an older release made the file readable to all.
  EXPECT_EQ(bench::fileMode(path), 0600);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  chatRelayLogTo(path, base::now(), "info", "third");
  EXPECT_EQ(bench::fileMode(path), 0600);
  EXPECT_TRUE(w.got.empty());
}

TEST(ChatRelayLog, PlantedLinkGetsNothingSilently) {
  bench::TempDir tmp;
  Warnings w;
  bench::writeFile(tmp.path("target"), "keep");
  ASSERT_EQ(::symlink(tmp.path("target").c_str(), tmp.path("chat-relay.log").c_str()), 0);
  chatRelayLogTo(tmp.path("chat-relay.log"), base::now(), "info", "x");
  EXPECT_EQ(bench::readFile(tmp.path("target")), "keep");
  EXPECT_TRUE(w.got.empty()) << w.got[0];
}

TEST(SystemdUser, RuntimeFolderIsFilledInOnlyWhenMissing) {
  auto exists = [](const std::string& dir) { return dir == "/run/user/1000"; };
  struct Case {
    const char* current;
    uid_t uid;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{nullptr, 1000, "/run/user/1000"},
                                         {"/custom", 1000, std::nullopt},
                                         {"", 1000, "/run/user/1000"},
                                         {nullptr, 0, std::nullopt},
                                         {nullptr, 1001, std::nullopt}}) {
    EXPECT_EQ(userRuntimeDirFor(c.current, c.uid, exists), c.want) << (c.current ? c.current : "unset") << " " << c.uid;
  }
}

TEST(SystemdUser, RunsSystemctlAndWarnsOnFailure) {
  bench::FakeBin bin;
  bin.add("systemctl")
      .on("--user restart broken.service", {.out = "Job failed.\n", .err = "  see journal  \n", .exitCode = 1});
  bench::ScopedEnv env;
  env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  Warnings w;

  systemctlUserCmd({"daemon-reload"});
  systemctlUserCmd({"enable", "--now", "vandu-ssh-reaper.timer"});
  EXPECT_TRUE(w.got.empty());
  std::vector<std::string> passed;
  systemctlUserCmd({"restart", "broken.service"}, [&](const std::string& m) { passed.push_back(m); });
  EXPECT_EQ(passed, (std::vector<std::string>{
                        "systemctl --user restart broken.service failed: exit status 1 — Job failed.\n  see journal"}));
  EXPECT_EQ(bin.calls("systemctl"), (std::vector<std::vector<std::string>>{
                                        {"--user", "daemon-reload"},
                                        {"--user", "enable", "--now", "vandu-ssh-reaper.timer"},
                                        {"--user", "restart", "broken.service"}}));

  env.set("PATH", "/nonexistent");
  systemctlUserCmd({"daemon-reload"});
  ASSERT_EQ(w.got.size(), 1u);
  EXPECT_TRUE(w.got[0].starts_with("systemctl --user daemon-reload failed: ")) << w.got[0];
}

// The shell texts are the exact command lines the snippets have always held, and an argument
// that the shell would split or expand stays one word.
TEST(SystemdShellText, ExactTextsOfTheSnippets) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {systemctlUserShell({"restart", "caddy.service"}), "systemctl --user restart caddy.service"},
      {systemctlUserShell({"daemon-reload"}), "systemctl --user daemon-reload"},
      {systemctlUserShell({"is-active", "openclaw-gateway.service"}), "systemctl --user is-active openclaw-gateway.service"},
      {systemctlUserShell({"show", "openclaw-gateway.service", "--property=SubState"}),
       "systemctl --user show openclaw-gateway.service --property=SubState"},
      {systemctlSystemShell({"is-active", "caddy.service"}), "systemctl is-active caddy.service"},
      {systemctlSystemShell({"cat", "caddy.service"}), "systemctl cat caddy.service"},
      {sudoSystemctlShell({"reload", "caddy"}), "sudo systemctl reload caddy"},
      {journalctlUserShell({"-u", "openclaw-gateway", "-n", "20", "--no-pager"}),
       "journalctl --user -u openclaw-gateway -n 20 --no-pager"},
      {journalctlSystemShell({"-u", "caddy", "-n", "10", "--no-pager"}), "journalctl -u caddy -n 10 --no-pager"},
      {systemctlUserShell({"restart", "my app.service"}), "systemctl --user restart 'my app.service'"},
      {systemctlUserShell({"stop", "a;b", "$HOME", "it's", ""}), "systemctl --user stop 'a;b' '$HOME' 'it'\\''s' ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SystemdShellText, TheShellHandsOverTheWordsUnchanged) {
  bench::FakeBin bin;
  bin.add("systemctl");
  bin.add("journalctl");
  bench::ScopedEnv env;
  env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  const std::vector<std::string> odd = {"stop", "my app.service", "a;b", "$HOME", "it's", "*", ""};
  std::string script = systemctlUserShell(odd) + " && " + journalctlUserShell({"-u", "x y", "--no-pager"});
  ASSERT_TRUE(base::runSucceeds({"bash", "-c", script}, base::discardingOutput())) << script;
  std::vector<std::string> want = {"--user"};
  want.insert(want.end(), odd.begin(), odd.end());
  EXPECT_EQ(bin.calls("systemctl"), (std::vector<std::vector<std::string>>{want}));
  EXPECT_EQ(bin.calls("journalctl"), (std::vector<std::vector<std::string>>{{"--user", "-u", "x y", "--no-pager"}}));
}

}  // namespace
}  // namespace vandu::host
