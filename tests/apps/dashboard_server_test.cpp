// The dashboard server run for real: the embedded files extracted into a home mapped at
// /home/openclaw inside a private mount and network namespace, its npm packages from the
// repository's lockfile (installed once into the test cache), Node 22, Debian's PostgreSQL with
// the fixture schema, and a fake `vandu` answering `sso verify`. The cases themselves are
// node:test tests in tests/dashboard/server.test.js; the pure Markdown renderer of the browser
// library has its own node:test file.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/app_ai.hpp"
#include "apps/app_template.hpp"
#include "apps/caddy_route.hpp"
#include "apps/dashboard.hpp"
#include "apps/scaffold.hpp"
#include "buildinfo.hpp"
#include "caddy/caddy_repair.hpp"
#include "support/bench.hpp"
#include "support/openclaw_install.hpp"
#include "support/postgres.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace vandu::apps {
namespace {

using bench::RunOptions;
using bench::RunResult;

const std::string kTestDir = std::string(VANDU_SOURCE_DIR) + "/tests/dashboard";

// The ticket must come on standard input ("--token -"), never on the command line.
const char* kFakeVandu = R"(#!/bin/sh
# sso verify --token - --audience <host>, the ticket on standard input
[ "$1 $2 $3 $4 $5" = "sso verify --token - --audience" ] || { echo "unexpected arguments: $*" >&2; exit 2; }
read -r ticket
case "$ticket" in
  good) echo '{"instance_id":"i-1","user_id":"u-1","username":"sso-person"}' ;;
  expired) echo "ticket expired" >&2; exit 1 ;;
  replay) echo "replay detected" >&2; exit 1 ;;
  *) echo "bad signature" >&2; exit 1 ;;
esac
)";

