// `vandu confirm request` under -o json: standard output holds one JSON document and nothing
// else, and --wait still waits, ending with the exit code of the decision and the last status
// record read (a caller of `--wait … && action` takes 0 for "approved").
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/confirm/confirm.hpp"
#include "commands/exit_status.hpp"
#include "run_fixture.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using nlohmann::json;

const char* kJsonBrakeCreate = "/api/v1/instances/i-1/confirmations";
const char* kJsonBrakeStatus = "/api/v1/confirmations/cf_1";
const json kJsonBrakeCreated = {{"id", "cf_1"}, {"status", "pending"}, {"url", "https://app.example/c/cf_1"},
                                {"expires_at", "2026-01-01T00:00:00Z"}};

json jsonBrakeRecord(const std::string& status, const std::string& reason = "") {
  return {{"id", "cf_1"}, {"status", status}, {"denial_reason", reason}};
}

TEST(ConfirmJSONWait, WaitsInJSONModeAndPrintsTheFinalRecord) {
  struct Case {
    std::string name;
    std::vector<Reply> polls;
    int code;
    json printed;  // the one document on standard output
    std::string lastErrLine;
  };
  const std::vector<Case> cases = {
      {"approved after a pending poll",
       {Reply::json(200, jsonBrakeRecord("pending")), Reply::json(200, jsonBrakeRecord("approved"))},
       0,
       jsonBrakeRecord("approved"),
       "✓ approved"},
      {"denied", {Reply::json(200, jsonBrakeRecord("denied", "not now"))}, 1, jsonBrakeRecord("denied", "not now"),
       "✗ denied: not now"},
      {"expired", {Reply::json(200, jsonBrakeRecord("expired"))}, 2, jsonBrakeRecord("expired"), "⏰ expired"},
      {"unknown status", {Reply::json(200, jsonBrakeRecord("archived"))}, 3, jsonBrakeRecord("archived"),
       "unknown status: archived"},
      {"still pending when the wait ends",
       {Reply::json(200, jsonBrakeRecord("pending"))},
       5,
       jsonBrakeRecord("pending"),
       "⏳ still pending after 6s — link still valid: https://app.example/c/cf_1"},
      {"no poll answered: the created request",
       {Reply::json(500, {{"error", "down"}})},
       5,
       kJsonBrakeCreated,
       "⏳ still pending after 6s — link still valid: https://app.example/c/cf_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    api.on("POST", kJsonBrakeCreate, 201, kJsonBrakeCreated);
    api.onSequence("GET", kJsonBrakeStatus, c.polls);
    testfix::TestRun run(api, testfix::Format::JSON);
    ScopedEnv env;
    env.set("VANDU_INSTANCE_ID", "i-1");
    confirmRequestOptions o;
    o.wait = std::chrono::seconds(6);
    o.poll = std::chrono::seconds(2);
    o.channel = "none";
    int code = -1;
    try {
      runConfirmRequest(run.ctx, "Deploy", "", o);
    } catch (const ExitStatus& s) {
      code = s.code();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_GE(api.count("GET", kJsonBrakeStatus), 1u);
    ASSERT_TRUE(json::accept(run.out())) << run.out();
    EXPECT_EQ(json::parse(run.out()), c.printed);
    EXPECT_THAT(run.err(), ::testing::StartsWith("Approval link: https://app.example/c/cf_1\n"
                                                 "→ approval requested: https://app.example/c/cf_1\n"));
    EXPECT_THAT(run.err(), ::testing::EndsWith(c.lastErrLine + "\n"));
  }
}

TEST(ConfirmJSONWait, TheRealBinaryKeepsTheBrakeAndTheRecipe) {
  FakeAPI api;
  api.on("POST", kJsonBrakeCreate, 201, kJsonBrakeCreated);
  api.on("GET", kJsonBrakeStatus, 200, jsonBrakeRecord("denied", "no"));
  CliRunner cli{api};
  cli.options().env["VANDU_INSTANCE_ID"] = "i-1";

  // `confirm request … --wait 30s -o json && deploy`: a denial is no yes.
  auto r = cli.run({"confirm", "request", "Deploy", "--wait", "30s", "--poll", "10ms", "-o", "json", "--channel", "none"});
  EXPECT_EQ(r.exitCode, 1) << r;
  ASSERT_TRUE(json::accept(r.out)) << r.out;
  EXPECT_EQ(json::parse(r.out)["status"], "denied");

  // `id=$(vandu confirm request … -o json | jq -r .id)`: standard output is the JSON alone.
  r = cli.run({"confirm", "request", "Publish the shop", "-o", "json", "--channel", "none"});
  ASSERT_EQ(r.exitCode, 0) << r;
  ASSERT_TRUE(json::accept(r.out)) << r.out;
  EXPECT_EQ(json::parse(r.out)["id"], "cf_1");
  EXPECT_THAT(r.err, HasSubstr("Approval link: https://app.example/c/cf_1\n"));
  EXPECT_EQ(api.count("GET", kJsonBrakeStatus), 1u);  // only the waiting run polled
}

}  // namespace
}  // namespace vandu::commands
