// `vandu update --auto` run as the real executable on a home whose disk is full (a small tmpfs
// inside a sandbox, with /tmp on another file system and on the same one): the Caddy heal's text
// never replaces the live Caddyfile, which stays byte for byte; the failed write is logged, sudo
// is never tried and Caddy is not restarted.
#include <filesystem>

#include "support/bench.hpp"
#include "support/faults.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// A Caddyfile whose gated app route still lacks the original-URI header (the heal adds it), long
// enough that a cut copy would show.
std::string fullHomeHealCaddyfile() {
  std::string text =
      "{\n\tadmin off\n}\n:3080 {\n\t@notes path /apps/notes /apps/notes/*\n\thandle @notes {\n"
      "\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /api/auth/verify\n\t\t\tcopy_headers Cookie\n\t\t}\n"
      "\t\turi strip_prefix /apps/notes\n\t\treverse_proxy 127.0.0.1:3105\n\t}\n";
  for (int i = 0; i < 120; ++i) text += "\trespond /owner-" + std::to_string(i) + " \"owner page\" 200\n";
  return text + "\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n";
}

TEST(UpdateFullHome, TheCaddyHealLeavesTheFileWholeAndRestartsNothing) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api{{.sandbox = &box}};
  api.on("GET", "/api/v1/version", 200, json{{"cli_version", "2.1.7"}});
  api.on("POST", "/api/v1/my/instance/sync_sso_secret", 500, json{{"error", "down"}});
  for (bool tmpOnSameDisk : {false, true}) {
    SCOPED_TRACE(tmpOnSameDisk ? "/tmp on the same disk" : "/tmp elsewhere");
    const std::string inside = tmpOnSameDisk ? "/tmp/update-full-home-same" : "/tmp/update-full-home";
    mountSmallTmpfs(box, inside, 16 * 1024 * 1024);
    const std::string home = box.path(inside);

    CliRunner cli{api};
    cli.options().inSandbox = &box;
    cli.options().home = inside;
    cli.options().env["VANDU_SKILLS_SYNC"] = "off";
    if (tmpOnSameDisk) {
      std::filesystem::create_directories(home + "/tmp");
      cli.options().env["TMPDIR"] = inside + "/tmp";
    }
    FakeSystemd sd{cli.bin()};
    for (const char* name : {"openclaw", "journalctl", "tmux", "sudo"}) cli.bin().add(name);
    cli.bin().add("npm", {.err = "npm unavailable\n", .exitCode = 1});
    sd.setActive("openclaw-gateway.service", {"active"});

    writeFile(home + "/.vandu/domain", "box.example\n", 0600);
    const std::string caddyfile = home + "/Caddyfile";
    const std::string before = fullHomeHealCaddyfile();
    writeFile(caddyfile, before);
    const std::string filler = fillDisk(home);

    RunResult r = cli.run({"update", "--auto"});
    ASSERT_FALSE(r.timedOut) << r;
    // The heal's own log line names the full disk.
    const std::size_t at = r.err.find("caddy-fwdauth-return: ");
    ASSERT_NE(at, std::string::npos) << r;
    const std::string healLine = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_THAT(healLine, ::testing::StartsWith("caddy-fwdauth-return: write FAILED — write Caddyfile: "));
    EXPECT_THAT(healLine, HasSubstr("no space left on device"));
    EXPECT_THAT(r.err, Not(HasSubstr("reloaded caddy")));
    EXPECT_EQ(readFile(caddyfile), before) << "the live file stays whole";
    EXPECT_TRUE(cli.bin().calls("sudo").empty()) << "a full disk is no reason for sudo";
    for (const auto& call : sd.calls()) {
      EXPECT_NE(call, (std::vector<std::string>{"--user", "restart", "caddy.service"}));
      EXPECT_NE(call, (std::vector<std::string>{"--user", "reload", "caddy.service"}));
    }

    // With space again the heal goes through and Caddy is restarted onto the healed file.
    std::filesystem::remove(filler);
    RunResult again = cli.run({"update", "--auto"});
    EXPECT_THAT(again.err, HasSubstr("caddy-fwdauth-return: added X-Forwarded-Uri to 1 app route(s), reloaded caddy"));
    EXPECT_THAT(readFile(caddyfile), HasSubstr("header_up X-Forwarded-Uri {http.request.orig_uri}"));
  }
}

}  // namespace
}  // namespace vandu::commands
