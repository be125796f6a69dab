// The user timers and the gateway start hook: the unit files byte for byte (and as systemd reads
// them), the systemctl calls that follow, and the rewrite rules of the compared pairs.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buildinfo.hpp"
#include "host/systemd.hpp"
#include "lifecycle/timers.hpp"
#include "support/fake_bin.hpp"
#include "support/fake_systemd.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::lifecycle {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A home, a fake systemctl first on PATH and the warnings collected.
struct TimerBench {
  bench::UserEnv user;
  bench::FakeBin bin;
  bench::FakeSystemd sd{bin};
  std::vector<std::string> warnings;
  host::WarnFunc warn = [this](const std::string& m) { warnings.push_back(m); };

  TimerBench() { user.env.set("PATH", bin.dir() + ":/usr/local/bin:/usr/bin:/bin"); }
  const std::string& home() const { return user.home.path(); }
  std::string unit(const std::string& name) const { return user.home.read(".config/systemd/user/" + name); }
};

// systemd's own reading of unit files: no error and no complaint about any line.
void expectSystemdAccepts(const std::vector<std::string>& paths) {
  bench::RunOptions o;
  o.home = "/root";
  auto r = bench::runProgram("systemd-analyze", [&] {
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
  }(), o);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("ignoring"))) << r;
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Unknown"))) << r;
}

TEST(UserTimers, MetricsPairIsWrittenByteForByteThenReloadedAndEnabled) {
  TimerBench b;
  ensureMetricsTimer(b.home(), b.warn);

  EXPECT_EQ(b.unit("vandu-metrics.service"),
            std::string("[Unit]\n"
                        "Description=Push vandu metrics to ") +
                buildinfo::WebDomain +
                "\n"
                "ConditionPathExists=!%h/.vandu/pre-warmed\n"
                "\n"
                "[Service]\n"
                "Type=oneshot\n"
                "ExecStart=/bin/bash -c 'exec \"$$(command -v vandu)\" metrics push --silent'\n"
                "Environment=PATH=%h/.local/bin:%h/.npm-global/bin:/usr/local/bin:/usr/bin:/bin\n"
                "\n"
                "[Install]\n"
                "WantedBy=default.target\n");
  EXPECT_EQ(b.unit("vandu-metrics.timer"),
            "[Unit]\n"
            "Description=Push vandu metrics every 10 minutes\n"
            "\n"
            "[Timer]\n"
            "OnBootSec=60\n"
            "OnUnitActiveSec=600\n"
            "RandomizedDelaySec=120\n"
            "\n"
            "[Install]\n"
            "WantedBy=timers.target\n");
  EXPECT_EQ(bench::fileMode(b.user.home.path(".config/systemd/user/vandu-metrics.timer")), 0644u);
  EXPECT_EQ(bench::fileMode(b.user.home.path(".config/systemd/user")), 0755u);
  EXPECT_EQ(b.sd.calls(), (Calls{{"--user", "daemon-reload"}, {"--user", "enable", "--now", "vandu-metrics.timer"}}));
  EXPECT_THAT(b.warnings, IsEmpty());
}

TEST(UserTimers, EveryPairAndTheDropInIsAcceptedBySystemd) {
  TimerBench b;
  ensureMetricsTimer(b.home(), b.warn);
  ensureAutoUpdateTimer(b.home(), b.warn);
  ensureSSOSweepTimer(b.home(), b.warn);
  ensureClaimPullTimer(b.home(), b.warn);
  ensureGatewayStartupHook(b.home(), b.warn);
  const std::string dir = userUnitDir(b.home());
  // The drop-in is read with a stand-in for the gateway unit that OpenClaw writes.
  bench::writeFile(dir + "/openclaw-gateway.service", "[Service]\nExecStart=/bin/true\n");

  std::vector<std::string> files;
  for (const char* name : {"vandu-metrics", "vandu-autoupdate", "vandu-sso-sweep", "vandu-claim-pull"}) {
    files.push_back(dir + "/" + name + ".service");
    files.push_back(dir + "/" + name + ".timer");
  }
  files.push_back(dir + "/openclaw-gateway.service");
  expectSystemdAccepts(files);

  EXPECT_THAT(b.unit("vandu-autoupdate.timer"), HasSubstr("[Timer]\nOnCalendar=*-*-* 03:00:00\nRandomizedDelaySec=3600\n"
                                                          "Persistent=false\n\n[Install]\n"));
  EXPECT_THAT(b.unit("vandu-sso-sweep.service"), HasSubstr("ExecStart=/bin/bash -c 'exec \"$$(command -v vandu)\" sso sweep'\n"));
  EXPECT_THAT(b.unit("vandu-claim-pull.service"),
              HasSubstr("Description=Pull and apply latest vandu claim manifest from Rails\n"));
}

