// `vandu openclaw update` and `openclaw heal-modules` run as the real binary with fake npm,
// systemctl and OpenClaw: the refusal of a staged version other than the pin, a whole pinned
// install with the pre-daemon-install hook, and the heal with nothing to do.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// npm: `root -g` names the home's global tree; `ci` stages an OpenClaw stand-in that logs its
// calls, reports ~/staged-version and writes its own unit on `daemon install`; its first doctor run
// drops `channels` from openclaw.json, and every run reports a removed key.
constexpr const char* kFakeNpm = R"SH(
if [ "$1" = root ]; then echo "$HOME/.npm-global/lib/node_modules"; exit 0; fi
[ "$1" = ci ] || exit 1
mkdir -p node_modules/openclaw
echo '{"name":"openclaw","bin":{"openclaw":"openclaw.mjs"}}' > node_modules/openclaw/package.json
cat > node_modules/openclaw/openclaw.mjs <<'FAKE'
#!/bin/bash
echo "$*" >> "$HOME/openclaw-calls.log"
case "$1" in
  --version) echo "OpenClaw $(cat "$HOME/staged-version") (x)";;
  doctor) [ -e "$HOME/doctored" ] || python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); d.pop("channels",None); json.dump(d,open(p,"w"))' "$HOME/.openclaw/openclaw.json"; touch "$HOME/doctored"; echo "- agents.defaults.llm";;
  daemon) mkdir -p "$HOME/.config/systemd/user"; printf '[Service]\nExecStart=/x gateway\n' > "$HOME/.config/systemd/user/openclaw-gateway.service";;
esac
exit 0
FAKE
chmod 0755 node_modules/openclaw/openclaw.mjs
)SH";

struct UpdateBench : ::testing::Test {
  FakeAPI api;
  CliRunner cli{api};
  FakeSystemd sd{cli.bin()};
  void SetUp() override {
    cli.bin().addScript("npm", kFakeNpm);
    cli.home().write(".npm-global/lib/node_modules/dep/x", "old");
    // The service's fake API also serves as the gateway port: its 404 counts as ready.
    cli.home().write(".openclaw/openclaw.json",
                     R"({"channels":{"telegram":{"enabled":true}},"gateway":{"port":)" + std::to_string(api.port()) + "}}");
  }
  std::string calls() { return cli.home().exists("openclaw-calls.log") ? cli.home().read("openclaw-calls.log") : ""; }
};

TEST_F(UpdateBench, RefusesAnotherStagedVersion) {
  cli.home().write("staged-version", "2026.6.0");
  RunResult r = cli.run({"openclaw", "update", "--no-color"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, ::testing::EndsWith("\nstaged binary version \"2026.6.0\" != pinned \"2026.5.7\" — refusing to install\n"));
  EXPECT_THAT(r.out, HasSubstr("Installing pinned OpenClaw 2026.5.7 from the npm registry\n"));
  EXPECT_EQ(cli.home().read(".npm-global/lib/node_modules/dep/x"), "old");
  EXPECT_FALSE(cli.home().exists(".npm-global/lib/node_modules/openclaw"));
  EXPECT_FALSE(cli.home().exists(".npm-global/lib/.openclaw-registry-stage"));
  EXPECT_TRUE(sd.calls().empty());
}

TEST_F(UpdateBench, InstallsThePinWithTheHook) {
  if (::access("/usr/lib/node_modules/openclaw", F_OK) == 0) {
    GTEST_SKIP() << "/usr/lib/node_modules/openclaw exists on this machine; the install would remove it";
  }
  cli.home().write("staged-version", "2026.5.7");
  RunResult r = cli.run({"openclaw", "update", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string port = std::to_string(api.port());
  const std::string installDir = cli.home().path(".npm-global/lib/node_modules/openclaw");

  // The doctor ran twice around the migrations, then the daemon install.
  EXPECT_EQ(calls(), "--version\n--version\ndoctor --fix\n--version\ndoctor --fix\ndaemon install --port " + port + " --force\n");
  // The channels the doctor dropped are back (and migrated like the rest of the file).
  EXPECT_EQ(nlohmann::json::parse(cli.home().read(".openclaw/openclaw.json"))["channels"]["telegram"]["enabled"], true);
  EXPECT_EQ(cli.home().read(".config/systemd/user/openclaw-gateway.service"),
            "[Service]\nExecStart=/usr/bin/node " + installDir + "/dist/index.js gateway --port " + port + "\n");
  EXPECT_THAT(r.out, HasSubstr("  • Doctor ran; restored channel config it would have stripped.\n"));
  EXPECT_THAT(r.out, HasSubstr("  • Post-regen doctor stripped: agents.defaults.llm\n"));
  EXPECT_THAT(r.out, HasSubstr("  • Warning: vandu setup chat failed: exit status 1"));
  EXPECT_THAT(r.out, HasSubstr("  • Gateway ready — accepting requests.\n"));
  EXPECT_TRUE(r.out.size() > 0 && r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1) ==
                                      "✓ OpenClaw installed: OpenClaw 2026.5.7 (x)\n")
      << r.out;
  EXPECT_THAT(r.err, HasSubstr("[vandu update] config migrations applied count="));
  EXPECT_THAT(sd.calls(), ::testing::Contains(Args{"--user", "restart", "openclaw-gateway.service"}));
}

TEST_F(UpdateBench, TarballFlagChecks) {
  RunResult blank = cli.run({"openclaw", "update", "--tarball", "   "});
  EXPECT_EQ(blank.exitCode, 1);
  EXPECT_THAT(blank.err, ::testing::EndsWith("\ntarball url is empty\n"));
  RunResult nosum = cli.run({"openclaw", "update", "--tarball", "https://example.test/o.tgz"});
  EXPECT_EQ(nosum.exitCode, 1);
  EXPECT_THAT(nosum.err, ::testing::EndsWith("\n--sha256 is required with --tarball\n"));
  EXPECT_THAT(nosum.out, HasSubstr("Operator override: installing explicit tarball https://example.test/o.tgz\n\n"));
  EXPECT_TRUE(cli.bin().calls("npm").empty());
}

TEST(HealModulesCmd, NothingMissingNothingDone) {
  FakeAPI api;
  CliRunner cli(api);
  FakeSystemd sd(cli.bin());
  RunResult none = cli.run({"openclaw", "heal-modules"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_THAT(none.err, ::testing::EndsWith("\nopenclaw install not found at " + cli.home().path(".npm-global/lib/node_modules/openclaw") +
                          " — nothing to heal\n"));

  cli.home().write(".npm-global/lib/node_modules/openclaw/dist/index.js", "import x from 'present';\n");
  cli.home().write(".npm-global/lib/node_modules/openclaw/node_modules/present/package.json", "{}");
  RunResult r = cli.run({"openclaw", "heal-modules"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string root = cli.home().path(".npm-global/lib/node_modules/openclaw");
  EXPECT_THAT(r.err, ::testing::MatchesRegex(".*\n\\[heal-modules\\] scanning " + root +
                                             " for missing dist/\\* imports\\.\\.\\.\n\\[heal-modules\\] done in [0-9.]+m?s — "
                                             "installed=0 \\(dist=0, subpackages=0\\)\n"));
  EXPECT_TRUE(sd.calls().empty());
}

}  // namespace
}  // namespace vandu::commands
