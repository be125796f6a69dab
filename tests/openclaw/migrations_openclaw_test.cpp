// OpenClaw itself (the pinned release, `openclaw config validate`) accepts what every migration
// makes of an old instance's configuration, and what the whole run makes of it.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "openclaw/migrations.hpp"
#include "support/openclaw_install.hpp"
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

struct Verdict {
  std::string what;
  bench::RunResult result;
};

// Validates each home's configuration, four OpenClaw processes at a time.
std::vector<Verdict> validateAll(const bench::OpenclawInstall& oc, const std::vector<std::pair<std::string, const TempHome*>>& homes) {
  std::vector<Verdict> out;
  for (std::size_t i = 0; i < homes.size(); i += 4) {
    std::vector<std::future<Verdict>> batch;
    for (std::size_t j = i; j < std::min(homes.size(), i + 4); ++j) {
      batch.push_back(std::async(std::launch::async, [&oc, what = homes[j].first, home = homes[j].second] {
        bench::RunOptions o;
        o.home = home->path();
        o.timeout = std::chrono::seconds(120);
        return Verdict{what, bench::runOpenclaw(oc, {"config", "validate", "--json"}, o)};
      }));
    }
    for (auto& f : batch) out.push_back(f.get());
  }
  return out;
}

// Homes whose configuration OpenClaw is to check, with what each one shows.
struct Checks {
  std::vector<std::unique_ptr<TempHome>> homes;
  std::vector<std::pair<std::string, const TempHome*>> list;

  const TempHome& add(std::string what, const std::string& config) {
    homes.push_back(std::make_unique<TempHome>());
    seedInstance(*homes.back(), config);
    list.emplace_back(std::move(what), homes.back().get());
    return *homes.back();
  }

  // Each migration applied alone to the old file, written as the runner writes it.
  void addEach(const std::vector<ConfigMigration>& migrations) {
    for (const auto& m : migrations) {
      const TempHome& home = add(m.ID, kOldConfig);
      json cfg = base::parseJSON(kOldConfig);
      const MigrationResult r = m.Apply(cfg, MigrationEnv{.home = home.path(), .runQuietly = [](const auto&) {}});
      ASSERT_NE(r, MigrationResult::NotReady) << m.ID << " has all its inputs here";
      home.write(".openclaw/openclaw.json", base::toJSONText(cfg, {.indent = true}), 0600);
    }
  }

  void expectAllValid(const bench::OpenclawInstall& oc) const {
    for (const auto& v : validateAll(oc, list)) {
      EXPECT_EQ(v.result.exitCode, 0) << v.what << "\n" << v.result;
      EXPECT_THAT(v.result.out, ::testing::HasSubstr("\"valid\":true")) << v.what << "\n" << v.result;
    }
  }
};

TEST(MigrationsOpenClawTest, SpeechImageAndModelMigrationsKeepTheFileValid) {
  VANDU_REQUIRE_OPENCLAW(oc);
  Checks checks;
  checks.add("the old file itself", kOldConfig);
  checks.addEach(detail::speechImageAndModelMigrations());
  checks.expectAllValid(oc);
}

TEST(MigrationsOpenClawTest, CompactionLimitAndPluginMigrationsKeepTheFileValid) {
  VANDU_REQUIRE_OPENCLAW(oc);
  Checks checks;
  checks.addEach(detail::compactionLimitAndPluginMigrations());
  checks.expectAllValid(oc);
}

TEST(MigrationsOpenClawTest, TheWholeRunKeepsTheFileValid) {
  VANDU_REQUIRE_OPENCLAW(oc);
  Checks checks;
  const TempHome& home = checks.add("all migrations through the runner", kOldConfig);
  ASSERT_TRUE(applyConfigMigrations(MigrationEnv{.home = home.path(), .runQuietly = [](const auto&) {}}, {}, true));
  ASSERT_EQ(loadCompletedMigrations(home.path()).size(), configMigrationRegistry().size());
  checks.expectAllValid(oc);
}

}  // namespace
}  // namespace vandu::openclaw
