// `vandu bundle test` as a whole: the report of a ready instance, --json with a failed check
// (HTML-escaped, error after the JSON, exit 1), and -o json leaving the human lines alone. Runs
// in a private network where a dashboard stand-in answers on port 3081.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;

const char kReadyLines[] =
    "  ✓ caddyfile_user — exists + valid\n"
    "  ✓ vandu_api_unit_installed — installed\n"
    "  ✓ vandu_api_active — active\n"
    "  ✓ pinned_apps_route — HTTP 401\n"
    "  ✓ api_server_js — 2048 bytes\n"
    "  ✓ api_server_peer_deps — all present\n"
    "  ✓ openclaw_json_schema — skills schema OK\n"
    "  ✓ bundles_dir_writable — writable\n";

// A home that passes every check.
void makeReadyHome(CliRunner& cli) {
  auto& h = cli.home();
  h.write("Caddyfile", "{\n\tadmin off\n}\n:3080 {\n\trespond ok\n}\n");
  h.write(".config/systemd/user/vandu-api.service", "[Service]\n");
  h.write("api-server.js", std::string(2048, '/'));
  for (const char* m : {"express", "pg", "cors", "cookie-parser", "multer"}) {
    h.write(std::string("node_modules/") + m + "/package.json", "{}");
  }
  h.write(".openclaw/openclaw.json", R"({"skills":{"load":{"extraDirs":[]}}})");
  cli.bin().add("systemctl").on("--user is-active vandu-api.service", {.out = "active\n"});
}

TEST(BundleTestCmd, ReportsEveryCheckAndFailsAfterTheWholeReport) {
  VANDU_REQUIRE_SANDBOX();
  bench::Sandbox box;
  // The dashboard stand-in on 3081 is also the service API the key points at (never called).
  FakeAPI dashboard({.sandbox = &box, .port = 3081});
  dashboard.on("GET", "/api/pinned-apps", 401, nlohmann::json{{"error", "login required"}});
  CliRunner cli(dashboard);
  cli.options().inSandbox = &box;
  makeReadyHome(cli);

  auto ready = cli.run({"bundle", "test", "ignored-argument"});
  ASSERT_EQ(ready.exitCode, 0) << ready;
  EXPECT_EQ(ready.out, std::string(kReadyLines) + "✓ All checks passed.\n");
  EXPECT_TRUE(cli.home().exists(".vandu/bundles"));
  EXPECT_FALSE(cli.home().exists(".vandu/bundles/.write-probe"));
  EXPECT_EQ(dashboard.count("GET", "/api/pinned-apps"), 1u);
  // -o json is not --json.
  EXPECT_EQ(cli.run({"bundle", "test", "-o", "json"}).out, std::string(kReadyLines) + "✓ All checks passed.\n");

  // A Caddyfile that caddy refuses, with an answer holding <, > and &.
  cli.bin().add("caddy", {.out = "adapting: <token> & {brace} > here\n", .exitCode = 1});
  cli.home().write(".openclaw/openclaw.json", "{}");
  auto json = cli.run({"bundle", "test", "--json"});
  EXPECT_EQ(json.exitCode, 1) << json;
  EXPECT_THAT(json.out, ::testing::StartsWith(
                           "{\n  \"ok\": false,\n  \"checks\": [\n    {\n      \"name\": \"caddyfile_user\",\n"
                           "      \"ok\": false,\n"
                           "      \"detail\": \"caddy validate failed: adapting: \\u003ctoken\\u003e \\u0026 {brace} "
                           "\\u003e here\"\n    },\n"));
  auto doc = json.json();
  ASSERT_EQ(doc["checks"].size(), 8u);
  EXPECT_EQ(doc["checks"][6], (nlohmann::json{{"name", "openclaw_json_schema"}, {"ok", false},
                                              {"detail", "no `skills` object — schema too old"}}));
  EXPECT_EQ(doc["checks"][7]["ok"], true);
  EXPECT_THAT(json.err, ::testing::EndsWith("\none or more checks failed\n"));

  auto human = cli.run({"bundle", "test"});
  EXPECT_EQ(human.exitCode, 1);
  EXPECT_THAT(human.out, ::testing::HasSubstr("  ✗ openclaw_json_schema — no `skills` object — schema too old\n"));
  EXPECT_THAT(human.out, ::testing::EndsWith("  ✓ bundles_dir_writable — writable\n"
                                             "! One or more checks failed. Run `vandu enable bundles` to repair.\n"));
  EXPECT_THAT(human.err, ::testing::EndsWith("\none or more checks failed\n"));
}

}  // namespace
}  // namespace vandu::commands
