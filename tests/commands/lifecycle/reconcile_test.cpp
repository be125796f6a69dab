// `vandu reconcile` over the real binary: the six checks on identity fixtures with a fake
// systemctl, the printed result, the phase log (secrets never in either) and its file name.
#include <sstream>

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "buildinfo.hpp"
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Sets up a healthy instance in a temporary home, damages it as a case requires, runs the command
// and compares what it prints and logs. The table lists only the checks that differ from a shared
// healthy answer, and the loop fills in the rest. The other two tests look at the log, where a run
// adds eight lines: a start, six checks and a completion. Both constants carry the key prefix, so
// they pass the shape check and can also be searched for as secrets.
const std::string kKey = std::string(buildinfo::APIKeyPrefix) + "secretkeyvalue0123456789";
const std::string kToken = std::string(buildinfo::APIKeyPrefix) + "gatewaytokenvalue98765";

// The fake systemctl is placed in the runner's bin directory, so `cli` has to be declared before
// `sd`.
struct ReconcileBench {
  FakeAPI api;
  CliRunner cli{api};
  FakeSystemd sd{cli.bin()};
  ReconcileBench() {
    cli.home().write(".vandu/domain", "box.example\n", 0600);
    // The key is stored with a newline and the token without one, yet the healthy details expect
    // the plain string sizes: the trailing newline is not counted.
    cli.home().write(".vandu/api-key", kKey + "\n", 0600);
    cli.home().write(".vandu/gateway-token", kToken, 0600);
    cli.home().write(".openclaw/openclaw.json", "{}", 0600);
    cli.home().write(".vandu/.bootstrapped", "2026-01-01T00:00:00Z\n", 0600);
    sd.setActive("openclaw-gateway.service", {"active"});
  }
  // The shell expands the wildcard, because the file name depends on a hash. The home path is
  // passed as $1, with "x" filling $0, so the quoting holds for paths with spaces. Several log
  // files would come back joined together.
  std::string logText() {
    RunResult ls = runProgram("bash", {"-c", "cat \"$1\"/.vandu/logs/reconcile-*.jsonl", "x", cli.home().path()});
    return ls.out;
  }
};

// One expected check: status and detail (fix_applied follows from the status).
struct Want {
  std::string status;
  std::string detail;
};

