// `domain add` killed at its last step (Caddy being restarted with the new Caddyfile) leaves
// ~/Caddyfile.vandu-bak; the next domain command clears it, also when it changes nothing.
#include <filesystem>

#include "support/bench.hpp"

namespace vandu {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;

constexpr const char* kBackupTestCaddyfile =
    "{\n\tadmin off\n}\n:3080 {\n\thandle_path /gateway* {\n\t\treverse_proxy 127.0.0.1:3000\n\t}\n"
    "\treverse_proxy 127.0.0.1:3081\n}\n";

TEST(DomainBackup, AKilledAddsBackupIsClearedByTheNextRun) {
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed (scripts/install-deps.sh installs it)";
  FakeAPI api;
  CliRunner cli(api);
  cli.bin().addScript("caddy", "if [ \"$1\" = validate ]; then exec /usr/bin/caddy \"$@\"; fi\nexit 0\n");
  cli.bin().add("sudo");
  // The restart that loads the new file is where the run dies.
  cli.bin().addScript("systemctl", "if [ \"$2\" = restart ]; then kill -9 \"$PPID\"; sleep 5; fi\nexit 0\n");
  cli.home().write("Caddyfile", kBackupTestCaddyfile);

  RunResult killed = cli.run({"domain", "add", "shop.example.test", "--public", "--skip-dns-check"});
  ASSERT_TRUE(killed.exitCode == 128 + 9 || killed.signal == 9) << killed;
  ASSERT_EQ(cli.home().read("Caddyfile.vandu-bak"), kBackupTestCaddyfile);
  const std::string live = cli.home().read("Caddyfile");
  ASSERT_THAT(live, HasSubstr("# vandu-custom-domain: shop.example.test\n"));

  // A removal that changes nothing in the Caddyfile.
  cli.bin().add("systemctl");
  RunResult next = cli.run({"domain", "remove", "other.example.test"});
  EXPECT_EQ(next.exitCode, 0) << next;
  EXPECT_FALSE(std::filesystem::exists(cli.home().path("Caddyfile.vandu-bak")));
  EXPECT_EQ(cli.home().read("Caddyfile"), live);
}

}  // namespace
}  // namespace vandu
