// The update run's Caddy heal on the live Caddyfile: an app route without a crawler pair gets
// none, and a healed text that Caddy refuses never replaces the live file.
#include <sys/stat.h>

#include <filesystem>

#include "base/text.hpp"
#include "caddy/caddy_adapt_check.hpp"
#include "caddy/caddy_reach.hpp"
#include "host/host_bench.hpp"
#include "lifecycle/update.hpp"
#include "support/faults.hpp"
#include "support/sandbox.hpp"

namespace vandu::lifecycle {
namespace {

using namespace vandu::host::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// A gated app route whose forward_auth block still lacks the original-URI header.
std::string healAppRoute(const std::string& name) {
  return "\t@" + name + " path /apps/" + name + " /apps/" + name + "/*\n\thandle @" + name +
         " {\n\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /api/auth/verify\n\t\t\tcopy_headers Cookie\n\t\t}\n"
         "\t\turi strip_prefix /apps/" +
         name + "\n\t\treverse_proxy 127.0.0.1:3105\n\t}\n";
}

struct HealBench {
  HostEnv env;
  std::vector<std::string> logged;
  HealBench() { env.bin.add("systemctl"); }
  void heal() {
    logged.clear();
    healCaddyForwardAuthReturn(env.home(), [&](const std::string& line) { logged.push_back(line); });
  }
  std::string log() const {
    std::string all;
    for (const auto& l : logged) all += l + "\n";
    return all;
  }
};

TEST(UpdateCaddyHeal, AnAppWithoutACrawlerPairGetsNone) {
  HealBench b;
  writeFile(b.env.path("Caddyfile"), "{\n\tadmin off\n}\n:3080 {\n" + healAppRoute("notes") +
                                         "\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n");
  b.heal();
  const std::string healed = readFile(b.env.path("Caddyfile"));
  EXPECT_THAT(healed, HasSubstr("\t\t\theader_up X-Forwarded-Uri {http.request.orig_uri}\n"));
  EXPECT_THAT(healed, Not(HasSubstr("notes_bot")));
  EXPECT_THAT(b.log(), Not(HasSubstr("link-preview")));
  EXPECT_EQ(b.env.bin.calls("systemctl").size(), 1u);
}

TEST(UpdateCaddyHeal, ARefusedTextNeverReplacesTheLiveFile) {
  HealBench b;
  const std::string path = b.env.path("Caddyfile");
  const std::string broken = ":3080 {\n" + healAppRoute("notes") + "\tnot_a_directive yes\n}\n";
  writeFile(path, broken);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  b.heal();
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the live file was replaced, if only for a moment";
  EXPECT_EQ(readFile(path), broken);
  EXPECT_THAT(b.log(), HasSubstr("caddy-fwdauth-return: validate FAILED, reverting — "));
  EXPECT_TRUE(b.env.bin.calls("systemctl").empty());
}

// The heal run by an account (not root) that may not enter the folder of the system Caddyfile
// (/etc/caddy, root's, mode 0700), with no Caddyfile of its own: which file Caddy uses cannot be
// told, so nothing is written or restarted, and the log says which file, why and what to change.
TEST(UpdateCaddyHeal, ACaddyfileTheAccountCannotExamineIsNotMissing) {
  VANDU_REQUIRE_PRIVATE_ETC_CADDY();
  HealBench b;
  const std::string system = "{\n\tadmin off\n}\n:3080 {\n" + healAppRoute("notes") + "}\n";
  const std::string got = asAccountWithPrivateEtcCaddy(65534, {b.env.home()}, b.env.bin, 0700, system, [&] {
    b.heal();
    return b.log();
  });
  EXPECT_EQ(got,
            "caddy-routes: FAILED — cannot tell which Caddyfile is in use (/etc/caddy/Caddyfile cannot be examined): "
            "permission denied — the folder /etc/caddy does not let this user through: give this user search access to "
            "it (for instance `sudo chmod o+x /etc/caddy`), or point Caddy's unit at a Caddyfile this user can read, "
            "then run update again\n");
  EXPECT_TRUE(b.env.bin.calls("systemctl").empty());
  EXPECT_FALSE(fileExists(b.env.path("Caddyfile")));
}

// A full home disk (with /tmp elsewhere, and with it on the same disk): the heal leaves the live
// file whole, logs the failed write, restarts nothing and never turns to sudo.
TEST(UpdateCaddyHeal, AFullDiskLeavesTheFileWhole) {
  VANDU_REQUIRE_SANDBOX();
  bench::Sandbox box;
  for (bool tmpOnSameDisk : {false, true}) {
    SCOPED_TRACE(tmpOnSameDisk ? "/tmp on the same disk" : "/tmp elsewhere");
    const std::string inside = tmpOnSameDisk ? "/tmp/heal-full-same" : "/tmp/heal-full";
    bench::mountSmallTmpfs(box, inside, 256 * 1024);
    const std::string home = box.path(inside);
    HostEnv env;
    env.bin.add("systemctl");
    env.bin.add("sudo");
    if (tmpOnSameDisk) {
      std::filesystem::create_directories(home + "/tmp");
      env.user.env.set("TMPDIR", home + "/tmp");
    }
    std::string text = "{\n\tadmin off\n}\n:3080 {\n" + healAppRoute("notes");
    for (int i = 0; i < 120; ++i) text += "\trespond /owner-" + std::to_string(i) + " \"owner page\" 200\n";
    text += "\thandle {\n\t\treverse_proxy 127.0.0.1:3081\n\t}\n}\n";
    bench::writeFile(home + "/Caddyfile", text);
    const std::string filler = bench::fillDisk(home);
    std::vector<std::string> logged;
    healCaddyForwardAuthReturn(home, [&](const std::string& line) { logged.push_back(line); });
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr("caddy-fwdauth-return: write FAILED — write Caddyfile: "));
    EXPECT_THAT(logged[0], HasSubstr("no space left on device"));
    EXPECT_EQ(bench::readFile(home + "/Caddyfile"), text);
    EXPECT_TRUE(env.bin.calls("systemctl").empty());
    EXPECT_TRUE(env.bin.calls("sudo").empty());
    std::filesystem::remove(filler);
  }
}

// The heal's trusted proxies over owner files whose front is not a ":3080 {" site: they go into
// the front site's own dashboard proxy (the file still loads, an owner's other site byte for
// byte), or, where the front has none, the file stays as it was.
TEST(UpdateCaddyHeal, TrustedProxiesGoIntoTheFrontSiteOnly) {
  for (const caddy::testing::OwnerCaddyfile& owner : caddy::testing::ownerCaddyfiles()) {
    SCOPED_TRACE(owner.name);
    HealBench b;
    writeFile(b.env.path(".vandu/trusted-proxy"), "10.0.0.7\n");
    writeFile(b.env.path("Caddyfile"), owner.text);
    for (const auto& [name, content] : owner.files) writeFile(b.env.path(name), content);
    b.heal();
    const std::string healed = readFile(b.env.path("Caddyfile"));
    // Each of these fronts with braces relays to the dashboard, and only the fronts do; where
    // Caddy sends http://127.0.0.1:3080/ to no site of the file, nothing is the front.
    const bool dashboardInFront =
        owner.hasPlace && owner.noFront.empty() && base::contains(owner.text, "reverse_proxy 127.0.0.1:3081");
    EXPECT_EQ(healed != owner.text, dashboardInFront) << healed;
    if (healed == owner.text) {
      EXPECT_EQ(b.log(), "");
      continue;
    }
    EXPECT_THAT(b.log(), HasSubstr("caddy-routes: set the trusted proxies of the dashboard route, reloaded caddy"));
    if (!owner.kept.empty()) {
      EXPECT_THAT(healed, HasSubstr(owner.kept));
    }
    EXPECT_TRUE(caddy::testing::keepsLineBreaks(owner.text, healed)) << healed;
    auto [loads, json] = caddy::testing::adaptCaddyfileText(healed, owner.files);
    ASSERT_TRUE(loads) << json;
    if (owner.listen == ":3080") {
      // The dashboard route a request for http://127.0.0.1:3080/ reaches is the one that trusts the proxy.
      EXPECT_EQ(caddy::followFrontRequest(json, "/").trustedProxies, std::vector<std::string>{"10.0.0.7"}) << json;
    }
    // The front's server names the proxy (an owner's other site is kept byte for byte above).
    bool named = false;
    const nlohmann::json servers = nlohmann::json::parse(json)["apps"]["http"]["servers"];
    for (const auto& [name, server] : servers.items()) {
      for (const auto& l : server.value("listen", nlohmann::json::array())) {
        named |= l == owner.listen && base::contains(server.dump(), "10.0.0.7");
      }
    }
    EXPECT_TRUE(named) << json << "\n" << healed;
  }
}

}  // namespace
}  // namespace vandu::lifecycle