TEST(DashboardServer, RoutesUnderNodeWithPostgres) {
  VANDU_REQUIRE_SANDBOX();
  VANDU_REQUIRE_OPENCLAW(oc);
  VANDU_REQUIRE_POSTGRES(pg);
  const auto& packages = bench::npmPackagesOnce("dashboard", kTestDir);
  if (!packages.available()) GTEST_SKIP() << packages.skipReason;

  bench::TempDir home("dash-home");
  ExtractDashboard(home.path());
  std::filesystem::create_directory_symlink(packages.nodeModules(), home.path("node_modules"));
  bench::writeFile(home.path("fake-vandu"), kFakeVandu, 0755);
  // The instance's names, and the service's front proxy as `setup instance` records it.
  bench::writeFile(home.path(".vandu/domain"), "box.example.test\n");
  bench::writeFile(home.path(".vandu/custom-domains.json"),
                   R"([{"domain":"shop.example.test","app_slug":"","port":3081,"public":false,"include_www":true}])");
  // The service's front, given as a single-address range of each family.
  bench::writeFile(home.path(".vandu/trusted-proxy"), "192.0.2.1/32\n2001:db8:3::7/128\n");
  // The preview socket's folder as an earlier program left it, open to others.
  std::filesystem::create_directories(home.path(".vandu/run"));
  ASSERT_EQ(::chmod(home.path(".vandu/run").c_str(), 0755), 0);
  // A second private app, "memo", made from the app template as `app create` writes it, with its
  // AI token in the page, an API route of its own and an error log; its server runs on 3083.
  writeScaffoldFiles(home.path("apps/memo"), AppTemplateFiles({"memo", "Memo", 3083, 3183, "pw"}), false);
  std::string memoPage = bench::readFile(home.path("apps/memo/public/index.html"));
  ASSERT_TRUE(injectMetaTagText(memoPage, std::string(buildinfo::AppAiTokenPrefix) + "memo-private"));
  bench::writeFile(home.path("apps/memo/public/index.html"), memoPage);
  std::string memoServer = bench::readFile(home.path("apps/memo/server.js"));
  const size_t catchAll = memoServer.find("app.get('*'");
  ASSERT_NE(catchAll, std::string::npos);
  memoServer.insert(catchAll,
                    "app.get('/api/items', (req, res) => {\n  res.json([{ id: 1, name: 'owner-only row' }]);\n});\n\n");
  bench::writeFile(home.path("apps/memo/server.js"), memoServer);
  bench::writeFile(home.path("apps/memo/.runtime-errors.log"), "{\"message\":\"owner-only error\"}\n");
  // Files of memo that are no page: an upload (a document and an HTML file) and a JSON file.
  bench::writeFile(home.path("apps/memo/uploads/scan-2026.pdf"), "%PDF-1.4 owner-only scan\n");
  bench::writeFile(home.path("apps/memo/uploads/note.html"), "<!doctype html><p>owner-only upload</p>\n");
  bench::writeFile(home.path("apps/memo/public/data.json"), "{\"rows\":\"owner-only data\"}\n");
  // A third private app, "secret" on 3084, whose route has no crawler pair: the owner never
  // opened it to link previews.
  std::string secretRoute = appRouteBlock("secret", 3084);
  const std::string secretPair = caddy::linkPreviewBlock("secret", "    ");
  ASSERT_EQ(secretRoute.rfind(secretPair, 0), 0u) << secretRoute;
  secretRoute.erase(0, secretPair.size());
  // The local front as an earlier release left it: a private app's route whose crawler pair sent
  // crawlers to the dashboard's port, the dashboard behind the catch-all. The repair of magic-fix
  // renews the pair and lets the dashboard route trust the front proxy; a second run finds
  // nothing to do.
  std::string oldRoute = appRouteBlock("notes", 3082);
  const std::string previewLine = "        reverse_proxy unix/{$HOME}/.vandu/run/dashboard-preview.sock\n";
  ASSERT_NE(oldRoute.find(previewLine), std::string::npos);
  oldRoute.replace(oldRoute.find(previewLine), previewLine.size(),
                   "        rewrite * /_/preview{uri}\n        reverse_proxy 127.0.0.1:3081\n");
  bench::writeFile(home.path("Caddyfile"), "{\n    admin off\n    auto_https off\n}\n:3080 {\n" + oldRoute + "\n" +
                                               appRouteBlock("memo", 3083) + "\n" + secretRoute +
                                               "\n    handle {\n        reverse_proxy 127.0.0.1:3081 {\n"
                                               "            header_up X-Forwarded-Proto https\n        }\n    }\n}\n");
  {
    bench::CaddyHome caddyHome;  // the repair runs the real caddy from this process
    caddy::CaddyfileFix fix = caddy::fixCaddyfile(home.path("Caddyfile"), home.path(), 3000);
    EXPECT_EQ(fix.Message, "Caddyfile fixed (healed link-preview routes of 1 app(s): notes, set the trusted proxies of "
                           "the dashboard route)");
    const std::string repaired = bench::readFile(home.path("Caddyfile"));
    EXPECT_NE(repaired.find(appRouteBlock("notes", 3082)), std::string::npos) << repaired;
    EXPECT_NE(repaired.find("        reverse_proxy 127.0.0.1:3081 {\n"
                            "            trusted_proxies 192.0.2.1/32 2001:db8:3::7/128\n"),
              std::string::npos)
        << repaired;
    EXPECT_FALSE(caddy::fixCaddyfile(home.path("Caddyfile"), home.path(), 3000).Changed);
  }
  // The service's front: a second Caddy that relays to the instance from the trusted address.
  const std::string frontPort = "8443";
  bench::writeFile(home.path("Caddyfile-front"), "{\n    admin off\n    auto_https off\n}\n:" + frontPort +
                                                     " {\n    reverse_proxy 192.0.2.1:3080\n}\n");
  ASSERT_EQ(bench::runProgram("chown", {"-R", "postgres:postgres", home.path()}).exitCode, 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);

  std::string dbName = pg.scratchName("dash");
  pg.superuserSQL("CREATE DATABASE " + dbName);
  struct Drop {
    const bench::Postgres& pg;
    std::string name;
    ~Drop() { pg.dropScratch(name); }
  } drop{pg, dbName};
  pg.superuserSQL(bench::readFile(kTestDir + "/schema.sql"), dbName);

  bench::Sandbox box;
  RunOptions o;
  o.inSandbox = &box;
  o.timeout = std::chrono::minutes(3);
  o.env = {{"PGHOST", pg.socketDir}, {"PGPORT", pg.port}, {"PGUSER", "postgres"}, {"PGDATABASE", dbName},
           {"TOKEN_PREFIX", buildinfo::AppAiTokenPrefix}, {"VANDU_CLI", VANDU_BIN}, {"HOME_SRC", home.path()},
           {"NODE", oc.node}, {"CADDY", "/usr/bin/caddy"}, {"TEST_FILE", kTestDir + "/server.test.js"},
           {"FRONT_PORT", frontPort}};
  // /home/openclaw exists only inside the sandbox; the server runs as the database's own user,
  // whom PostgreSQL admits over its socket. Documentation addresses on the loopback device stand
  // for visitors from elsewhere (fifty of them in one IPv6 /64) and for the service's front
  // proxy (192.0.2.1), so each front sees real remote peers.
  RunResult r = bench::runProgram(
      "sh",
      {"-c",
       "for a in 203.0.113.9 203.0.113.20 203.0.113.21 198.51.100.7 192.0.2.1; do ip addr add $a/32 dev lo || exit 1; done && "
       "for i in $(seq 1 80); do ip -6 addr add 2001:db8:1::$(printf %x $i)/128 dev lo nodad || exit 1; done && "
       "ip -6 addr add 2001:db8:2::1/128 dev lo nodad && "
       "mount -t tmpfs dash-home /home && mkdir /home/openclaw && mount --bind \"$HOME_SRC\" /home/openclaw && "
       "exec setpriv --reuid=postgres --regid=postgres --init-groups env HOME=/home/openclaw "
       "\"$NODE\" --test --test-reporter=spec \"$TEST_FILE\""},
      o);
  EXPECT_EQ(r.exitCode, 0) << r;
  // Every case ran (node --test passes an empty file too).
  EXPECT_NE(r.out.find("ℹ pass 44"), std::string::npos) << r;
}

TEST(DashboardServer, MarkdownRendererUnderNode) {
  VANDU_REQUIRE_OPENCLAW(oc);
  bench::TempDir dir("md");
  ExtractDashboard(dir.path());
  RunOptions o;
  o.env = {{"VANDU_AI_JS", dir.path(".openclaw/lib/vandu-ai.js")}};
  RunResult r = bench::runProgram(oc.node, {"--test", kTestDir + "/render-markdown.test.js"}, o);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(r.out.find("# pass 1"), std::string::npos) << r;
}

TEST(DashboardServer, EveryJavaScriptFilePassesNodeCheck) {
  VANDU_REQUIRE_OPENCLAW(oc);
  bench::TempDir dir("js");
  ExtractDashboard(dir.path());
  int checked = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().extension() != ".js") continue;
    RunResult r = bench::runProgram(oc.node, {"--check", e.path().string()});
    EXPECT_EQ(r.exitCode, 0) << e.path() << r;
    checked++;
  }
  EXPECT_EQ(checked, 7);
}

}  // namespace
}  // namespace vandu::apps
