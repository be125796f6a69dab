// `vandu app logs`: the journalctl call it makes, its output as printed or as JSON lines, and
// journalctl's own complaints passed through with success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;

// One table runs every accepted call against a fake journalctl and checks exit code, output and
// arguments together; a rejected app name follows on its own, since there journalctl must not run
// at all.
TEST(AppLogs, JournalCallsAndOutputs) {
  FakeAPI api;
  CliRunner cli(api);
  cli.home().write("apps/shop/server.js", "x");
  cli.home().write("apps/quiet/server.js", "x");
  cli.bin()
      .add("journalctl", {.out = "Dec 14 10:00:01 vm node[1]: listening\nDec 14 10:00:02 vm node[1]: GET /\n"})
      .on("--user -u quiet.service *", {})
      .on("* --since yesterdayish", {.err = "Failed to parse timestamp: yesterdayish\n", .exitCode = 1});
  using Argv = std::vector<std::string>;
  struct LogsCase {
    Argv args;
    Argv journal;  // the arguments journalctl got
    std::string out;
  };
  // Same text as the fake's default reply above; the two must stay equal, because the plain-output
  // cases expect it back unchanged.
  const std::string journal = "Dec 14 10:00:01 vm node[1]: listening\nDec 14 10:00:02 vm node[1]: GET /\n";
  // A line count of 0 or -3 ends up as the default "-n 100", while 7 is passed on as given. In
  // JSON the final newline adds no extra entry, so two printed lines give two strings, yet empty
  // output still gives one empty string.
  const LogsCase cases[] = {
      {{"shop"}, {"--user", "-u", "shop.service", "--no-pager", "-n", "100"}, journal},
      {{" shop ", "--lines", "0"}, {"--user", "-u", "shop.service", "--no-pager", "-n", "100"}, journal},
      {{"shop", "--lines", "-3", "--since", "10m"},
       {"--user", "-u", "shop.service", "--no-pager", "-n", "100", "--since", "10m"}, journal},
      {{"shop", "--lines", "7", "--since", "2026-04-30 14:00:00"},
       {"--user", "-u", "shop.service", "--no-pager", "-n", "7", "--since", "2026-04-30 14:00:00"}, journal},
      {{"shop", "-o", "json"}, {"--user", "-u", "shop.service", "--no-pager", "-n", "100"},
       "{\n  \"app\": \"shop\",\n  \"lines\": [\n    \"Dec 14 10:00:01 vm node[1]: listening\",\n"
       "    \"Dec 14 10:00:02 vm node[1]: GET /\"\n  ]\n}\n"},
      {{"quiet", "-o", "json", "--lines", "0"}, {"--user", "-u", "quiet.service", "--no-pager", "-n", "100"},
       "{\n  \"app\": \"quiet\",\n  \"lines\": [\n    \"\"\n  ]\n}\n"},
      // journalctl's complaint is the output, and the command still succeeds.
      {{"shop", "--since", "yesterdayish"},
       {"--user", "-u", "shop.service", "--no-pager", "-n", "100", "--since", "yesterdayish"},
       "Failed to parse timestamp: yesterdayish\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The fake records calls across runs, so a leftover one would break the exact comparison
    // below.
    cli.bin().clearCalls();
    Argv args = {"app", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.out);
    // Comparing with a one-element list also proves that journalctl ran just once, and that
    // "2026-04-30 14:00:00" stayed a single argument despite its space.
    EXPECT_EQ(cli.bin().calls("journalctl"), std::vector<Argv>{c.journal});
  }

  cli.bin().clearCalls();
  RunResult bad = cli.run({"app", "logs", "Shop"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, ::testing::EndsWith(
                           "invalid app name \"Shop\" (lowercase letters, digits, hyphens; must start with a letter)\n"));
  // The capital letter is refused before journalctl is started.
  EXPECT_TRUE(cli.bin().calls("journalctl").empty());
}

}  // namespace
}  // namespace vandu::commands
