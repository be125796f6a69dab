// The Caddyfile writers on a full disk and beside files a killed run left: a write that cannot
// be made leaves the live file whole and is an error (never the sudo path, never a cut file);
// the custom-domain backup never writes through a link at its name; the temporary files of
// backup copies that killed runs left are cleared by the next repair.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "caddy/caddy_repair.hpp"
#include "caddy/custom_domain_caddy.hpp"
#include "host/host_bench.hpp"
#include "support/faults.hpp"
#include "support/sandbox.hpp"

namespace vandu::caddy {
namespace {

using namespace vandu::host::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A standard Caddyfile that lost its /gateway route, long enough that a cut copy would show.
std::string fullDiskCaddyfile() {
  std::string text = "{\n    admin off\n}\n:3080 {\n";
  for (int i = 0; i < 120; ++i) text += fmt::format("    respond /owner-{} \"owner page {}\" 200\n", i, i);
  text += "    handle {\n        reverse_proxy 127.0.0.1:3081 {\n            header_up X-Forwarded-Proto https\n"
          "        }\n    }\n}\n";
  return text;
}

std::vector<std::string> fullDiskTemporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(CaddyfileFullDisk, TheRepairLeavesTheFileWholeAndReportsTheFailure) {
  VANDU_REQUIRE_SANDBOX();
  bench::Sandbox box;
  for (bool tmpOnSameDisk : {false, true}) {
    SCOPED_TRACE(tmpOnSameDisk ? "/tmp on the same disk" : "/tmp elsewhere");
    const std::string inside = fmt::format("/tmp/caddy-full-{}", tmpOnSameDisk);
    bench::mountSmallTmpfs(box, inside, 256 * 1024);
    const std::string home = box.path(inside);
    HostEnv env;
    env.bin.add("sudo");
    if (tmpOnSameDisk) {
      std::filesystem::create_directories(home + "/tmp");
      env.user.env.set("TMPDIR", home + "/tmp");
    }
    const std::string path = home + "/Caddyfile";
    const std::string before = fullDiskCaddyfile();
    bench::writeFile(path, before);
    const std::string filler = bench::fillDisk(home);

    const CaddyfileFix fix = fixCaddyfile(path, home, 3000);
    EXPECT_TRUE(fix.Failed) << fix.Message;
    EXPECT_FALSE(fix.Changed);
    EXPECT_THAT(fix.Message, StartsWith("Failed to write Caddyfile: write Caddyfile: "));
    EXPECT_THAT(fix.Message, HasSubstr("no space left on device"));
    EXPECT_EQ(bench::readFile(path), before) << "the live file stays whole";
    EXPECT_TRUE(env.bin.calls("sudo").empty()) << "a full disk is no reason for sudo";
    EXPECT_TRUE(fullDiskTemporaries(home).empty());

    // With space again the same repair goes through.
    std::filesystem::remove(filler);
    const CaddyfileFix again = fixCaddyfile(path, home, 3000);
    EXPECT_TRUE(again.Changed) << again.Message;
    EXPECT_THAT(bench::readFile(path), HasSubstr("handle_path /gateway {"));
  }
}

TEST(CaddyfileBackup, TheBackupNeverWritesThroughALinkAtItsName) {
  HostEnv env;
  env.bin.add("caddy");
  env.bin.add("systemctl");
  const std::string text = "{\n\tadmin off\n}\n:3080 {\n\treverse_proxy 127.0.0.1:3081\n}\n";
  writeFile(env.path("Caddyfile"), text);
  writeFile(env.path("private-key"), "secret\n", 0600);
  ASSERT_EQ(::symlink(env.path("private-key").c_str(), env.path("Caddyfile.vandu-bak").c_str()), 0);
  CaddyApplyOptions o;
  o.clock = env.clock();
  o.dashboardURL = "http://127.0.0.1:9/";  // nothing answers: the change is rolled back
  EXPECT_THROW(safeApplyCaddyfile(env.home(), [](const std::string& s) { return s + "\n# more\n"; }, o), Error);
  EXPECT_EQ(readFile(env.path("private-key")), "secret\n");
  EXPECT_EQ(fileMode(env.path("private-key")), 0600u);
  struct stat st {};
  ASSERT_EQ(::lstat(env.path("Caddyfile.vandu-bak").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(env.path("Caddyfile.vandu-bak")), text);
  EXPECT_EQ(readFile(env.path("Caddyfile")), text);
}

TEST(CaddyfileBackup, TemporaryCopiesThatKilledRunsLeftAreCleared) {
  HostEnv env;
  const std::string path = env.path("Caddyfile");
  writeFile(path, standardCaddyfile(3000, false));
  writeFile(env.path(".Caddyfile.backup.1700000000.tmp-Ab12Cd"), "half a copy");
  writeFile(env.path("elsewhere"), "not ours to delete\n");
  ASSERT_EQ(::symlink(env.path("elsewhere").c_str(), env.path(".Caddyfile.backup.1700000001.tmp-Ef34Gh").c_str()), 0);
  writeFile(env.path(".Caddyfile.backup.x1.tmp-Ij56Kl"), "another name");
  writeFile(env.path(".notes.backup.1700000000.tmp-Mn78Op"), "another file's");

  const CaddyfileFix fix = fixCaddyfile(path, env.home(), 3000);
  EXPECT_EQ(fix.Message, "Caddyfile OK");
  EXPECT_FALSE(std::filesystem::exists(env.path(".Caddyfile.backup.1700000000.tmp-Ab12Cd")));
  EXPECT_TRUE(std::filesystem::is_symlink(env.path(".Caddyfile.backup.1700000001.tmp-Ef34Gh")));
  EXPECT_EQ(readFile(env.path("elsewhere")), "not ours to delete\n");
  EXPECT_TRUE(std::filesystem::exists(env.path(".Caddyfile.backup.x1.tmp-Ij56Kl")));
  EXPECT_TRUE(std::filesystem::exists(env.path(".notes.backup.1700000000.tmp-Mn78Op")));
}

}  // namespace
}  // namespace vandu::caddy
