// OpenClaw itself (the pinned release, `openclaw config validate`) accepts what every migration
// makes of an old instance's configuration, and what the whole run makes of it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "openclaw/migrations.hpp"
#include "support/openclaw_install.hpp"
#include "support/sandbox.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

using bench::TempHome;
using nlohmann::json;

// An instance configured before the migrations: a single-model setup, speech always on, the
// retired speech plugin allowed, no compaction, session or skill limits. Keys that the pinned
// OpenClaw no longer accepts at all are left out, so that the file is valid to begin with.
const char* kOldConfig = R"({
  "agents": {"defaults": {"model": {"primary": "vandu/vandu-ai-sub"}, "imageModel": "vandu/vandu-ai",
                          "timeoutSeconds": 3600, "heartbeat": {"model": "vandu/vandu-ai-sub"}}},
  "channels": {"vanduchat": {"enabled": true, "webhookToken": "T", "webhookPath": "/webhook/vanduchat"},
               "telegram": {"enabled": true, "botToken": "123:abc"}},
  "commands": {"bash": true},
  "gateway": {"port": 3000, "bind": "lan", "mode": "local", "auth": {"token": "T"}, "trustedProxies": ["10.10.10.1"]},
  "messages": {"queue": {"mode": "steer"}, "tts": {"auto": "always", "provider": "openai"}},
  "models": {"providers": {"vandu": {"baseUrl": "https://vandu.example/api/v1/ai", "api": "openai-completions",
    "apiKey": "K", "authHeader": true, "models": [
      {"id": "vandu-ai", "name": "Vandu AI", "reasoning": true, "input": ["text", "image"],
       "cost": {"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0}, "contextWindow": 200000, "maxTokens": 8192},
      {"id": "vandu-ai-sub", "name": "Vandu AI Sub", "reasoning": false, "input": ["text"],
       "cost": {"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0}, "contextWindow": 200000, "maxTokens": 8192}]}}},
  "plugins": {"allow": ["vanduchat", "speech-core", "telegram"], "entries": {"telegram": {"enabled": true}}},
  "meta": {"lastTouchedVersion": "2026.3.1"}
})";

// A home of an instance with its identity files and the old configuration.
void seedInstance(const TempHome& home, const std::string& config) {
  home.write(".vandu/domain", "abc.inst.example.net\n");
  home.write(".vandu/api-key", "K\n");
  home.write(".vandu/gateway-token", "T\n");
  home.write(".openclaw/workspace/AGENTS.md", "# Agents\n");
  home.write(".openclaw/openclaw.json", config, 0600);
}

// OpenClaw's verdict on the configuration of `home`.
void expectValid(const bench::OpenclawInstall& oc, const TempHome& home) {
  bench::RunOptions o;
  o.home = home.path();
  o.sandbox = true;  // OpenClaw logs under /tmp/openclaw: the sandbox's own
  o.timeout = std::chrono::seconds(120);
  const bench::RunResult r = bench::runOpenclaw(oc, {"config", "validate", "--json"}, o);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, ::testing::HasSubstr("\"valid\":true")) << r;
}

TEST(MigrationsOpenClawTest, TheOldFileIsValidToBeginWith) {
  VANDU_REQUIRE_SANDBOX();
  VANDU_REQUIRE_OPENCLAW(oc);
  TempHome home;
  seedInstance(home, kOldConfig);
  expectValid(oc, home);
}

// The old file as each migration meets it: for the two that remove keys OpenClaw now refuses, with
// that key put back, so that OpenClaw's verdict shows the removal.
json oldConfigFor(const std::string& id) {
  json cfg = base::parseJSON(kOldConfig);
  if (id == "20260330_remove_tts_openai") cfg["messages"]["tts"]["openai"] = json{{"apiKey", "old"}};
  if (id == "20260513_remove_retired_agents_defaults_llm") cfg["agents"]["defaults"]["llm"] = json{{"idleTimeoutSeconds", 120}};
  return cfg;
}

// Each migration alone on the old file, written back as the runner writes it.
class EachMigrationOpenClawTest : public ::testing::TestWithParam<std::string> {};

TEST_P(EachMigrationOpenClawTest, OutputIsValid) {
  VANDU_REQUIRE_SANDBOX();
  VANDU_REQUIRE_OPENCLAW(oc);
  const ConfigMigration* m = findConfigMigration(GetParam());
  ASSERT_NE(m, nullptr);
  TempHome home;
  seedInstance(home, kOldConfig);
  json cfg = oldConfigFor(m->ID);
  const MigrationResult r = m->Apply(cfg, MigrationEnv{.home = home.path(), .runQuietly = [](const auto&) {}});
  ASSERT_EQ(r, MigrationResult::Changed) << m->ID << " finds something to do on the old file";
  home.write(".openclaw/openclaw.json", base::toJSONText(cfg, {.indent = true}), 0600);
  expectValid(oc, home);
}

std::vector<std::string> registeredIds() {
  std::vector<std::string> ids;
  for (const auto& m : pendingMigrations({})) ids.push_back(m.ID);
  return ids;
}

INSTANTIATE_TEST_SUITE_P(Registry, EachMigrationOpenClawTest, ::testing::ValuesIn(registeredIds()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return "id" + info.param; });

TEST(MigrationsOpenClawTest, TheWholeRunKeepsTheFileValid) {
  VANDU_REQUIRE_SANDBOX();
  VANDU_REQUIRE_OPENCLAW(oc);
  TempHome home;
  seedInstance(home, kOldConfig);
  ASSERT_TRUE(applyConfigMigrations(MigrationEnv{.home = home.path(), .runQuietly = [](const auto&) {}}, {}, true));
  ASSERT_EQ(loadCompletedMigrations(home.path()).size(), configMigrationRegistry().size());
  expectValid(oc, home);
}

}  // namespace
}  // namespace vandu::openclaw
