// Fake programs: argv logged byte for byte, scripted answers, rules by argument pattern and
// bash bodies.
#include "support/bench.hpp"

namespace vandu::bench {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// Puts the fake folder first on the child's PATH, so the name resolves to the fake and not to the
// machine's own program. It overwrites a pathFirst given in o, while the other options, such as
// input, pass through.
RunResult call(const FakeBin& bin, const std::string& name, const std::vector<std::string>& args,
               RunOptions o = {}) {
  o.pathFirst = {bin.dir()};
  return runProgram(name, args, o);
}

TEST(FakeBin, LogsArgumentsExactly) {
  FakeBin bin;
  bin.add("systemctl");
  // Each value breaks a careless log in its own way: an empty argument vanishes, a space or
  // newline splits one argument in two, and $HOME, `id` or * would be expanded if a shell read
  // them again.
  const std::vector<std::string> tricky = {"--user", "two words", "it's \"quoted\"", "", "$HOME `id` $(id)",
                                           "*", "line\nbreak", "back\\slash", "tab\there", "ünï"};
  ASSERT_EQ(call(bin, "systemctl", tricky).exitCode, 0);
  ASSERT_EQ(call(bin, "systemctl", {}).exitCode, 0);
  // The call without arguments still counts, as an empty list after the tricky one.
  EXPECT_EQ(bin.calls("systemctl"), (Calls{tricky, {}}));
  // Asking for the calls of a program that was never added gives an empty list, whereas program()
  // throws for such a name.
  EXPECT_TRUE(bin.calls("npm").empty());
}

TEST(FakeBin, KeepsTheOrderOfCallsAcrossPrograms) {
  FakeBin bin;
  bin.add("sudo").script("exec \"$@\"");  // a pass-through sudo runs the next fake
  bin.add("npm");
  // Three commands give four log entries, since sudo logs itself and then execs npm, found through
  // the same PATH. The && chain goes on only because each fake exits 0.
  RunResult r = runProgram("/bin/sh", {"-c", "npm ci && sudo npm install -g 'open claw' && npm test"},
                           {.pathFirst = {bin.dir()}});
  ASSERT_EQ(r.exitCode, 0) << r;
  auto all = bin.allCalls();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].program, "npm");
  EXPECT_EQ(all[1].program, "sudo");
  EXPECT_EQ(all[1].args, (std::vector<std::string>{"npm", "install", "-g", "open claw"}));
  EXPECT_EQ(all[2].program, "npm");
  EXPECT_EQ(all[2].args, (std::vector<std::string>{"install", "-g", "open claw"}));
  EXPECT_EQ(all[3].args, (std::vector<std::string>{"test"}));

  bin.clearCalls();
  EXPECT_TRUE(bin.allCalls().empty());
}

TEST(FakeBin, AnswersFromItsScript) {
  FakeBin bin;
  // The text holds a real newline followed by a backslash and an n, and ends without a newline, so
  // an answer passed through echo or expanded by a shell would come out different.
  bin.add("openclaw", {.out = "v1.2.3 'x' $(no)\n\\n", .err = "warn: old\n", .exitCode = 7});
  RunResult r = call(bin, "openclaw", {"--version"});
  EXPECT_EQ(r.out, "v1.2.3 'x' $(no)\n\\n");
  EXPECT_EQ(r.err, "warn: old\n");
  EXPECT_EQ(r.exitCode, 7);

  // The new answer replaces the old one whole: exit code 7 is not carried over and falls back to
  // 0.
  bin.program("openclaw").otherwise({.out = "no newline"});
  r = call(bin, "openclaw", {});
  EXPECT_EQ(r.out, "no newline");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(FakeBin, AnswersByArgumentPattern) {
  FakeBin bin;
  // Patterns are tried in the order they were added, against the arguments joined by spaces.
  // "--user is-active openclaw-gateway" fits the first two rules and gets "active", while
  // "is-active x" lacks the leading --user and falls to otherwise.
  bin.add("systemctl")
      .on("--user is-active *", {.out = "active\n"})
      .on("--user is-active openclaw-gateway", {.out = "never reached: the first rule wins\n"})
      .on("--user restart *", {.err = "Failed to restart\n", .exitCode = 1})
      .otherwise({.out = "other\n", .exitCode = 3});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int exitCode;
  } cases[] = {
      {{"--user", "is-active", "openclaw-gateway"}, "active\n", 0},
      {{"--user", "restart", "x"}, "", 1},
      {{"--user", "status"}, "other\n", 3},
      {{"is-active", "x"}, "other\n", 3},
  };
  for (const auto& c : cases) {
    RunResult r = call(bin, "systemctl", c.args);
    // The last argument labels a failure, so no case may have an empty argument list.
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back();
  }
  EXPECT_EQ(bin.calls("systemctl").size(), 4u);
}

TEST(FakeBin, RunsABashBodyWithTheArguments) {
  FakeBin bin;
  // printf repeats its format for each argument, so "view|a b|" proves that "a b" arrived as one.
  // cat drains the input before the body exits with 5.
  bin.addScript("npm", R"(echo "args=$#"; printf '%s|' "$@"; cat > /dev/null; exit 5)");
  RunResult r = call(bin, "npm", {"view", "a b"}, {.input = "ignored"});
  EXPECT_EQ(r.out, "args=2\nview|a b|");
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(bin.calls("npm"), (Calls{{"view", "a b"}}));
}

TEST(FakeBin, RefusesNamesThatAreNotPlainFileNames) {
  FakeBin bin;
  // A name becomes a file in the fake folder, so one that climbs out of it, or is empty, is
  // refused.
  EXPECT_THROW(bin.add("../escape"), std::invalid_argument);
  EXPECT_THROW(bin.add(""), std::invalid_argument);
  EXPECT_THROW(bin.program("never-added"), std::invalid_argument);
}

}  // namespace
}  // namespace vandu::bench
