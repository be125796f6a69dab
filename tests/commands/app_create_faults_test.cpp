// `vandu app create` under faults: creates running at once, a run killed at many points or cut
// short by a full disk and then run again, and steps that fail without ending the run. Every run
// is in a private network where a stand-in front on 3080 answers each app's page (so the self-test
// passes), with fake npm, systemctl and database tools, unless a case needs the real ones.
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "apps/app_template.hpp"
#include "apps/registry.hpp"
#include "apps/scaffold.hpp"
#include "buildinfo.hpp"
#include "host/service_port.hpp"
#include "support/bench.hpp"
#include "support/faults.hpp"

namespace vandu::commands {
namespace app_create_faults {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunOptions;
using bench::RunResult;
using bench::Sandbox;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The instance's Caddyfile (admin endpoint off, so the route step restarts Caddy through
// systemctl) and dashboard server source, as app creation finds them.
constexpr const char* kCreateCaddyfile =
    "{\n    admin off\n}\n:3080 {\n    handle {\n        reverse_proxy 127.0.0.1:3081\n    }\n}\n";
constexpr const char* kCreateAPIServer = "const app = express();\napp.listen(3081, '127.0.0.1');\n";

// The outside programs of a create: npm taking `npmSeconds` as a short install would, the rest
// answering at once; createdb and psql only when the database is to be there.
void addCreateFakes(bench::FakeBin& bin, const std::string& npmSeconds = "0", bool database = true) {
  bin.addScript("npm", "sleep " + npmSeconds);
  bin.add("systemctl");
  if (database) {
    bin.add("createdb");
    bin.add("psql");
  }
}

// The front on 3080 inside the sandbox, answering every app's page as a served app would.
void serveAppPages(FakeAPI& front) { front.on("GET", "/apps/*/", bench::Reply::text(200, "app")); }

void seedInstanceFiles(const std::string& home) {
  bench::writeFile(home + "/Caddyfile", kCreateCaddyfile);
  bench::writeFile(home + "/api-server.js", kCreateAPIServer);
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The port the app's gated Caddy handle proxies to (0 when there is none).
int caddyRoutePort(const std::string& caddyfile, const std::string& name) {
  size_t at = caddyfile.find("    handle @" + name + " {");
  if (at == std::string::npos) return 0;
  const std::string proxy = "reverse_proxy 127.0.0.1:";
  at = caddyfile.find(proxy, at);
  if (at == std::string::npos) return 0;
  return std::atoi(caddyfile.c_str() + at + proxy.size());
}

// The app as a whole run leaves it: every template file with the bytes of the unit's port, no
// temporary file of a write, the unit without its claim marker, one route to that port, one
// static route and one registry entry.
void expectWholeApp(const std::string& home, const std::string& name) {
  const int port = host::existingServicePort(home, name);
  ASSERT_GT(port, 0) << "no unit with a port";
  const auto files = apps::AppTemplateFiles({.Name = name,
                                             .Title = apps::appTitle(name),
                                             .Port = port,
                                             .TestPort = port + 100,
                                             .DBPassword = buildinfo::DashboardDBPassword});
  for (const auto& [rel, content] : files) {
    const std::string path = home + "/apps/" + name + "/" + rel;
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << rel << " is missing";
      continue;
    }
    EXPECT_EQ(bench::readFile(path), content) << rel;
  }
  EXPECT_EQ(bench::fileMode(home + "/apps/" + name + "/.env"), 0600u);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home + "/apps/" + name)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp-"))) << "a write's leftover: " << e.path();
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/.config/systemd/user/." + name + ".service.claim"));
  const std::string caddyfile = bench::readFile(home + "/Caddyfile");
  EXPECT_EQ(occurrences(caddyfile, "    handle @" + name + " {"), 1u) << caddyfile;
  EXPECT_EQ(caddyRoutePort(caddyfile, name), port);
  EXPECT_EQ(occurrences(bench::readFile(home + "/api-server.js"), "'/apps/" + name + "'"), 1u);
  const auto registry = apps::LoadUserApps(home);
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry[0].Slug, name);
}

// ---- ports ---------------------------------------------------------------------------------------

