// The pre-warmed hand-over, run in-process on a fake clock inside the sandbox's network (where a
// listener on 42000 is what the real `fuser` finds), with a fake systemctl and a fake `vandu
// setup chat`.
#include "lifecycle/setup_instance.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "caddy/caddy_repair.hpp"
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"
#include "support/scoped_env.hpp"

namespace vandu::lifecycle {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::Not;

int listenInside(const Sandbox& box, int port) {
  int fd = -1;
  box.inNetwork([&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
  });
  return fd;
}

struct HandOver {
  UserEnv user;
  FakeBin bin;
  FakeSystemd sd{bin};
  FakeClock fake;
  TempDir tools;
  std::string text;  // what the run printed, marks included
  // The waits shown, each with the unfinished line standing on the output at the time
  // ("<what> @ <line>"); "" where a wait ended.
  std::vector<std::string> waits;
  std::function<std::string(const std::string&)> verifyActive{};
  std::function<bool()> portInUse{};

  HandOver() {
    user.env.set("PATH", bin.dir() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    user.home.write(".vandu/domain", "box.example\n", 0600);
    user.home.write(".vandu/api-key", "vdk_instance\n", 0600);
    user.home.write(".vandu/gateway-token", "vdk_gateway\n", 0600);
    user.home.write(".vandu/pre-warmed", "");
    writeFile(tools.path("vandu"), "#!/bin/sh\necho \"$@\" >> " + tools.path("calls") +
                                       "\necho 'Installing...'\necho 'VanduChat setup complete'\n", 0755);
  }
  void run() {
    text.clear();
    SetupInstanceOutput out;
    out.print = [&](const std::string& s) { text += s; };
    out.success = [&](const std::string& s) { text += "✓ " + s + "\n"; };
    out.warn = [&](const std::string& s) { text += "! " + s + "\n"; };
    out.error = [&](const std::string& s) { text += "✗ " + s + "\n"; };
    out.waiting = [&](const std::string& s) { waits.push_back(s + " @ " + text.substr(text.rfind('\n') + 1)); };
    SetupInstanceEnv env;
    env.home = user.home.path();
    env.clock = fake.clock();
    env.vanduBinary = tools.path("vandu");
    env.verifyActive = verifyActive;
    env.portInUse = portInUse;
    runSetupInstance("10.0.0.7", env, out);
  }
  // Removes the timing table (its figures vary) and returns the rest.
  std::string lines() const { return text.substr(0, text.find("Step timings:\n")); }
};

TEST(SetupInstance, FirstAndSecondRunOnAPoolMachine) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  HandOver h;
  int listener = listenInside(box, 42000);
  h.user.home.write(".config/systemd/user/openclaw-gateway.service", "[Unit]\n");
  // The start returns at once; the unit reaches "active" on the third check after it.
  h.sd.systemctl().on("--user start openclaw-gateway.service", {});
  h.sd.setActive("openclaw-gateway.service", {"inactive", "activating", "activating", "active"});
  h.sd.setActive("caddy.service", {"active"});
  // The pool image's front: its dashboard route learns to trust the service's front proxy.
  h.user.home.write("Caddyfile", caddy::standardCaddyfile(3000, false));
  box.inNetwork([&] { h.run(); });

  EXPECT_EQ(h.lines(),
            "Setting up vandu instance (fast path)...\n\n"
            "  [1/8] Refreshing dashboard files... ✓ ~/www/ + ~/api-server.js extracted from CLI binary\n"
            "  [1.5/8] Fixing legacy ~/package.json name... ✓ ~/package.json name OK (no collision)\n"
            "  [2/8] Writing openclaw.json... ✓ gateway + AI provider + VanduChat configured\n"
            "  [3/8] Writing auth profiles... ✓ Vandu AI auth profile written\n"
            "  [4/8] Installing gateway daemon... ✓ started from pre-baked unit (~18s saved vs daemon install)\n"
            "  [5/8] Setting up VanduChat... ✓ VanduChat configured\n"
            "  [6/8] Starting dashboard API... ✓ vandu-api.service started\n"
            "  [7/8] Verifying services... ✓ all services active, VanduChat listening\n"
            "  [8/8] Cleanup... ✓ pre-warmed marker removed\n"
            "\n"
            "✓ Instance setup complete\n"
            "  Domain: box.example\n"
            "  Gateway: http://0.0.0.0:3000\n"
            "  Dashboard: http://127.0.0.1:3081\n"
            "  VanduChat: http://127.0.0.1:42000\n"
            "  Caddy: http://0.0.0.0:3080\n"
            "\n");
  // The timing table: eleven steps, the sum and the total, "%-38s %6.2fs".
  EXPECT_THAT(h.text, HasSubstr("Step timings:\n  init (read config + trusted-proxy)       0.00s\n"));
  EXPECT_THAT(h.text, HasSubstr("  gateway daemon (install/check)           0.20s\n"));  // two polls of 100 ms
  EXPECT_THAT(h.text, HasSubstr("  (sum of tracked)                         0.20s\n"));
  EXPECT_THAT(h.text, HasSubstr("  TOTAL setup_instance wall-clock          0.20s\n"));
  // The wait for the gateway showed while its step's header stood unfinished, and ended before its
  // outcome was printed.
  EXPECT_EQ(h.waits, (std::vector<std::string>{
                         "Waiting for openclaw-gateway.service to start (activating) @   [4/8] Installing gateway daemon... ",
                         "Waiting for openclaw-gateway.service to start (activating) @   [4/8] Installing gateway daemon... ",
                         " @   [4/8] Installing gateway daemon... "}));
  const std::string table = h.text.substr(h.lines().size());
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 14);