TEST(Reconcile, ChecksTable) {
  struct Case {
    std::string name;
    std::function<void(ReconcileBench&)> setup;
    std::vector<std::string> args;
    std::map<std::string, Want> changed;  // checks that differ from the healthy answer
    // A check that ends in error counts here as well: the failed start expects 1 drifted and 0
    // fixed.
    int drifted;
    int fixed;
  };
  // The lengths include the prefix, and bytes=2 is the size of the "{}" that the bench writes.
  const std::map<std::string, Want> healthy = {
      {"domain_file", {"ok", "box.example"}},
      {"api_key_file", {"ok", fmt::format("prefix={} length={}", buildinfo::APIKeyPrefix, kKey.size())}},
      {"gateway_token_file", {"ok", fmt::format("prefix={} length={}", buildinfo::APIKeyPrefix, kToken.size())}},
      {"openclaw_json_valid", {"ok", "bytes=2"}},
      {"gateway_service_active", {"ok", "active"}},
      {"bootstrap_sentinel", {"ok", "present"}},
  };
  // The list case expects no change, since "[]" is valid JSON and, like "{}", two bytes long.
  const std::vector<Case> cases = {
      {"healthy", [](ReconcileBench&) {}, {}, {}, 0, 0},
      {"stopped gateway, report only",
       [](ReconcileBench& b) { b.sd.setActive("openclaw-gateway.service", {"failed"}); },
       {},
       {{"gateway_service_active", {"drifted", "gateway is failed (use --fix to start it)"}}},
       1,
       0},
      {"stopped gateway, fixed",
       [](ReconcileBench& b) { b.sd.setActive("openclaw-gateway.service", {"inactive"}); },
       {"--fix"},
       {{"gateway_service_active", {"fixed", "started openclaw-gateway"}}},
       0,
       1},
      {"failed start",
       [](ReconcileBench& b) {
         // The start command exits with 1, and its error text, without the newline, becomes the
         // end of the expected detail.
         b.sd.setActive("openclaw-gateway.service", {"inactive"});
         b.sd.systemctl().on("--user start openclaw-gateway.service", {.err = "Job failed.\n", .exitCode = 1});
       },
       {"--fix"},
       {{"gateway_service_active", {"error", "start failed: Job failed."}}},
       1,
       0},
      {"bad key shapes",
       [](ReconcileBench& b) {
         b.cli.home().write(".vandu/api-key", "sk-live-abcdef\n", 0600);
         b.cli.home().write(".vandu/gateway-token", "tok\n", 0600);
       },
       {},
       {{"api_key_file", {"drifted", "doesn't look like an api-key"}},
        {"gateway_token_file", {"drifted", "doesn't look like a gateway-token"}}},
       2,
       0},
      {"openclaw.json holding a list", [](ReconcileBench& b) { b.cli.home().write(".openclaw/openclaw.json", "[]"); },
       {}, {}, 0, 0},
      {"broken openclaw.json, no domain, no sentinel",
       [](ReconcileBench& b) {
         // The JSON breaks off after a colon, and the domain holds only blanks, which is reported
         // as empty.
         b.cli.home().write(".openclaw/openclaw.json", "{\"gateway\":");
         b.cli.home().write(".vandu/domain", "  \n");
         ::unlink(b.cli.home().path(".vandu/.bootstrapped").c_str());
       },
       {},
       {{"openclaw_json_valid", {"drifted", "doesn't parse as JSON"}},
        {"domain_file", {"drifted", "empty"}},
        {"bootstrap_sentinel", {"drifted", "missing - VM was never bootstrapped via `vandu bootstrap`"}}},
       3,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case keeps one case's damage out of the next.
    ReconcileBench b;
    c.setup(b);
    std::vector<std::string> args = {"reconcile"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = b.cli.run(args);
    // Drift and even a failed start are findings, not failures of the command, so each case
    // expects exit code 0.
    ASSERT_EQ(r.exitCode, 0) << r;
    json result = json::parse(r.out);
    EXPECT_EQ(result["phase"], "reconcile");
    // This works because --fix is the only argument that a case passes.
    EXPECT_EQ(result["fix_mode"], !c.args.empty());
    EXPECT_EQ(result["drifted"], c.drifted);
    EXPECT_EQ(result["fixed"], c.fixed);
    // Stops the case here if the count is wrong, since the loop below indexes the checks by
    // position.
    ASSERT_EQ(result["checks"].size(), 6u);
    const std::vector<std::string> order = {"domain_file",         "api_key_file",           "gateway_token_file",
                                            "openclaw_json_valid", "gateway_service_active", "bootstrap_sentinel"};
    for (std::size_t i = 0; i < order.size(); ++i) {
      const json& check = result["checks"][i];
      Want want = c.changed.count(order[i]) ? c.changed.at(order[i]) : healthy.at(order[i]);
      EXPECT_EQ(check["name"], order[i]);
      EXPECT_EQ(check["status"], want.status) << order[i];
      EXPECT_EQ(check["detail"], want.detail) << order[i];
      // Only a completed repair carries fix_applied. The error field stays out of the printed
      // result even when a start fails.
      EXPECT_EQ(check.contains("fix_applied"), want.status == "fixed") << order[i];
      EXPECT_FALSE(check.contains("error"));
    }
    // The secrets themselves are printed and logged nowhere.
    const std::string log = b.logText();
    // The third value is the malformed key from the bad shapes case: a rejected key must not be
    // echoed either.
    for (const std::string& secret : {kKey, kToken, std::string("sk-live-abcdef")}) {
      EXPECT_THAT(r.out, Not(HasSubstr(secret)));
      EXPECT_THAT(log, Not(HasSubstr(secret)));
    }
  }
}

TEST(Reconcile, FailedStartCarriesItsErrorInTheLogOnly) {
  ReconcileBench b;
  b.sd.setActive("openclaw-gateway.service", {"inactive"});
  b.sd.systemctl().on("--user start openclaw-gateway.service", {.err = "Job failed.\n", .exitCode = 1});
  RunResult r = b.cli.run({"reconcile", "--fix"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("exit status")));
  std::istringstream lines(b.logText());
  std::vector<json> entries;
  for (std::string line; std::getline(lines, line);) entries.push_back(json::parse(line));
  // One start entry, six checks and one completion make eight.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0]["event"], "reconcile_started");
  EXPECT_EQ(entries[0]["fix"], true);
  // The gateway is the fifth check, and the start entry comes before them all, which gives index
  // 5.
  const json& gateway = entries[5];
  EXPECT_EQ(gateway["event"], "drift_check");
  EXPECT_EQ(gateway["check"], "gateway_service_active");
  EXPECT_EQ(gateway["status"], "error");
  EXPECT_EQ(gateway["error"], "exit status 1");
  EXPECT_TRUE(gateway["duration_ms"].is_number_integer());
  EXPECT_EQ(entries[7]["event"], "reconcile_completed");
  EXPECT_EQ(entries[7]["total_checks"], 6);
  EXPECT_EQ(entries[7]["drifted"], 1);
  // The list is exact: after the failed start there is no retry and no second state query.
  EXPECT_EQ(b.sd.calls(), (std::vector<std::vector<std::string>>{
                              {"--user", "is-active", "openclaw-gateway.service"},
                              {"--user", "start", "openclaw-gateway.service"}}));
}

TEST(Reconcile, OneLogFileWhileTheIdentityFilesStay) {
  ReconcileBench b;
  ASSERT_EQ(b.cli.run({"reconcile"}).exitCode, 0);
  ASSERT_EQ(b.cli.run({"reconcile"}).exitCode, 0);
  auto names = [&] {
    return runProgram("bash", {"-c", "cd \"$1\"/.vandu/logs && ls", "x", b.cli.home().path()}).out;
  };
  // Rebuilds the expected name from the raw bytes of the three files in this order, newlines
  // included. The first 12 hex digits of the digest go into the name.
  RunResult sha = runProgram("bash", {"-c", "cat .vandu/domain .vandu/api-key .vandu/gateway-token | sha256sum"},
                             RunOptions{.cwd = b.cli.home().path()});
  EXPECT_EQ(names(), "reconcile-" + sha.out.substr(0, 12) + ".jsonl\n");
  const std::string log = b.logText();
  // Two runs of eight lines each, appended to the same file.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 16);
  EXPECT_EQ(fileMode(b.cli.home().path(".vandu/logs")), 0700u);

  // One more character in the token changes the digest, so the next run starts a second file
  // beside the first.
  b.cli.home().write(".vandu/gateway-token", kToken + "x", 0600);
  ASSERT_EQ(b.cli.run({"reconcile"}).exitCode, 0);
  const std::string after = names();
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2);
}

}  // namespace
}  // namespace vandu::commands