// Two, then eight creates started together (npm takes half a second, as an install does): each
// app's unit, .env and Caddy route name one port, and no two apps share it.
TEST(AppCreateFaults, CreatesAtOnceGetPortsOfTheirOwn) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  serveAppPages(front);
  for (int n : {2, 8}) {
    SCOPED_TRACE(fmt::format("{} creates at once", n));
    CliRunner cli(api);
    cli.options().inSandbox = &box;
    cli.options().timeout = std::chrono::seconds(120);
    seedInstanceFiles(cli.home().path());
    addCreateFakes(cli.bin(), "0.5");
    std::vector<RunResult> results(static_cast<size_t>(n));
    std::vector<std::thread> runs;
    for (int i = 0; i < n; ++i) {
      runs.emplace_back([&cli, &results, i] { results[static_cast<size_t>(i)] = cli.run({"app", "create", fmt::format("a{}", i + 1)}); });
    }
    for (auto& t : runs) t.join();

    const std::string caddyfile = cli.home().read("Caddyfile");
    std::set<int> ports;
    for (int i = 0; i < n; ++i) {
      const std::string name = fmt::format("a{}", i + 1);
      const RunResult& r = results[static_cast<size_t>(i)];
      EXPECT_EQ(r.exitCode, 0) << r;
      const int port = host::existingServicePort(cli.home().path(), name);
      EXPECT_THAT(r.out, HasSubstr(fmt::format("Creating app \"{}\" on port {}...\n", name, port)));
      EXPECT_EQ(cli.home().read("apps/" + name + "/.env").substr(0, 10), fmt::format("PORT={}\n", port));
      EXPECT_EQ(caddyRoutePort(caddyfile, name), port) << name;
      ports.insert(port);
    }
    EXPECT_EQ(ports.size(), static_cast<size_t>(n)) << "two apps share a port";
    EXPECT_TRUE(std::all_of(ports.begin(), ports.end(), [](int p) { return p >= 3082 && p <= 3099; }));
  }
}

// ---- repair by a second run ----------------------------------------------------------------------