  EXPECT_FALSE(h.user.home.exists(".vandu/pre-warmed"));
  EXPECT_EQ(h.user.home.read(".vandu/trusted-proxy"), "10.0.0.7");
  EXPECT_THAT(h.user.home.read("Caddyfile"),
              HasSubstr("        reverse_proxy 127.0.0.1:3081 {\n            trusted_proxies 10.0.0.7\n"));
  EXPECT_THAT(h.sd.calls(), ::testing::Contains(std::vector<std::string>{"--user", "try-restart", "caddy.service"}));
  EXPECT_EQ(fileMode(h.user.home.path(".vandu/trusted-proxy")), 0644u);
  EXPECT_THAT(h.user.home.read(".openclaw/openclaw.json"), HasSubstr("10.0.0.7"));
  EXPECT_EQ(fileMode(h.user.home.path(".openclaw/agents/main/agent/auth-profiles.json")), 0600u);
  EXPECT_THAT(h.user.home.read(".openclaw/agents/main/agent/auth-profiles.json"), HasSubstr("\"token\": \"vdk_instance\""));
  EXPECT_TRUE(h.user.home.exists("api-server.js"));
  EXPECT_EQ(readFile(h.tools.path("calls")), "setup chat\n");

  // Second run: the snapshot has chat, the gateway and the dashboard server run already.
  h.user.home.write(".openclaw/extensions/vanduchat/openclaw.plugin.json", "{}");
  h.user.home.write(".openclaw/hooks/chat-relay/handler.ts", "");
  h.user.home.write("Caddyfile", "handle /vanduchat* {\n}\n");
  h.fake.sleeps.clear();
  box.inNetwork([&] { h.run(); });
  EXPECT_THAT(h.text, HasSubstr("  [2/8] Writing openclaw.json... ✓ unchanged (pool-baked config matches — no gateway "
                                "restart needed)\n"));
  EXPECT_THAT(h.text, HasSubstr("  [4/8] Installing gateway daemon... ✓ already running with correct config — nothing "
                                "to do\n"));
  EXPECT_THAT(h.text, HasSubstr("  [5/8] Setting up VanduChat... ✓ already configured in snapshot — skipping setup chat "
                                "(~15s saved)\n"));
  EXPECT_THAT(h.text, HasSubstr("  [6/8] Starting dashboard API... ✓ vandu-api.service already active — no restart "
                                "needed (~1s saved + gateway cascade avoided)\n"));
  EXPECT_THAT(h.text, HasSubstr("  [8/8] Cleanup... ✓ pre-warmed marker removed\n"));
  EXPECT_TRUE(h.fake.sleeps.empty());
  EXPECT_EQ(readFile(h.tools.path("calls")), "setup chat\n");  // not run again
  ::close(listener);
}

