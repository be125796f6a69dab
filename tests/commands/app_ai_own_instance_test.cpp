// `vandu app ai` with a key that sees several instances (an admin's or a team's key): the token
// commands act on the instance that ~/.vandu/instance-id names, this machine, and never on
// another one the key can see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "buildinfo.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using ::testing::HasSubstr;

nlohmann::json ownInstanceMinted() {
  const std::string prefix(buildinfo::AppAiTokenPrefix);
  return {{"id", "tok-9"},          {"app_name", "notes"},    {"token_prefix", prefix + "own"},
          {"public", false},        {"revoked", false},       {"rate_limit_per_hour", 60},
          {"daily_spend_cents", 0}, {"monthly_spend_cents", 0}, {"created_at", "2026-12-14T10:00:00Z"},
          {"token", prefix + "ownmachine42"}};
}

TEST(AppAiOwnInstance, SeveralVisibleInstancesUseTheOneThisMachineIs) {
  FakeAPI api;
  CliRunner cli{api};
  api.on("GET", "/api/v1/instances", 200,
         nlohmann::json::array({{{"id", "inst-a"}, {"name", "other"}}, {{"id", "inst-b"}, {"name", "box"}}}));
  const std::string own = "/api/v1/instances/inst-b/app_ai_tokens";
  api.on("POST", own, 201, ownInstanceMinted());
  api.on("GET", own, 200, nlohmann::json{{"tokens", nlohmann::json::array({ownInstanceMinted()})}});
  cli.bin().add("systemctl");
  cli.home().write("apps/notes/public/index.html", "<html>\n<head>\n</head>\n<body></body>\n</html>\n");
  cli.home().write(".vandu/instance-id", "  inst-b\n");

  RunResult r = cli.run({"app", "ai", "generate", "notes"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(api.count("POST", own), 1u);
  EXPECT_EQ(api.count("POST", "/api/v1/instances/inst-a/app_ai_tokens"), 0u);
  EXPECT_TRUE(cli.home().exists(".vandu/apps/notes/ai.json"));

  r = cli.run({"app", "ai", "list"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(api.count("GET", own), 1u);
  EXPECT_THAT(r.out, HasSubstr("notes"));

  // Without the file the key's instances stay ambiguous.
  std::remove(cli.home().path(".vandu/instance-id").c_str());
  r = cli.run({"app", "ai", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("expected 1 instance, got 2 — admin keys can't disambiguate which one to target\n"));
}

}  // namespace
}  // namespace vandu::commands