TEST(UserTimers, ClaimPullTimerKeepsItsFourCommentLinesBeforeTheSchedule) {
  TimerBench b;
  ensureClaimPullTimer(b.home(), b.warn);
  const std::string timer = b.unit("vandu-claim-pull.timer");
  auto body = timer.substr(timer.find("[Timer]\n") + 8);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(body.rfind("# ", 0), 0u) << timer;
    body = body.substr(body.find('\n') + 1);
  }
  EXPECT_EQ(body, "OnActiveSec=90\nOnUnitActiveSec=60\nRandomizedDelaySec=15\nPersistent=false\n\n[Install]\n"
                  "WantedBy=timers.target\n");
}

TEST(UserTimers, ClaimPullIsIdempotentAndRepairsOneChangedByte) {
  TimerBench b;
  ensureClaimPullTimer(b.home(), b.warn);
  EXPECT_EQ(b.sd.calls(), (Calls{{"--user", "daemon-reload"},
                                 {"--user", "enable", "vandu-claim-pull.timer"},
                                 {"--user", "start", "vandu-claim-pull.timer"}}));

  b.bin.clearCalls();
  ensureClaimPullTimer(b.home(), b.warn);
  EXPECT_EQ(b.sd.calls(), (Calls{{"--user", "is-enabled", "vandu-claim-pull.timer"},
                                 {"--user", "is-active", "vandu-claim-pull.timer"}}));

  // One changed byte: written again, reloaded, enabled and started.
  const std::string path = userUnitDir(b.home()) + "/vandu-claim-pull.timer";
  std::string edited = kClaimPullTimerUnit;
  edited[edited.find("=60\n") + 1] = '7';
  bench::writeFile(path, edited);
  b.bin.clearCalls();
  ensureClaimPullTimer(b.home(), b.warn);
  EXPECT_EQ(bench::readFile(path), kClaimPullTimerUnit);
  EXPECT_EQ(b.sd.calls(), (Calls{{"--user", "daemon-reload"},
                                 {"--user", "enable", "vandu-claim-pull.timer"},
                                 {"--user", "start", "vandu-claim-pull.timer"}}));

  // Current files with the timer disabled: no write, no reload, but enable and start.
  b.sd.setEnabled("vandu-claim-pull.timer", {"disabled"});
  b.bin.clearCalls();
  ensureClaimPullTimer(b.home(), b.warn);
  EXPECT_EQ(b.sd.calls(), (Calls{{"--user", "is-enabled", "vandu-claim-pull.timer"},
                                 {"--user", "enable", "vandu-claim-pull.timer"},
                                 {"--user", "start", "vandu-claim-pull.timer"}}));
  EXPECT_THAT(b.warnings, IsEmpty());
}

TEST(UserTimers, GatewayStartupHookIsWrittenOnlyWhenItDiffers) {
  TimerBench b;
  ensureGatewayStartupHook(b.home(), b.warn);
  const std::string text = bench::readFile(gatewayStartupHookPath(b.home()));
  EXPECT_EQ(text.rfind("# Managed by vandu update — DO NOT EDIT BY HAND.\n", 0), 0u);
  EXPECT_THAT(text, HasSubstr("\n[Service]\n"
                              "ExecStartPre=/bin/bash -c 'umask 077; touch /tmp/chat-relay.log /tmp/skill-usage.log 2>/dev/null "
                              "|| true'\n"
                              "ExecStartPost=/bin/bash -c 'exec \"$$(command -v vandu)\" gateway report-started "
                              ">>/tmp/vandu-gateway-events.log 2>&1 &'\n"));
  std::istringstream head(text.substr(0, text.find("\n[Service]")));
  for (std::string l; std::getline(head, l);) EXPECT_EQ(l.rfind("#", 0), 0u) << "not a comment line: " << l;
  EXPECT_EQ(b.sd.calls(), (Calls{{"--user", "daemon-reload"}}));

  b.bin.clearCalls();
  ensureGatewayStartupHook(b.home(), b.warn);
  EXPECT_THAT(b.sd.calls(), IsEmpty());
}

