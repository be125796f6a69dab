// The backup that an earlier apply left (failed, or killed before its last step) is cleared by
// the next apply, also one that changes nothing; only this user's regular file of that name.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "caddy/custom_domain_caddy.hpp"
#include "host/host_bench.hpp"

namespace vandu::caddy {
namespace {

using namespace vandu::host::testing;

TEST(CaddyfileBackup, LeftoverBackupIsClearedByTheNextApply) {
  const std::string text = "{\n\tadmin off\n}\n:3080 {\n\treverse_proxy 127.0.0.1:3081\n}\n";
  struct Case {
    std::string name;
    std::function<void(HostEnv&)> make;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"a file left by a killed run", [](HostEnv& env) { writeFile(env.path("Caddyfile.vandu-bak"), "older text\n"); }, true},
      {"a link", [](HostEnv& env) {
         writeFile(env.path("elsewhere"), "not ours to delete\n");
         ASSERT_EQ(::symlink(env.path("elsewhere").c_str(), env.path("Caddyfile.vandu-bak").c_str()), 0);
       }, false},
      {"a folder", [](HostEnv& env) { std::filesystem::create_directories(env.path("Caddyfile.vandu-bak/x")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    env.bin.add("caddy");
    env.bin.add("systemctl");
    writeFile(env.path("Caddyfile"), text);
    c.make(env);
    EXPECT_FALSE(safeApplyCaddyfile(env.home(), [](const std::string& s) { return s; }));
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(env.path("Caddyfile.vandu-bak"))), !c.removed);
    EXPECT_EQ(readFile(env.path("Caddyfile")), text);
    EXPECT_TRUE(env.bin.calls("caddy").empty());
  }
}

}  // namespace
}  // namespace vandu::caddy
