// The fake systemd: unit states kept across calls, scripted sequences whose last value sticks,
// the state changes of start/stop/enable/disable, the runtime folder each call saw, rules that
// make chosen calls fail, and a systemd-run that only logs.
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::bench {
namespace {

using Args = std::vector<std::string>;

// A fake systemd with the folder it lives in. sd is built from bin, so bin has to be declared
// first.
struct Systemd {
  FakeBin bin;
  FakeSystemd sd{bin};
  // Runs the fake systemctl with just the variables given in env added, which lets a test choose
  // whether XDG_RUNTIME_DIR is set, empty or absent.
  RunResult call(const Args& args, std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    o.pathFirst = {bin.dir()};
    o.env = std::move(env);
    return runProgram("systemctl", args, o);
  }
};

TEST(FakeSystemd, SequencesAnswerInTurnAndTheLastSticks) {
  Systemd s;
  // Set with the .service suffix and asked for without it below: both spellings mean the same
  // unit.
  s.sd.setActive("openclaw-gateway.service", {"activating", "activating", "active"});
  struct Step {
    std::string want;
    int exit;
  };
  // Four questions meet three values, so the fourth gets "active" again. The exit code follows the
  // state: 3 while activating, 0 once active.
  for (const auto& step : std::vector<Step>{{"activating\n", 3}, {"activating\n", 3}, {"active\n", 0}, {"active\n", 0}}) {
    RunResult r = s.call({"--user", "is-active", "openclaw-gateway"});
    EXPECT_EQ(r.out, step.want);
    EXPECT_EQ(r.exitCode, step.exit);
  }
  // Units never set are inactive and disabled; quiet prints nothing.
  RunResult r = s.call({"--user", "is-active", "--quiet", "caddy.service"});
  // --quiet drops the text only; the exit code still tells the state.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 3);
  r = s.call({"--user", "is-enabled", "caddy"});
  EXPECT_EQ(r.out, "disabled\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST(FakeSystemd, CommandsChangeTheState) {
  Systemd s;
  struct Step {
    Args args;
    std::string active, enabled;
  };
  // The rows build on each other, each starting from the state the one before left. Plain disable
  // keeps caddy active, and only --now also stops it; daemon-reload must leave both values as
  // restart set them.
  const std::vector<Step> steps = {
      {{"--user", "start", "caddy"}, "active", "disabled"},
      {{"--user", "stop", "caddy.service"}, "inactive", "disabled"},
      {{"--user", "enable", "--now", "caddy"}, "active", "enabled"},
      {{"--user", "disable", "caddy"}, "active", "disabled"},
      {{"--user", "disable", "--now", "caddy"}, "inactive", "disabled"},
      {{"--user", "restart", "caddy"}, "active", "disabled"},
      {{"--user", "daemon-reload"}, "active", "disabled"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args[1]);
    ASSERT_EQ(s.call(step.args).exitCode, 0);
    // One check uses the bare name and the other the suffixed one, so a state stored under two
    // spellings would show up here.
    EXPECT_EQ(s.sd.active("caddy"), step.active);
    EXPECT_EQ(s.sd.enabled("caddy.service"), step.enabled);
  }
  // The system scope is kept apart from the user scope.
  EXPECT_EQ(s.sd.active("caddy", FakeSystemd::Scope::System), "inactive");
  // Without --user the command acts on the system scope, where caddy was still inactive although
  // the user's caddy is running.
  ASSERT_EQ(s.call({"start", "caddy"}).exitCode, 0);
  EXPECT_EQ(s.sd.active("caddy", FakeSystemd::Scope::System), "active");
  // "static" exits with 0, unlike "disabled" above, which exits with 1.
  s.sd.setEnabled("t.timer", {"static"});
  RunResult r = s.call({"--user", "is-enabled", "t.timer"});
  EXPECT_EQ(r.out, "static\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(FakeSystemd, LogsArgumentsAndRuntimeFolder) {
  Systemd s;
  // The rule answers in place of the normal command, so the restart of broken.service never
  // reaches the stored state.
  s.sd.systemctl().on("--user restart broken*", {.err = "Job failed.\n", .exitCode = 1});
  s.call({"--user", "daemon-reload"}, {{"XDG_RUNTIME_DIR", "/run/user/1000"}});
  RunResult failed = s.call({"--user", "restart", "broken.service"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, "Job failed.\n");
  EXPECT_EQ(s.sd.active("broken"), "inactive") << "a failing rule changes no state";
  s.call({"--user", "is-active", "x"}, {{"XDG_RUNTIME_DIR", ""}});
  EXPECT_EQ(s.sd.calls(), (std::vector<Args>{{"--user", "daemon-reload"},
                                             {"--user", "restart", "broken.service"},
                                             {"--user", "is-active", "x"}}));
  // One entry for each systemctl call, in order. The failed restart passed no variable and gives
  // nullopt, which is kept apart from the empty string of the last call.
  EXPECT_EQ(s.sd.runtimeDirs(),
            (std::vector<std::optional<std::string>>{"/run/user/1000", std::nullopt, std::string()}));

  // Started directly, because the helper's call() runs systemctl only.
  RunResult run = runProgram("systemd-run", {"--user", "--on-active=45", "--unit=u", "systemctl", "--user", "restart", "x"},
                             {.pathFirst = {s.bin.dir()}});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(s.sd.runCalls(),
            (std::vector<Args>{{"--user", "--on-active=45", "--unit=u", "systemctl", "--user", "restart", "x"}}));
  // Still the three earlier calls: the systemctl named among the arguments was not run.
  EXPECT_EQ(s.sd.calls().size(), 3u) << "systemd-run itself starts nothing";
}

TEST(FakeSystemd, ParallelCallsTakeOneValueEach) {
  Systemd s;
  std::vector<std::string> seq;
  for (int i = 0; i < 8; ++i) seq.push_back("s" + std::to_string(i));
  s.sd.setActive("p", seq);
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value and got already has its eight slots, so each thread writes only its
    // own string and no lock is needed. The results may be read only after the joins.
    threads.emplace_back([&, i] { got[i] = s.call({"--user", "is-active", "p"}).out; });
  }
  for (auto& t : threads) t.join();
  // The threads finish in no fixed order, so the answers are compared sorted. s0 to s7 have one
  // digit each, so text order equals sequence order; a value handed out twice would leave another
  // one missing.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (const auto& v : seq) want.push_back(v + "\n");
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vandu::bench