TEST(SetupInstance, ServicesNotReadyAreWarningsAndTheMarkerStillGoes) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  HandOver h;
  // The verify step's probes in-process, so its 150 service checks and 360 port checks run in no
  // time (the real systemctl fake and fuser are used above): the units stay in the states below
  // and nothing listens on 42000.
  int serviceChecks = 0, portChecks = 0;
  h.verifyActive = [&](const std::string& unit) {
    ++serviceChecks;
    return unit == "caddy.service" ? std::string("failed") : std::string("inactive");
  };
  h.portInUse = [&] {
    ++portChecks;
    return false;
  };
  // No gateway unit and no working OpenClaw: the daemon install fails with a warning.
  h.bin.add("openclaw", {.err = "openclaw: daemon install failed\n", .exitCode = 1});
  h.sd.systemctl().on("--user restart vandu-api.service", {.err = "Unit vandu-api.service not found.\n", .exitCode = 5});
  writeFile(h.tools.path("vandu"), "#!/bin/sh\necho one\necho two\necho three\necho boom >&2\nexit 1\n", 0755);
  box.inNetwork([&] { h.run(); });
  EXPECT_THAT(h.text, HasSubstr("  [4/8] Installing gateway daemon... ! daemon install issue: "));
  EXPECT_EQ(h.bin.calls("openclaw"), (std::vector<std::vector<std::string>>{{"daemon", "install", "--port", "3000", "--force"}}));
  EXPECT_THAT(h.text, HasSubstr("  [5/8] Setting up VanduChat... ! setup chat issue: two\nthree\nboom\n"));
  EXPECT_THAT(h.text, HasSubstr("  [6/8] Starting dashboard API... ! vandu-api: Unit vandu-api.service not found.\n"));
  // Each service that is not running is named with the command that shows its log; VanduChat's
  // log is the gateway's, whose process serves its port.
  EXPECT_THAT(h.text, HasSubstr("  [7/8] Verifying services... \n    caddy: failed\n    vandu-api: inactive\n"
                                "    openclaw-gateway: inactive\n    vanduchat: not listening on port 42000\n"
                                "! some services not ready — check logs\n"
                                "    log of caddy: journalctl --user -u caddy.service -n 50 --no-pager\n"
                                "    log of vandu-api: journalctl --user -u vandu-api.service -n 50 --no-pager\n"
                                "    log of openclaw-gateway: journalctl --user -u openclaw-gateway.service -n 50 "
                                "--no-pager\n"
                                "    log of vanduchat: journalctl --user -u openclaw-gateway.service -n 50 --no-pager\n"
                                "  [8/8] Cleanup... "));
  // Every wait showed what it waited for while it went on, and ended before anything was printed.
  std::vector<std::string> shown;
  for (const std::string& w : h.waits) {
    if (shown.empty() || shown.back() != w) shown.push_back(w);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Waiting for caddy.service (failed) @   [7/8] Verifying services... ",
                       " @   [7/8] Verifying services... ",
                       "Waiting for vandu-api.service (inactive) @     caddy: failed",
                       " @     caddy: failed",
                       "Waiting for openclaw-gateway.service (inactive) @     vandu-api: inactive",
                       " @     vandu-api: inactive",
                       "Waiting for VanduChat (openclaw-gateway.service) to listen on port 42000 @     "
                       "openclaw-gateway: inactive",
                       " @     openclaw-gateway: inactive"}));
  EXPECT_EQ(std::count(h.waits.begin(), h.waits.end(), "Waiting for caddy.service (failed) @   [7/8] Verifying services... "),
            49);
  EXPECT_FALSE(h.user.home.exists(".vandu/pre-warmed"));
  // 49 pauses of 100 ms per service and 359 of 250 ms for the port, all on the fake clock.
  EXPECT_THAT(h.text, HasSubstr("  verify services (is-active loop)        14.70s\n"));
  EXPECT_THAT(h.text, HasSubstr("  wait vanduchat port :42000              89.75s\n"));
  EXPECT_EQ(serviceChecks, 150);
  EXPECT_EQ(portChecks, 360);
}

TEST(SetupInstance, UnreadableInputsOrAFailedWriteEndTheRunBeforeTheMarker) {
  HandOver h;
  ::unlink(h.user.home.path(".vandu/domain").c_str());
  EXPECT_THROW(h.run(), std::exception);
  EXPECT_TRUE(h.user.home.exists(".vandu/pre-warmed"));

  h.user.home.write(".vandu/domain", "box.example\n", 0600);
  // The auth-profiles folder cannot be made: a file sits where it belongs.
  h.user.home.write(".openclaw/agents", "not a folder");
  try {
    h.run();
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("write auth-profiles: "));
  }
  EXPECT_THAT(h.text, HasSubstr("  [3/8] Writing auth profiles... ✗ write auth-profiles: "));
  EXPECT_THAT(h.text, Not(HasSubstr("[4/8]")));
  EXPECT_TRUE(h.user.home.exists(".vandu/pre-warmed"));
}

TEST(SetupInstance, LegacyPackageNameCases) {
  struct Case {
    const char* what;
    const char* before;
    bool changed;
    const char* error;  // "" for none
  } cases[] = {
      {"collision", "{\n  \"name\": \"openclaw\",\n  \"version\": \"1.0.0\"\n}\n", true, ""},
      {"no blank after the colon", "{\"name\":\"openclaw\"}", false, ""},
      {"other name", "{\"name\": \"my-api\"}", false, ""},
      {"nested first", "{\"deps\": {\"name\": \"openclaw\"}, \"name\": \"openclaw-x\"}", false,
       "rewritten package.json has unexpected name: \"openclaw-x\""},
      {"broken JSON", "{\"name\": \"openclaw\",", false, "rewritten package.json failed json validation: "},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write("package.json", c.before);
    if (*c.error) {
      try {
        fixHomePackageJsonNameCollision(home.path());
        ADD_FAILURE() << c.what << ": no error";
      } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith(c.error)) << c.what;
      }
      EXPECT_EQ(home.read("package.json"), c.before) << c.what;
      continue;
    }
    EXPECT_EQ(fixHomePackageJsonNameCollision(home.path()), c.changed) << c.what;
    if (c.changed) {
      EXPECT_EQ(home.read("package.json"), "{\n  \"name\": \"vandu-workspace-api\",\n  \"version\": \"1.0.0\"\n}\n");
    } else {
      EXPECT_EQ(home.read("package.json"), c.before) << c.what;
    }
  }
  TempHome none;
  EXPECT_FALSE(fixHomePackageJsonNameCollision(none.path()));
}

}  // namespace
}  // namespace vandu::lifecycle
