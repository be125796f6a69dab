// `vandu update --auto` decides "is this an instance?" from any of the instance's own marks: its
// domain, the pre-warmed pool marker (a pool machine gets its domain only at the hand-over), or
// its API key file. Each of them alone gets the maintenance steps; a pool machine skips only the
// steps that need the service (the sign-on back-fill and the version query).
#include <string>
#include <vector>

#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

struct PoolUpdateBench {
  Sandbox box;
  FakeAPI api{{.sandbox = &box}};
  CliRunner cli{api};
  FakeSystemd sd{cli.bin()};

  PoolUpdateBench() {
    cli.options().inSandbox = &box;
    cli.options().env["VANDU_SKILLS_SYNC"] = "off";
    for (const char* name : {"openclaw", "journalctl", "tmux"}) cli.bin().add(name);
    cli.bin().add("npm", {.err = "npm unavailable\n", .exitCode = 1});
    sd.setActive("openclaw-gateway.service", {"active"});
    api.on("GET", "/api/v1/version", 200, json{{"cli_version", "2.1.7"}});
    api.on("POST", "/api/v1/my/instance/sync_sso_secret", 500, json{{"error", "down"}});
  }
};

TEST(UpdatePoolMachine, EachInstanceMarkAloneGetsTheMaintenanceSteps) {
  VANDU_REQUIRE_SANDBOX();
  struct Case {
    std::string name;
    std::string file;  // under the home folder
    std::string content;
    bool pool;
  };
  const std::vector<Case> cases = {
      {"domain", ".vandu/domain", "box.example\n", false},
      {"pre-warmed pool machine", ".vandu/pre-warmed", "", true},
      {"instance API key", ".vandu/api-key", "vk_instance_key\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolUpdateBench b;
    b.cli.home().write(c.file, c.content, 0600);
    b.cli.home().write("api-server.js", "// an older dashboard server\n");
    RunResult r = b.cli.run({"update", "--auto"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_THAT(r.err, Not(HasSubstr("not an instance")));
    // Timers and the built-in skills are laid down, the dashboard's files brought up to date.
    EXPECT_TRUE(b.cli.home().exists(".config/systemd/user/vandu-metrics.timer"));
    EXPECT_TRUE(b.cli.home().exists(".config/systemd/user/vandu-autoupdate.timer"));
    EXPECT_TRUE(b.cli.home().exists(".openclaw/skills/vandu-claude-code/SKILL.md"));
    EXPECT_TRUE(b.cli.home().exists(".openclaw/workspace/skills/_lib/log-skill-use.sh"));
    EXPECT_NE(b.cli.home().read("api-server.js"), "// an older dashboard server\n");
    EXPECT_FALSE(b.sd.calls().empty());
    if (c.pool) {
      EXPECT_THAT(r.err, HasSubstr("pool-prep phase detected — will skip backend-dependent paths (sso-backfill, "
                                   "version-check)"));
      EXPECT_EQ(b.api.count("GET", "/api/v1/version"), 0u);
      EXPECT_EQ(b.api.count("POST", "/api/v1/my/instance/sync_sso_secret"), 0u);
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("pool-prep phase detected")));
      EXPECT_EQ(b.api.count("GET", "/api/v1/version"), 1u);
    }
  }
}

}  // namespace
}  // namespace vandu::commands
