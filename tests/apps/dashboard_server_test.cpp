// The dashboard server run for real: the embedded files extracted into a home mapped at
// /home/openclaw inside a private mount and network namespace, its npm packages from the
// repository's lockfile (installed once into the test cache), Node 22, Debian's PostgreSQL with
// the fixture schema, and a fake `vandu` answering `sso verify`. The cases themselves are
// node:test tests in tests/dashboard/server.test.js; the pure Markdown renderer of the browser
// library has its own node:test file.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/caddy_route.hpp"
#include "apps/dashboard.hpp"
#include "buildinfo.hpp"
#include "support/bench.hpp"
#include "support/openclaw_install.hpp"
#include "support/postgres.hpp"
#include "support/sandbox.hpp"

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
  // The local front as app creation leaves it: a private app's route, the dashboard behind it.
  bench::writeFile(home.path("Caddyfile"), "{\n    admin off\n    auto_https off\n}\n:3080 {\n" +
                                               appRouteBlock("notes", 3082) +
                                               "\n    handle {\n        reverse_proxy 127.0.0.1:3081\n    }\n}\n");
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
           {"NODE", oc.node}, {"CADDY", "/usr/bin/caddy"}, {"TEST_FILE", kTestDir + "/server.test.js"}};
  // /home/openclaw exists only inside the sandbox; the server runs as the database's own user,
  // whom PostgreSQL admits over its socket. Two documentation addresses on the loopback device
  // stand for visitors from elsewhere, so the front sees real remote peers.
  RunResult r = bench::runProgram(
      "sh",
      {"-c",
       "ip addr add 203.0.113.9/32 dev lo && ip addr add 198.51.100.7/32 dev lo && "
       "mount -t tmpfs dash-home /home && mkdir /home/openclaw && mount --bind \"$HOME_SRC\" /home/openclaw && "
       "exec setpriv --reuid=postgres --regid=postgres --init-groups env HOME=/home/openclaw "
       "\"$NODE\" --test --test-reporter=spec \"$TEST_FILE\""},
      o);
  EXPECT_EQ(r.exitCode, 0) << r;
  // Every case ran (node --test passes an empty file too).
  EXPECT_NE(r.out.find("ℹ pass 33"), std::string::npos) << r;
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