TEST(UserTimers, RetiredTimerIsRemovedOnlyWhenPresent) {
  TimerBench b;
  removeMigrationReportTimer(b.home(), b.warn);
  EXPECT_THAT(b.sd.calls(), IsEmpty());

  b.user.home.write(".config/systemd/user/vandu-migration-report.timer", "[Timer]\n");
  removeMigrationReportTimer(b.home(), b.warn);
  EXPECT_FALSE(b.user.home.exists(".config/systemd/user/vandu-migration-report.timer"));
  EXPECT_EQ(b.sd.calls(), (Calls{{"--user", "disable", "--now", "vandu-migration-report.timer"},
                                 {"--user", "daemon-reload"}}));
}

TEST(UserTimers, FailingEnableGivesOneWarningLine) {
  TimerBench b;
  b.sd.systemctl().on("--user enable --now vandu-metrics.timer",
                      {.err = "Failed to connect to bus: No medium found\n", .exitCode = 1});
  ensureMetricsTimer(b.home(), b.warn);
  EXPECT_EQ(b.warnings, (std::vector<std::string>{
                            "systemctl --user enable --now vandu-metrics.timer failed: exit status 1 — Failed to "
                            "connect to bus: No medium found"}));
}

TEST(UserTimers, UnwritableServiceFileWarnsAndSkipsTheRest) {
  TimerBench b;
  b.user.home.write(".config/systemd/user/vandu-sso-sweep.service/x", "a folder in the way");
  ensureSSOSweepTimer(b.home(), b.warn);
  ASSERT_EQ(b.warnings.size(), 1u);
  EXPECT_THAT(b.warnings[0], HasSubstr("Could not write sso-sweep service: "));
  EXPECT_THAT(b.sd.calls(), IsEmpty());
}

// The runtime-folder rule as a non-root user: a child process becomes `nobody` in a mount
// namespace of its own (a private /run/user), and a systemctl stand-in records what it saw.
TEST(SystemctlUserCmd, NonRootUserGetsItsRuntimeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  // The other user must reach the stand-in, so it lies outside the test's private folders.
  char tmpl[] = "/tmp/vandu-xdg.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct cleanup {
    std::string dir;
    ~cleanup() { bench::runProgram("rm", {"-rf", dir}); }
  } removeLater{dir};
  ::chmod(dir.c_str(), 0777);
  const std::string seen = dir + "/seen";
  bench::writeFile(dir + "/systemctl", "#!/bin/bash\nprintf '%s' \"${XDG_RUNTIME_DIR-unset}\" > \"" + seen + "\"\n",
                   0755);

  auto runAs = [&](uid_t uid) -> std::string {
    ::unlink(seen.c_str());
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
      ::mkdir("/run/user", 0755);
      if (::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755") != 0) _exit(3);
      ::mkdir(("/run/user/" + std::to_string(uid)).c_str(), 0700);
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(4);
      ::unsetenv("XDG_RUNTIME_DIR");
      ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
      host::systemctlUserCmd({"daemon-reload"}, [](const std::string&) {});
      _exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return "no-namespace";
    return bench::fileExists(seen) ? bench::readFile(seen) : "not-run";
  };
  std::string asRoot = runAs(0);
  if (asRoot == "no-namespace") GTEST_SKIP() << "no mount namespace for a private /run/user";
  EXPECT_EQ(asRoot, "unset");
  EXPECT_EQ(runAs(65534), "/run/user/65534");
}

}  // namespace
}  // namespace vandu::lifecycle
