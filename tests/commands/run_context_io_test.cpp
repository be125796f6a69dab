// Commands print to the IO of the run context they are given, styled with that IO's colour
// decision, and work in the context's home folder: while they run, the process-wide IO is a
// captured one that must stay empty, and $HOME points elsewhere.
#include <filesystem>
#include <functional>
#include <string>

#include "commands/confirm/confirm.hpp"
#include "commands/context.hpp"
#include "commands/instance/instance_audit.hpp"
#include "commands/setup/setup_chat.hpp"
#include "commands/skills/skills.hpp"
#include "commands/update/update.hpp"
#include "output/io.hpp"
#include "output/style.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct RunContextIO : ::testing::Test {
  bench::UserEnv user;                 // $HOME: not the run's home
  bench::TempDir runHome{"run-home"};  // the context's home
  output::CapturedIO processWide;      // anything printed here went past the context

  void SetUp() override { user.env.unset("VANDU_INSTANCE_ID"); }
};

TEST_F(RunContextIO, CommandsPrintToTheGivenIOOnly) {
  struct GivenIOCase {
    const char* name;
    std::function<void(RunContext&)> run;
    ::testing::Matcher<std::string> out;
    std::string err;
  };
  const GivenIOCase cases[] = {
      {"update log line", [](RunContext& ctx) { updateLog(ctx.io, false, "finish duration=1s gateway_restarts=0"); },
       ::testing::Eq(""), "[vandu update] manual finish duration=1s gateway_restarts=0\n"},
      {"setup chat failure",
       [](RunContext& ctx) {
         chatSetupResult failed;
         failed.Success = false;
         failed.Error = "port 42000 closed";
         printResult(ctx.io, failed);
       },
       ::testing::Eq("\nIf this persists, ask your vandu to run:\n  vandu setup chat\n\nOr contact the vandu team for "
                     "assistance.\n"),
       "✗ VanduChat setup failed: port 42000 closed\n"},
      {"setup chat step", [](RunContext& ctx) { printStepStatus(ctx.io, "caddy", "skip", "route present"); },
       ::testing::Eq("skipped — route present\n"), ""},
      {"skills sync from the bundle", [](RunContext& ctx) { runSkillsSync(ctx, true); },
       MatchesRegex("✓ Installed [1-9][0-9]* skill\\(s\\) from embedded bundle\n"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    output::StringIO cap;
    RunContext ctx{.io = cap.io(), .home = runHome.path()};
    c.run(ctx);
    EXPECT_THAT(cap.out(), c.out);
    EXPECT_EQ(cap.err(), c.err);
  }
  EXPECT_EQ(processWide.out(), "");
  EXPECT_EQ(processWide.err(), "");
  // The skills went to the context's home, none to $HOME.
  EXPECT_TRUE(std::filesystem::exists(runHome.path() + "/.openclaw/skills/vandu-zip/SKILL.md"));
  EXPECT_FALSE(std::filesystem::exists(user.home.path(".openclaw")));
}

TEST_F(RunContextIO, StylesFollowTheGivenIOsColourDecision) {
  audit::auditResult result;
  result.OpenClawVersion = "2026.5.7";
  const std::string bold = output::Bold.sequence();
  for (bool color : {true, false}) {
    output::StringIO cap("", {}, color);
    renderAudit(cap.io(), "box", result);
    EXPECT_THAT(cap.out(), HasSubstr("Instance Audit — " + (color ? bold + "box" : std::string("box")))) << color;
    EXPECT_EQ(cap.out().find('\x1b') != std::string::npos, color) << cap.out();
  }
  EXPECT_EQ(processWide.out(), "");
}

TEST_F(RunContextIO, TheInstanceIdComesFromTheContextsHome) {
  bench::writeFile(runHome.path() + "/.vandu/instance-id", "i-run\n");
  user.home.write(".vandu/instance-id", "i-process\n");
  output::StringIO cap;
  EXPECT_EQ(resolveConfirmInstance(RunContext{.io = cap.io(), .home = runHome.path()}, ""), "i-run");
  // Without a home in the context there is nothing to read, whatever $HOME holds.
  std::string error;
  try {
    resolveConfirmInstance(RunContext{.io = cap.io()}, "");
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "no instance — pass --instance, or set $VANDU_INSTANCE_ID, or write the id to ~/.vandu/instance-id");
}

}  // namespace
}  // namespace vandu::commands
