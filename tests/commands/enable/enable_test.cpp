// `vandu enable sso` over the real binary against the fake API, and `enable bundles`' steps and
// probe run in-process on a fake clock with a dashboard stand-in on 3081 in the sandbox.
#include <sys/stat.h>

#include "lifecycle/enable.hpp"
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using nlohmann::json;

constexpr const char* kSyncPath = "/api/v1/my/instance/sync_sso_secret";

TEST(EnableSSO, PrintsOneStepInTextOrJSONAndFailsWithoutTouchingTheSecret) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;  // the secret write is logged to /tmp/sso.log: the sandbox's own
  FakeAPI api({.sandbox = &box});
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  const std::string secret(64, 's');
  api.on("POST", kSyncPath, 200, json{{"secret", secret}, {"changed", true}});

  RunResult text = cli.run({"enable", "sso"});
  ASSERT_EQ(text.exitCode, 0) << text;
  EXPECT_EQ(text.out, "  ✓ fetch + write SSO secret — changed=true\n✓ All steps passed.\n");
  EXPECT_EQ(cli.home().read(".vandu/sso-secret"), secret + "\n");

  api.on("POST", kSyncPath, 200, json{{"secret", secret}, {"changed", false}});
  RunResult j = cli.run({"enable", "sso", "--json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  EXPECT_EQ(j.out,
            "{\n  \"ok\": true,\n  \"steps\": [\n    {\n      \"name\": \"fetch + write SSO secret\",\n"
            "      \"ok\": true,\n      \"detail\": \"changed=false\"\n    }\n  ]\n}\n");

  // A server error: the step fails, the advice follows, the old secret stays, exit code 1.
  api.on("POST", kSyncPath, 502, json{{"error", "bad gateway"}});
  RunResult bad = cli.run({"enable", "sso", "--json"});
  EXPECT_EQ(bad.exitCode, 1) << bad;
  const json doc = json::parse(bad.out);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["steps"][0]["ok"], false);
  EXPECT_EQ(doc["detail"], "Could not back-fill the SSO secret. Try again in a moment, or contact support.");
  EXPECT_THAT(bad.err, ::testing::EndsWith("\nSSO backfill failed — see output above\n"));  // after the JSON
  EXPECT_EQ(cli.home().read(".vandu/sso-secret"), secret + "\n");

  RunResult badText = cli.run({"enable", "sso"});
  EXPECT_EQ(badText.exitCode, 1);
  EXPECT_THAT(badText.out, HasSubstr("  ✗ fetch + write SSO secret — "));
  EXPECT_THAT(badText.out, HasSubstr("! Could not back-fill the SSO secret. Try again in a moment, or contact support.\n"));
}

TEST(EnableSSO, WithoutAnAPIKeyNothingRuns) {
  FakeAPI api;
  CliRunner cli(api);
  RunResult r = cli.run({"enable", "sso"}, [](RunOptions& o) { o.unset.push_back("VANDU_API_KEY"); });
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("no api-key configured"));
  EXPECT_EQ(api.count("POST", kSyncPath), 0u);
}

// The five steps and the probe: a fake vandu logs what it is asked to run, systemctl is fake,
// curl and bash are real, and the dashboard stand-in listens on 3081 inside the sandbox.
struct Bundles {
  UserEnv user;
  FakeBin bin;
  FakeSystemd sd{bin};
  FakeClock fake;
  TempDir tools;

  Bundles() {
    user.env.set("PATH", bin.dir() + ":/usr/local/bin:/usr/bin:/bin");
    writeFile(tools.path("vandu"), "#!/bin/sh\necho \"$*\" >> " + tools.path("calls") + "\necho \"ran $1\"\n", 0755);
  }
  lifecycle::EnableResult run(std::chrono::milliseconds stepTimeout = std::chrono::seconds(120)) {
    lifecycle::EnableEnv env;
    env.vanduBinary = tools.path("vandu");
    env.clock = fake.clock();
    env.stepTimeout = stepTimeout;
    return lifecycle::runEnableBundles(env);
  }
};

TEST(EnableBundles, StepsUnitAndProbe) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI dashboard({.sandbox = &box, .port = 3081});
  dashboard.on("GET", "/api/pinned-apps", 401, json{{"error", "login required"}});
  Bundles b;

  lifecycle::EnableResult r;
  box.inNetwork([&] { r = b.run(); });
  ASSERT_EQ(r.Steps.size(), 6u);
  EXPECT_TRUE(r.OK) << r.Steps.back().Detail;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"vandu update --auto", "ran update"}, {"vandu magic-fix", "ran magic-fix"}, {"vandu init", "ran init"},
      {"install vandu-api unit", "installed vandu-api.service"}, {"systemctl restart", ""},
      {"health: /api/pinned-apps", "HTTP 401"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.Steps[i].Name, want[i].first);
    EXPECT_EQ(r.Steps[i].Detail, want[i].second) << r.Steps[i].Name;
    EXPECT_TRUE(r.Steps[i].OK) << r.Steps[i].Name;
  }
  EXPECT_EQ(readFile(b.tools.path("calls")), "update --auto\nmagic-fix\ninit\n");
  EXPECT_EQ(b.user.home.read(".config/systemd/user/vandu-api.service"), lifecycle::vanduAPIUnit("/usr/bin/node"));
  EXPECT_EQ(b.fake.sleeps, (std::vector<long>{1500}));  // the first attempt passes
  EXPECT_TRUE(r.Detail.empty());

  // Again: the unit is there; a dashboard answering 502 fails the probe after five attempts.
  dashboard.on("GET", "/api/pinned-apps", 502, json{{"error", "upstream"}});
  b.fake.sleeps.clear();
  box.inNetwork([&] { r = b.run(); });
  EXPECT_EQ(r.Steps[3].Detail, "vandu-api.service already present");
  EXPECT_FALSE(r.OK);
  EXPECT_FALSE(r.Steps[5].OK);
  EXPECT_EQ(r.Steps[5].Detail, "HTTP 502");
  EXPECT_EQ(b.fake.sleeps, (std::vector<long>{1500, 1500, 1500, 1500, 1500}));
  EXPECT_EQ(dashboard.count("GET", "/api/pinned-apps"), 6u);
  EXPECT_THAT(r.Detail, ::testing::StartsWith("Some steps failed. Re-run after fixing the failing step, or contact support"));
}

TEST(EnableBundles, AHangingStepIsStoppedAndTheRestStillRun) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;  // nothing answers on 3081 there
  Bundles b;
  writeFile(b.tools.path("vandu"),
            "#!/bin/sh\nif [ \"$1\" = magic-fix ]; then echo started; exec sleep 30; fi\necho \"ran $1\"\n", 0755);
  b.sd.systemctl().on("--user restart vandu-api caddy", {.err = "Unit caddy.service not found.\n", .exitCode = 5});
  lifecycle::EnableResult r;
  box.inNetwork([&] { r = b.run(std::chrono::seconds(5)); });
  ASSERT_EQ(r.Steps.size(), 6u);
  EXPECT_FALSE(r.Steps[1].OK);
  EXPECT_EQ(r.Steps[1].Detail, "error: signal: killed — started");
  EXPECT_TRUE(r.Steps[2].OK);  // init still ran
  EXPECT_EQ(r.Steps[4].Detail, "error: exit status 5 — Unit caddy.service not found.");
  EXPECT_FALSE(r.OK);
}

}  // namespace
}  // namespace vandu::commands