// `app create` killed at each rename (each file put in place) and at a spread of folders made,
// files opened and writes: the next run finishes the app, with every template file there, also
// under public/.
TEST(AppCreateFaults, ARunKilledAnywhereIsFinishedByTheNextRun) {
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  serveAppPages(front);
  auto freshRunner = [&] {
    auto cli = std::make_unique<CliRunner>(api);
    cli->options().inSandbox = &box;
    cli->options().timeout = std::chrono::seconds(60);
    seedInstanceFiles(cli->home().path());
    addCreateFakes(cli->bin());
    return cli;
  };
  const std::vector<std::string> calls = {"rename", "mkdir", "openat", "write"};

  // How often a whole run makes each call.
  std::map<std::string, int> counts;
  {
    auto cli = freshRunner();
    bench::TempDir traceDir("trace");
    cli->setProgram("strace");
    RunResult whole = cli->run({"-qq", "-o", traceDir.path("trace"), "-e", "trace=rename,mkdir,openat,write", VANDU_BIN,
                                "app", "create", "kp"});
    ASSERT_EQ(whole.exitCode, 0) << whole;
    expectWholeApp(cli->home().path(), "kp");
    const std::string trace = bench::readFile(traceDir.path("trace"));
    for (const std::string& call : calls) {
      for (size_t at = trace.find(call + "("); at != std::string::npos; at = trace.find(call + "(", at + 1)) {
        if (at == 0 || trace[at - 1] == '\n') ++counts[call];
      }
    }
  }
  ASSERT_GE(counts["rename"], 14) << "each template file is put in place by a rename";

  int killed = 0;
  for (const std::string& call : calls) {
    const int count = counts[call];
    // Every rename; seven folders made, files opened and writes, spread over the run.
    const int samples = call == "rename" ? count : std::min(count, 7);
    std::set<int> points;
    for (int k = 0; k < samples; ++k) points.insert(1 + k * (count - 1) / std::max(1, samples - 1));
    for (int n : points) {
      SCOPED_TRACE(fmt::format("killed at {} #{} of {}", call, n, count));
      auto cli = freshRunner();
      cli->setProgram("strace");
      RunResult cut = cli->run({"-qq", "-o", "/dev/null", "-e", fmt::format("inject={}:signal=KILL:when={}", call, n),
                                VANDU_BIN, "app", "create", "kp"});
      cli->setProgram(VANDU_BIN);
      killed += cut.exitCode == 128 + 9 || cut.signal == 9;
      RunResult again = cli->run({"app", "create", "kp"});
      ASSERT_EQ(again.exitCode, 0) << again;
      EXPECT_THAT(again.out, HasSubstr("✓ App \"kp\" ready!\n"));
      expectWholeApp(cli->home().path(), "kp");
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(killed, 20);
}

// A full disk with nothing, 16 KiB or 32 KiB free cuts the first run short while it writes the
// project; once there is space again, the next run finishes the app.
TEST(AppCreateFaults, ARunCutShortByAFullDiskIsFinishedByTheNextRun) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  serveAppPages(front);
  for (size_t freeBytes : {size_t{0}, size_t{16 * 1024}, size_t{32 * 1024}}) {
    SCOPED_TRACE(fmt::format("{} bytes free", freeBytes));
    const std::string inside = fmt::format("/tmp/app-create-full-{}", freeBytes);
    bench::mountSmallTmpfs(box, inside, 1 << 20);
    const std::string home = box.path(inside);
    seedInstanceFiles(home);
    CliRunner cli(api);
    cli.options().inSandbox = &box;
    addCreateFakes(cli.bin());
    const auto asHome = [&inside](RunOptions& o) { o.home = inside; };

    if (freeBytes > 0) bench::writeFile(home + "/.spare", std::string(freeBytes, 's'));
    const std::string filler = bench::fillDisk(home);
    std::filesystem::remove(home + "/.spare");
    RunResult cut = cli.run({"app", "create", "kp"}, asHome);
    EXPECT_NE(cut.exitCode, 0) << cut;
    EXPECT_THAT(cut.out, Not(HasSubstr("ready!")));

    std::filesystem::remove(filler);
    RunResult again = cli.run({"app", "create", "kp"}, asHome);
    ASSERT_EQ(again.exitCode, 0) << again;
    expectWholeApp(home, "kp");
  }
}

// ---- what the run says ---------------------------------------------------------------------------

// A step that fails warns and the next one runs, but the run then ends with the failed steps
// named and exit 1 instead of "ready!". No database server: no "Database created". No Caddyfile:
// no route.
TEST(AppCreateFaults, FailedStepsAreNamedAndTheRunFails) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  serveAppPages(front);
  struct Case {
    const char* what;
    bool database;   // createdb and psql answer (else the real ones find no server)
    bool caddyfile;  // ~/Caddyfile is there
    std::string warning, failed;
  };
  const Case cases[] = {
      {"no database server", false, true,
       "! Database setup: database \"kp\" could not be created or reached — once PostgreSQL answers, running "
       "`vandu app create kp` again repairs it\n",
       "Database setup"},
      {"no Caddyfile", true, false, "! Caddy route: read Caddyfile: ", "Caddy route"},
      {"neither", false, false, "! Caddy route: read Caddyfile: ", "Database setup, Caddy route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CliRunner cli(api);
    cli.options().inSandbox = &box;
    seedInstanceFiles(cli.home().path());
    if (!c.caddyfile) std::filesystem::remove(cli.home().path("Caddyfile"));
    addCreateFakes(cli.bin(), "0", c.database);
    RunResult r = cli.run({"app", "create", "kp", "--port", "3085"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.out, HasSubstr(c.warning));
    EXPECT_EQ(r.out.find("✓ Database created") != std::string::npos, c.database) << r;
    // The steps after the failed one ran.
    EXPECT_THAT(r.out, HasSubstr("✓ Service started\n"));
    EXPECT_THAT(r.out, HasSubstr("✓ Dashboard tile added\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("ready!")));
    EXPECT_THAT(r.err, EndsWith(fmt::format("App \"kp\" is not ready — failed steps: {}\n", c.failed)));
  }
}

// The route, the unit and the tile cannot be written on a full disk (the project is there from an
// earlier run): all three are named, and the run fails. With space again the next run finishes.
TEST(AppCreateFaults, WritesFailingForLackOfSpaceAreNamed) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  serveAppPages(front);
  const std::string inside = "/tmp/app-create-steps";
  bench::mountSmallTmpfs(box, inside, 1 << 20);
  const std::string home = box.path(inside);
  seedInstanceFiles(home);
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  addCreateFakes(cli.bin());
  const auto asHome = [&inside](RunOptions& o) { o.home = inside; };
  RunResult first = cli.run({"app", "create", "kp"}, asHome);
  ASSERT_EQ(first.exitCode, 0) << first;

  // Only the project is left; then the disk fills up.
  seedInstanceFiles(home);
  std::filesystem::remove(home + "/.config/systemd/user/kp.service");
  std::filesystem::remove(home + "/.vandu/home/user-apps.json");
  const std::string filler = bench::fillDisk(home);
  RunResult r = cli.run({"app", "create", "kp"}, asHome);
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.out, HasSubstr("✓ Scaffold filled in (your existing files kept)\n"));
  EXPECT_THAT(r.out, HasSubstr("! Caddy route: "));
  EXPECT_THAT(r.out, HasSubstr("! Systemd service: "));
  EXPECT_THAT(r.out, HasSubstr("! Dashboard tile: "));
  EXPECT_THAT(r.out, Not(HasSubstr("ready!")));
  EXPECT_THAT(r.err, EndsWith("App \"kp\" is not ready — failed steps: Caddy route, Systemd service, Dashboard tile\n"));
  EXPECT_EQ(bench::readFile(home + "/Caddyfile"), kCreateCaddyfile);

  std::filesystem::remove(filler);
  RunResult again = cli.run({"app", "create", "kp"}, asHome);
  ASSERT_EQ(again.exitCode, 0) << again;
  expectWholeApp(home, "kp");
}

}  // namespace app_create_faults
}  // namespace vandu::commands
