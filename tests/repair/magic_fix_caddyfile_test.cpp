// magic-fix's Caddyfile step on what the repair writes: trusted proxies written into the dashboard
// route are a fix that restarts Caddy, a repair that Caddy refuses is an error that writes nothing
// and restarts nothing, and so is a Caddyfile the run's account cannot examine.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <optional>

#include "caddy/caddy_repair.hpp"
#include "host/host_bench.hpp"
#include "repair/magic_fix.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::repair {
namespace {

using namespace vandu::host::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// A home with the instance's files, fake units and programs, and a run of magic-fix over it.
struct CaddyStepBench {
  HostEnv env;
  FakeSystemd sd{env.bin};
  FakeAPI api;
  TempDir logs{"events"};
  std::vector<stepResult> reports;

  // Without `caddyfile` the home has none.
  explicit CaddyStepBench(const std::optional<std::string>& caddyfile) {
    api.on("GET", "/api/v1/ai/auth_check", 204, "");
    writeFile(env.path(".vandu/domain"), "box.example\n");
    writeFile(env.path(".vandu/api-key"), "K\n");
    writeFile(env.path(".vandu/api-url"), api.url() + "\n");
    if (caddyfile) writeFile(env.path("Caddyfile"), *caddyfile);
    writeFile(env.path(".config/systemd/user/openclaw-gateway.service"),
              "[Service]\nExecStart=/usr/bin/node /x/dist/index.js gateway --port 3000\n");
    writeFile(env.path(".config/systemd/user/caddy.service"), "[Service]\nExecStart=/usr/bin/caddy run\n");
    sd.setActive("openclaw-gateway.service", {"active"});
    sd.setActive("caddy.service", {"active"});
    env.bin.add("curl", {.out = "101"});
    env.bin.add("openclaw");
    env.bin.add("journalctl", {.out = "\n"});
  }

  void run(const std::string& eventLogDir = "") {
    reports.clear();
    MagicFixOptions o;
    o.home = env.home();
    o.services.regenerateConfig = [](const std::string&) { return ConfigRegenResult{"", "", false}; };
    o.services.forceTtsAutoOff = [](const std::string&) { return false; };
    o.services.forceHeartbeatLightContextTrue = [](const std::string&) { return false; };
    o.clock = env.clock();
    o.eventLogDir = eventLogDir.empty() ? logs.path() : eventLogDir;
    runLocalMagicFix(o, [&](const stepResult& r) { reports.push_back(r); });
  }

