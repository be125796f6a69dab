// The eight readiness checks of `bundle test`, each passing and failing with its detail, on a
// temporary home with a fake systemctl, the real caddy, and a dashboard stand-in on port 3081
// inside a private network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "apps/bundle_health.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::apps {
namespace {

using bench::TempHome;

// Calls the check functions directly and compares the OK flag and detail text they return. Seven
// of them run through one table, where a row prepares a fresh home, sets PATH, runs its check and
// compares both results. The pinned apps check takes no home and talks to a fixed port, so it has
// its own test in a sandboxed network. Two more tests look at what the bundles folder check does
// on disk, which the returned result alone would not show.
struct HealthCase {
  const char* name;
  std::function<void(TempHome&)> setup;
  std::function<bundleHealthCheck(const std::string& home)> check;
  std::string path;  // PATH for the check
  bool ok;
  std::string detail;  // exact, or the start when it ends in "…"
};

const char kValidCaddyfile[] = "{\n\tadmin off\n}\n:3080 {\n\trespond ok\n}\n";

TEST(BundleHealth, EachCheckPassesAndFailsWithItsDetail) {
  // The rows keep just the directory names of these fakes, so all three objects have to live until
  // the loop is done.
  bench::FakeBin bin;
  bin.add("systemctl")
      .on("--user is-active vandu-api.service", {.out = "active\n"});
  bench::FakeBin stopped;
  // Replies the same to any arguments, with the exit code 3 that systemctl gives for a unit that
  // is not active.
  stopped.add("systemctl", {.out = "inactive\n", .exitCode = 3});
  bench::FakeBin odd;
  // Prints active but exits with 1; its row expects a failure with state=active, so the printed
  // word alone does not pass the check.
  odd.add("systemctl", {.out = "active\n", .exitCode = 1});
  // The fake directory comes first, so its systemctl is found before a real one, while caddy is
  // still looked up in the system directories.
  const std::string withCaddy = bin.dir() + ":/usr/bin:/bin";
  const std::string noCaddy = bin.dir();

  // The returned closure holds its own copies of the path and content, since it runs later, when
  // this call's arguments are gone.
  auto file = [](std::string rel, std::string content) {
    return [rel, content](TempHome& h) { h.write(rel, content); };
  };
  auto none = [](TempHome&) {};
  auto caddyfile = [](const std::string& home) { return checkCaddyfileExists(home); };
  auto unit = [](const std::string& home) { return checkVanduAPIUnitInstalled(home); };
  // Ignores the home: the answer depends on the systemctl that PATH leads to.
  auto active = [](const std::string&) { return checkVanduAPIActive(); };
  auto server = [](const std::string& home) { return checkAPIServerJSExists(home); };
  auto deps = [](const std::string& home) { return checkAPIServerPeerDeps(home); };
  auto schema = [](const std::string& home) { return checkOpenclawJSONSchema(home); };
  auto bundles = [](const std::string& home) { return checkBundlesDirWritable(home); };
  auto modules = [](std::vector<std::string> names) {
    return [names](TempHome& h) {
      for (const auto& n : names) h.write("node_modules/" + n + "/package.json", "{}");
    };
  };

  // Some rows sit on an edge. The server file passes from 1024 bytes on and fails at 1023. A
  // missing caddy counts as a pass even for a nonsense Caddyfile, as there is nothing to validate
  // with. Under skills, an absent load is accepted but a null one is refused. Writing a file below
  // .write-probe turns the probe's own name into a folder, so opening it as a file fails.
  const HealthCase cases[] = {
      {"caddyfile missing", none, caddyfile, withCaddy, false, "~/Caddyfile missing"},
      {"caddyfile valid", file("Caddyfile", kValidCaddyfile), caddyfile, withCaddy, true, "exists + valid"},
      {"caddyfile invalid", file("Caddyfile", ":3080 {\n\tno_such_directive x\n}\n"), caddyfile, withCaddy, false,
       "caddy validate failed: …"},
      {"no caddy to validate with", file("Caddyfile", "not even a Caddyfile"), caddyfile, noCaddy, true,
       "exists (caddy binary not in PATH — skipping validate)"},
      {"unit installed", file(".config/systemd/user/vandu-api.service", "[Unit]\n"), unit, withCaddy, true, "installed"},
      {"unit missing", none, unit, withCaddy, false, "~/.config/systemd/user/vandu-api.service missing"},
      {"active", none, active, withCaddy, true, "active"},
      {"inactive", none, active, stopped.dir() + ":/usr/bin:/bin", false, "state=inactive"},
      {"says active but fails", none, active, odd.dir() + ":/usr/bin:/bin", false, "state=active"},
      {"api-server.js missing", none, server, withCaddy, false, "~/api-server.js missing"},
      {"api-server.js 1023 bytes", file("api-server.js", std::string(1023, 'x')), server, withCaddy, false,
       "present but too small (1023 bytes)"},
      {"api-server.js 1024 bytes", file("api-server.js", std::string(1024, 'x')), server, withCaddy, true, "1024 bytes"},
      {"all modules", modules({"express", "pg", "cors", "cookie-parser", "multer"}), deps, withCaddy, true, "all present"},
      {"cors and multer missing", modules({"express", "pg", "cookie-parser"}), deps, withCaddy, false,
       "missing: cors, multer"},
      {"openclaw.json missing", none, schema, withCaddy, false, "~/.openclaw/openclaw.json unreadable: open …"},
      {"not JSON", file(".openclaw/openclaw.json", "{\"skills\": "), schema, withCaddy, false, "JSON parse error: …"},
      {"a list", file(".openclaw/openclaw.json", "[1]"), schema, withCaddy, false,
       "JSON parse error: json: cannot unmarshal array into value of type object"},
      {"no skills", file(".openclaw/openclaw.json", "{}"), schema, withCaddy, false,
       "no `skills` object — schema too old"},
      {"skills a list", file(".openclaw/openclaw.json", "{\"skills\": []}"), schema, withCaddy, false,
       "no `skills` object — schema too old"},
      {"load a list", file(".openclaw/openclaw.json", "{\"skills\": {\"load\": []}}"), schema, withCaddy, false,
       "`skills.load` is not an object"},
      {"load null", file(".openclaw/openclaw.json", "{\"skills\": {\"load\": null}}"), schema, withCaddy, false,
       "`skills.load` is not an object"},
      {"skills without load", file(".openclaw/openclaw.json", "{\"skills\": {\"entries\": {}}}"), schema, withCaddy,
       true, "skills schema OK"},
      {"load an object", file(".openclaw/openclaw.json", "{\"skills\": {\"load\": {\"extraDirs\": []}}}"), schema,
       withCaddy, true, "skills schema OK"},
      {"bundles folder made", none, bundles, withCaddy, true, "writable"},
      {"~/.vandu is a file", file(".vandu", "x"), bundles, withCaddy, false, "mkdir failed: mkdir …"},
      {"probe name taken by a folder", file(".vandu/bundles/.write-probe/x", "x"), bundles, withCaddy, false,
       "write probe failed: open …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every row, so files from one setup cannot affect the next check.
    bench::UserEnv user;
    user.env.set("PATH", c.path);
    c.setup(user.home);
    auto got = c.check(user.home.path());
    EXPECT_EQ(got.OK, c.ok);
    std::string want = c.detail;
    if (want.ends_with("…")) {
      // Cuts the mark by its length in bytes: the ellipsis is one character but three bytes in
      // UTF-8, so removing one byte would leave a broken prefix.
      want.resize(want.size() - std::string("…").size());
      EXPECT_THAT(got.Detail, ::testing::StartsWith(want));
      // Something has to follow the prefix: a bare "caddy validate failed: " without a reason
      // would not pass.
      EXPECT_GT(got.Detail.size(), want.size());
    } else {
      EXPECT_EQ(got.Detail, want);
    }
  }
}

TEST(BundleHealth, ThePassingProbeLeavesTheFolderWithoutItsProbeFile) {
  bench::UserEnv user;
  auto got = checkBundlesDirWritable(user.home.path());
  ASSERT_TRUE(got.OK) << got.Detail;
  EXPECT_TRUE(user.home.exists(".vandu/bundles"));
  // The mask tests that these bits are present and ignores others: 0775 gives 0755 and passes,
  // 0700 stays 0700 and fails.
  EXPECT_EQ(bench::fileMode(user.home.path(".vandu/bundles")) & 0755, 0755u);
  EXPECT_FALSE(user.home.exists(".vandu/bundles/.write-probe"));
}

// A link planted under the probe's name is not followed: its target keeps its bytes, and the
// check reports the refused open rather than writing through the link.
TEST(BundleHealth, TheWriteProbeDoesNotFollowALinkPlantedAtItsName) {
  bench::UserEnv user;
  // Also creates the bundles folder, which must exist before the link can be placed in it.
  user.home.write(".vandu/bundles/keep.txt", "the owner's bytes");
  ASSERT_EQ(::symlink(user.home.path(".vandu/bundles/keep.txt").c_str(),
                      user.home.path(".vandu/bundles/.write-probe").c_str()),
            0);
  auto got = checkBundlesDirWritable(user.home.path());
  EXPECT_FALSE(got.OK);
  EXPECT_THAT(got.Detail, ::testing::StartsWith("write probe failed: open "));
  // Checked apart from the result, because a check could report failure and still have emptied the
  // file through the link.
  EXPECT_EQ(bench::readFile(user.home.path(".vandu/bundles/keep.txt")), "the owner's bytes");
}

TEST(BundleHealth, PinnedAppsRouteAcceptsOnly200And401) {
  VANDU_REQUIRE_SANDBOX();
  bench::Sandbox box;
  {
    // The port is fixed because the check takes no address and asks localhost on 3081. The inner
    // block ends the dashboard's life while the sandbox lives on, which the last check needs.
    bench::FakeAPI dashboard({.sandbox = &box, .port = 3081});
    struct Case {
      bench::Reply reply;
      bool ok;
      std::string detail;
    };
    const Case cases[] = {
        {bench::Reply::json(200, {{"apps", nlohmann::json::array()}}), true, "HTTP 200"},
        {bench::Reply::json(401, {{"error", "login required"}}), true, "HTTP 401"},
        {bench::Reply::json(404, {{"error", "no route"}}), false, "HTTP 404 (expected 200 or 401)"},
        {bench::Reply::text(502, "bad gateway"), false, "HTTP 502 (expected 200 or 401)"},
        // Redirects are followed: the last answer counts.
        {bench::Reply{.status = 302, .body = "", .headers = {{"Location", "/login"}}}, true, "HTTP 401"},
    };
    // The target of the redirect row: a 302 is not an accepted status itself, so that row passes
    // on this 401.
    dashboard.on("GET", "/login", 401, nlohmann::json{{"error", "login required"}});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.detail);
      // Registers the same route again for every row, so the newest reply has to take the place of
      // the former one.
      dashboard.on("GET", "/api/pinned-apps", c.reply);
      bundleHealthCheck got;
      // The check must run inside the sandbox's network to reach the dashboard; its result comes
      // out through the captured variable.
      box.inNetwork([&] { got = checkPinnedAppsRoute(); });
      EXPECT_EQ(got.Name, "pinned_apps_route");
      EXPECT_EQ(got.OK, c.ok);
      EXPECT_EQ(got.Detail, c.detail);
    }
  }
  // Nothing listens any more.
  bundleHealthCheck down;
  box.inNetwork([&] { down = checkPinnedAppsRoute(); });
  EXPECT_FALSE(down.OK);
  // Only the start is compared, since the rest is the reason for the failed connection.
  EXPECT_THAT(down.Detail, ::testing::StartsWith("connection error: Get \"http://localhost:3081/api/pinned-apps\": "));
}

}  // namespace
}  // namespace vandu::apps