  const stepResult* report(const std::string& step) const {
    for (const auto& r : reports) {
      if (r.Step == step) return &r;
    }
    return nullptr;
  }
  int caddyRestarts() const {
    int n = 0;
    for (const auto& c : sd.calls()) n += c == std::vector<std::string>{"--user", "restart", "caddy.service"};
    return n;
  }
};

TEST(MagicFixCaddyfile, TrustedProxiesWrittenAreAFixAndRestartCaddy) {
  CaddyStepBench b(caddy::standardCaddyfile(3000, false));
  writeFile(b.env.path(".vandu/trusted-proxy"), "10.0.0.7/32\n");
  b.run();
  ASSERT_NE(b.report("caddyfile_fix"), nullptr);
  EXPECT_EQ(b.report("caddyfile_fix")->Status, "fixed");
  EXPECT_EQ(b.report("caddyfile_fix")->Message, "Caddyfile fixed (set the trusted proxies of the dashboard route)");
  ASSERT_NE(b.report("caddy_restart"), nullptr);
  EXPECT_EQ(b.caddyRestarts(), 1);
  EXPECT_THAT(readFile(b.env.path("Caddyfile")), HasSubstr("trusted_proxies 10.0.0.7/32\n"));

  // Written once: the next run finds nothing to do and restarts nothing.
  b.run();
  EXPECT_EQ(b.report("caddyfile_fix")->Status, "ok");
  EXPECT_EQ(b.report("caddyfile_fix")->Message, "Caddyfile OK");
  EXPECT_EQ(b.report("caddy_restart"), nullptr);
  EXPECT_EQ(b.caddyRestarts(), 1);
}

TEST(MagicFixCaddyfile, ARepairCaddyRefusesIsAnErrorAndChangesNothing) {
  const std::string broken = ":3080 {\n\tnot_a_directive yes\n\treverse_proxy 127.0.0.1:3081\n}\n";
  CaddyStepBench b(broken);
  b.run();
  ASSERT_NE(b.report("caddyfile_fix"), nullptr);
  EXPECT_EQ(b.report("caddyfile_fix")->Status, "error");
  // The owner's file is refused as it stands: the refusal is its own, not the repair's.
  EXPECT_THAT(b.report("caddyfile_fix")->Message,
              HasSubstr("Caddy refuses the Caddyfile " + b.env.path("Caddyfile") + " as it stands: Error: "));
  EXPECT_EQ(b.report("caddy_restart"), nullptr);
  EXPECT_EQ(b.caddyRestarts(), 0);
  EXPECT_EQ(readFile(b.env.path("Caddyfile")), broken);
}

// The step on a Caddyfile whose front is not a ":3080 {" site: the route goes into the front
// site, or the step says which route had no place and why, as an error, never "OK"; what else
// was fixed is still written, and Caddy restarted for it.
TEST(MagicFixCaddyfile, ARouteWithoutAPlaceIsAnErrorNeverOK) {
  struct Case {
    const char* name;
    std::string caddyfile;
    const char* status;
    const char* message;
    int restarts;
  };
  const std::string admin = "{\n\tadmin off\n}\n";
  const Case cases[] = {
      {"the system site on :80", admin + ":80 {\n\troot * /usr/share/caddy\n\tfile_server\n}\n", "fixed",
       "Caddyfile fixed (added /gateway route)", 1},
      // Caddy serves a host's port 3080 over HTTPS: a plain request for 127.0.0.1:3080 reaches none of it.
      {"the front written localhost:3080", admin + "localhost:3080 {\n\treverse_proxy 127.0.0.1:3081\n}\n", "error",
       "Could not add /gateway route to Caddyfile: Caddy serves port 3080 over HTTPS (for localhost:3080), so a "
       "request for http://127.0.0.1:3080/gateway reaches no site — in the site \"localhost:3080\" (line 4), write the address "
       "\"localhost:3080\" as \"http://localhost:3080, http://127.0.0.1:3080\"",
       0},
      {"a :80 site without braces", admin + ":80\nroot * /usr/share/caddy\nfile_server\n", "error",
       "Could not add /gateway route to Caddyfile: the site \":80\" (line 4) is written without braces — write the site "
       "\":80\" (line 4) with braces: its address, then \"{\", its directives and \"}\" on a line of its own",
       0},
      {"a host-name site on 3080 without braces, and no admin off", "localhost:3080\nreverse_proxy 127.0.0.1:3081\n",
       "error",
       // The site's line is that of the file as written, with the admin off block above it.
       "Caddyfile fixed (added admin off block). Could not add /gateway route to Caddyfile: the site \"localhost:3080\" "
       "(line 4) is written without braces — write the site \"localhost:3080\" (line 4) with braces: its address, then "
       "\"{\", its directives and \"}\" on a line of its own",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaddyStepBench b(c.caddyfile);
    b.run();
    ASSERT_NE(b.report("caddyfile_fix"), nullptr);
    EXPECT_EQ(b.report("caddyfile_fix")->Status, c.status);
    EXPECT_EQ(b.report("caddyfile_fix")->Message, c.message);
    EXPECT_EQ(b.caddyRestarts(), c.restarts);
    if (c.restarts == 0) {
      EXPECT_EQ(readFile(b.env.path("Caddyfile")), c.caddyfile);
    }
  }
}

// magic-fix run by an account (not root) that may not enter the folder of the system Caddyfile
// (/etc/caddy, root's, mode 0700), with no Caddyfile of its own and a stopped Caddy unit that names
// none: which file Caddy uses cannot be told, so nothing is created, no Caddy is restarted, started
// or vouched for, and the step is an error that names the folder and what to change.
TEST(MagicFixCaddyfile, ACaddyfileTheAccountCannotExamineIsNotMissing) {
  VANDU_REQUIRE_PRIVATE_ETC_CADDY();
  CaddyStepBench b(std::nullopt);
  // Plain fakes (the account may not use the state files of the fake systemd): Caddy is stopped
  // in both scopes, everything else runs.
  b.env.bin.add("systemctl", {.out = "active\n"}).on("*is-active caddy.service", {.out = "inactive\n", .exitCode = 3});
  b.env.bin.add("sudo");
  const std::string got = asAccountWithPrivateEtcCaddy(
      65534, {b.env.home()}, b.env.bin, 0700, caddy::standardCaddyfile(3000, false), [&] {
        b.run(b.env.path(".events"));
        std::string said;
        for (const char* step : {"caddyfile_fix", "caddy_restart", "caddy_active"}) {
          const stepResult* r = b.report(step);
          said += fmt::format("{}: {}\n", step, r ? r->Status + " " + r->Message : "(none)");
        }
        return said;
      });
  EXPECT_EQ(got,
            "caddyfile_fix: error Caddyfile not repaired: cannot tell which Caddyfile is in use (/etc/caddy/Caddyfile "
            "cannot be examined): permission denied — the folder /etc/caddy does not let this user through: give this "
            "user search access to it (for instance `sudo chmod o+x /etc/caddy`), or point Caddy's unit at a Caddyfile "
            "this user can read, then run magic-fix again\n"
            "caddy_restart: (none)\n"
            "caddy_active: skipped Caddy not checked: which Caddyfile it serves cannot be told\n");
  EXPECT_FALSE(fileExists(b.env.path("Caddyfile"))) << "a Caddyfile nothing reads was created";
  // Only questions to systemd about Caddy, and nothing through sudo.
  for (const auto& call : b.env.bin.calls("systemctl")) {
    const std::string line = fmt::format("{}", fmt::join(call, " "));
    if (line.find("caddy") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("is-active caddy.service"));
    }
  }
  EXPECT_TRUE(b.env.bin.calls("sudo").empty());
}

}  // namespace
}  // namespace vandu::repair
