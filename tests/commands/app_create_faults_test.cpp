// `vandu app create` under faults: creates running at once, a run killed at many points or cut
// short by a full disk and then run again, and steps that fail without ending the run. Every run
// is in a private network where a stand-in front on 3080 answers each app's page (so the self-test
// passes), with fake npm, systemctl and database tools, unless a case needs the real ones.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "apps/app_template.hpp"
#include "apps/registry.hpp"
#include "apps/scaffold.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "host/service_port.hpp"
#include "support/app_fixture.hpp"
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
// `appsInRegistry`: how many apps the registry holds in all.
void expectWholeApp(const std::string& home, const std::string& name, size_t appsInRegistry = 1) {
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
  ASSERT_EQ(registry.size(), appsInRegistry);
  EXPECT_EQ(std::count_if(registry.begin(), registry.end(), [&](const apps::App& a) { return a.Slug == name; }), 1);
}

// A runner in a fresh home with the instance's files and the create fakes, for a kill sweep's runs.
std::unique_ptr<CliRunner> freshCreateRunner(Sandbox& box, FakeAPI& api) {
  auto cli = std::make_unique<CliRunner>(api);
  cli->options().inSandbox = &box;
  cli->options().timeout = std::chrono::seconds(60);
  seedInstanceFiles(cli->home().path());
  addCreateFakes(cli->bin());
  return cli;
}

// ---- ports ---------------------------------------------------------------------------------------

// A home with the instance's files and the create fakes (npm takes half a second, as an install
// does), in which `names.size()` creates run at once, each of its app name; their results in order.
std::vector<RunResult> runCreatesAtOnce(Sandbox& box, CliRunner& cli, const std::vector<std::string>& names) {
  cli.options().inSandbox = &box;
  cli.options().timeout = std::chrono::seconds(120);
  seedInstanceFiles(cli.home().path());
  addCreateFakes(cli.bin(), "0.5");
  std::vector<RunResult> results(names.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < names.size(); ++i) {
    runs.emplace_back([&cli, &results, &names, i] { results[i] = cli.run({"app", "create", names[i]}); });
  }
  for (auto& t : runs) t.join();
  return results;
}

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
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(fmt::format("a{}", i + 1));
    const std::vector<RunResult> results = runCreatesAtOnce(box, cli, names);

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

// Two, then five creates of one app started together: they all take the port the first one
// recorded, so the unit, .env and the route agree and every run says that port; the next app gets
// another one.
TEST(AppCreateFaults, CreatesOfOneAppAtOnceAgreeOnItsPort) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  serveAppPages(front);
  for (int n : {2, 5}) {
    SCOPED_TRACE(fmt::format("{} creates of one app at once", n));
    CliRunner cli(api);
    const std::vector<RunResult> results = runCreatesAtOnce(box, cli, std::vector<std::string>(static_cast<size_t>(n), "dup"));

    const int port = host::existingServicePort(cli.home().path(), "dup");
    ASSERT_GT(port, 0);
    for (const RunResult& r : results) {
      EXPECT_EQ(r.exitCode, 0) << r;
      EXPECT_THAT(r.out, HasSubstr(fmt::format("Creating app \"dup\" on port {}...\n", port))) << r;
    }
    EXPECT_EQ(cli.home().read("apps/dup/.env").substr(0, 10), fmt::format("PORT={}\n", port));
    EXPECT_EQ(caddyRoutePort(cli.home().read("Caddyfile"), "dup"), port);
    expectWholeApp(cli.home().path(), "dup");

    RunResult next = cli.run({"app", "create", "next"});
    EXPECT_EQ(next.exitCode, 0) << next;
    EXPECT_NE(host::existingServicePort(cli.home().path(), "next"), port);
  }
}

// The state two creates at once left before: the unit says 3086 while .env and the route say
// 3085. A run that adopts the app makes .env name the unit's port, keeping the rest of the file
// and its mode.
TEST(AppCreateFaults, AnAdoptingRunMakesEnvAgreeWithTheUnit) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  serveAppPages(front);
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  addCreateFakes(cli.bin());
  bench::layDownApp(cli.home(), "dup", 3085);
  const std::string unitPath = ".config/systemd/user/dup.service";
  cli.home().write(unitPath, apps::appUnitText("dup", cli.home().path("apps/dup"), 3086));
  const std::string env = cli.home().read("apps/dup/.env");
  cli.home().write("apps/dup/.env", env + "MY_KEY=mine\n");
  std::filesystem::permissions(cli.home().path("apps/dup/.env"), std::filesystem::perms(0600));

  RunResult r = cli.run({"app", "create", "dup"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("Creating app \"dup\" on port 3086...\n"));
  EXPECT_THAT(r.out, HasSubstr("✓ PORT in .env set to 3086, the port of the app's unit\n"));
  EXPECT_EQ(cli.home().read("apps/dup/.env"),
            std::string("PORT=3086\nPGPASSWORD=") + buildinfo::DashboardDBPassword + "\nMY_KEY=mine\n");
  EXPECT_EQ(bench::fileMode(cli.home().path("apps/dup/.env")), 0600u);
  EXPECT_THAT(cli.home().read(unitPath), HasSubstr("Environment=PORT=3086\n"));

  // A second adopting run finds them agreeing and says nothing about .env.
  RunResult again = cli.run({"app", "create", "dup"});
  EXPECT_EQ(again.exitCode, 0) << again;
  EXPECT_THAT(again.out, Not(HasSubstr(".env")));
}

// The same state: the adopting run makes the app's route (in the form app creation writes)
// proxy to the unit's port too, so /apps/dup/ reaches the app the unit runs.
TEST(AppCreateFaults, AnAdoptingRunMakesTheRouteAgreeWithTheUnit) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  serveAppPages(front);
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  addCreateFakes(cli.bin());
  bench::layDownApp(cli.home(), "dup", 3085);
  cli.home().write(".config/systemd/user/dup.service", apps::appUnitText("dup", cli.home().path("apps/dup"), 3086));

  RunResult r = cli.run({"app", "create", "dup"});
  EXPECT_EQ(r.exitCode, 0) << r;
  const std::string caddyfile = cli.home().read("Caddyfile");
  EXPECT_EQ(occurrences(caddyfile, "    handle @dup {"), 1u) << caddyfile;
  EXPECT_EQ(caddyRoutePort(caddyfile, "dup"), 3086) << caddyfile;
}

// Holds a listening socket on the sandbox's loopback, in this test process: 127.0.0.1, or with
// `ipv6Only` ::1 alone. -1 when it cannot be had.
int holdPortInSandbox(const Sandbox& box, int port, bool ipv6Only = false) {
  int fd = -1;
  box.inNetwork([&] {
    fd = bench::holdLoopbackPort(port, ipv6Only ? bench::PortHold::Listen6Only : bench::PortHold::Listen4);
  });
  return fd;
}

// The files and folders below `dir`, one per line (a picture of what a run wrote).
std::string listingBelow(const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    std::string line = e.path().string().substr(dir.size());
    if (e.is_regular_file()) line += " " + bench::readFile(e.path().string());
    paths.push_back(line);
  }
  std::sort(paths.begin(), paths.end());
  std::string out;
  for (const auto& p : paths) out += p + "\n";
  return out;
}

// `--port` naming a port another app's unit records, one a process listens on, one of the
// instance's own service ports (while nothing listens there but the front on 3080), or one outside
// 1024-65535 is refused with the holder or the range named, before anything is written; the other
// app keeps its port alone, and the automatic choice passes over the gateway's port.
TEST(AppCreateFaults, APortTakenByAnotherAppOrProcessIsRefusedBeforeAnythingIsWritten) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  serveAppPages(front);
  const int held = holdPortInSandbox(box, 3087);
  ASSERT_GE(held, 0);
  struct Case {
    const char* what;
    const char* port;
    std::vector<std::string> error;  // parts of the error, in order
    bool thenCreate = false;         // then a create without --port
  };
  const Case cases[] = {
      {"another app's unit records it", "3085",
       {"port 3085 is taken by app \"notes\" (its unit ~/.config/systemd/user/notes.service records it); choose "
        "another --port or leave it out\n"},
       true},
      {"a process listens on it", "3087",
       {"port 3087 is held by process ", " (test_commands); choose another --port or leave it out\n"},
       true},
      {"the dashboard server's", "3081",
       {"port 3081 is taken by the dashboard server (one of the instance's own services); choose another --port or "
        "leave it out\n"}},
      {"the front's", "3080",
       {"port 3080 is taken by the Caddy front (one of the instance's own services); choose another --port or leave "
        "it out\n"}},
      {"the front's admin endpoint's", "2019",
       {"port 2019 is taken by the Caddy front's admin endpoint (one of the instance's own services); choose another "
        "--port or leave it out\n"}},
      {"the gateway's, as openclaw.json sets it", "3082",
       {"port 3082 is taken by the OpenClaw gateway (one of the instance's own services); choose another --port or "
        "leave it out\n"}},
      {"the web-chat plugin's", "42000",
       {"port 42000 is taken by the web-chat plugin (one of the instance's own services); choose another --port or "
        "leave it out\n"}},
      {"past the last port", "65536", {"port 65536 is outside 1024-65535; choose another --port or leave it out\n"}},
      {"negative", "-5", {"port -5 is outside 1024-65535; choose another --port or leave it out\n"}},
      {"one only root may bind", "1023", {"port 1023 is outside 1024-65535; choose another --port or leave it out\n"}},
      {"the front's HTTPS port", "443", {"port 443 is outside 1024-65535; choose another --port or leave it out\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CliRunner cli(api);
    cli.options().inSandbox = &box;
    addCreateFakes(cli.bin());
    bench::layDownApp(cli.home(), "notes", 3085);
    cli.home().write(".openclaw/openclaw.json", R"({"gateway": {"port": 3082}})");
    const std::string before = listingBelow(cli.home().path());

    RunResult r = cli.run({"app", "create", "other", "--port", c.port});
    EXPECT_EQ(r.exitCode, 1) << r;
    size_t at = 0;
    for (const std::string& part : c.error) {
      at = r.err.find(part, at);
      EXPECT_NE(at, std::string::npos) << "missing \"" << part << "\" in\n" << r.err;
    }
    EXPECT_THAT(r.err, EndsWith(c.error.back()));
    EXPECT_THAT(r.out, Not(HasSubstr("Creating app")));
    // Nothing written: no folder, no unit, no claim, no route, tile or static route (the lock
    // file of the port choice aside).
    std::filesystem::remove(cli.home().path(".config/systemd/user/.app-ports.lock"));
    EXPECT_EQ(listingBelow(cli.home().path()), before);
    EXPECT_TRUE(cli.bin().calls("npm").empty());

    if (!c.thenCreate) continue;
    // Without --port the app gets a free port (3082 is the gateway's, idle as it is).
    RunResult free = cli.run({"app", "create", "other"});
    EXPECT_EQ(free.exitCode, 0) << free;
    EXPECT_EQ(host::existingServicePort(cli.home().path(), "other"), 3083);
    EXPECT_EQ(host::existingServicePort(cli.home().path(), "notes"), 3085);
  }
  // An adopted app whose unit records one of the instance's ports is refused as that --port would
  // be, the unit named, before anything runs.
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  addCreateFakes(cli.bin());
  bench::layDownApp(cli.home(), "mine", 5432);
  const std::string before = listingBelow(cli.home().path());
  RunResult r = cli.run({"app", "create", "mine", "--port", "3090"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, EndsWith("port 5432 is taken by the dashboard's PostgreSQL (one of the instance's own services); it "
                              "is the port of the app's unit ~/.config/systemd/user/mine.service: set another in its "
                              "Environment=PORT= line, or remove the unit to have a free port chosen, and run `vandu app "
                              "create mine` again\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Creating app")));
  std::filesystem::remove(cli.home().path(".config/systemd/user/.app-ports.lock"));
  EXPECT_EQ(listingBelow(cli.home().path()), before);
  EXPECT_TRUE(cli.bin().calls("npm").empty());
  ::close(held);
}

// An app that served and stopped leaves its side of the connections, closed first, in TIME_WAIT
// on its port, and its tests leave theirs on its test port. Node listens with SO_REUSEADDR and
// could have both at once: a run of app create for the app keeps its unit's port and finishes,
// and so does a new app given such a port with --port. A socket bound to the port and not
// listening beside those connections still takes it (where the kernel lists such sockets): the
// adopting run is refused with the unit named, and nothing is written.
TEST(AppCreateFaults, TheAppsOwnClosedConnectionsDoNotTakeItsPort) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  serveAppPages(front);
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  addCreateFakes(cli.bin());
  bench::layDownApp(cli.home(), "notes", 3088);
  bool closed = false;
  box.inNetwork([&] {
    closed = true;
    for (const int port : {3088, 3188, 3095, 3195}) closed = closed && bench::leaveTimeWaits(port, bench::PortHold::Listen4, 3);
  });
  ASSERT_TRUE(closed) << "no connections left closed";

  RunResult adopted = cli.run({"app", "create", "notes"});
  EXPECT_EQ(adopted.exitCode, 0) << adopted;
  EXPECT_THAT(adopted.out, HasSubstr("Creating app \"notes\" on port 3088...\n"));
  RunResult given = cli.run({"app", "create", "other", "--port", "3095"});
  EXPECT_EQ(given.exitCode, 0) << given;
  EXPECT_THAT(given.out, HasSubstr("Creating app \"other\" on port 3095...\n"));
  EXPECT_EQ(host::existingServicePort(cli.home().path(), "other"), 3095);
  // The runs met the closed connections: the kernel holds them still.
  box.inNetwork([&] {
    for (const int port : {3088, 3188, 3095, 3195}) EXPECT_GE(bench::timeWaitsOn(port), 3) << port;
  });

  if (!bench::kernelListsBoundSockets()) return;
  int bound = -1;
  box.inNetwork([&] { bound = bench::holdLoopbackPort(3088, bench::PortHold::BoundOnlyWithReuse); });
  ASSERT_GE(bound, 0);
  const std::string before = listingBelow(cli.home().path());
  RunResult taken = cli.run({"app", "create", "notes"});
  EXPECT_EQ(taken.exitCode, 1) << taken;
  EXPECT_THAT(taken.err, EndsWith("port 3088 is in use or closed less than a minute ago; it is the port of the app's "
                                  "unit ~/.config/systemd/user/notes.service: set another in its Environment=PORT= line, "
                                  "or remove the unit to have a free port chosen, and run `vandu app create notes` "
                                  "again\n"));
  EXPECT_EQ(listingBelow(cli.home().path()), before);
  ::close(bound);
}

// vandu run by another account (nobody) than the one whose processes listen (root, this test):
// listeners it may not look into, over IPv4 and over IPv6 alone, are refused with their account
// named, and the automatic choice passes over them.
TEST(AppCreateFaults, ListenersOfAnotherAccountAreSeen) {
  VANDU_REQUIRE_SANDBOX();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  Sandbox box;
  const int v4 = holdPortInSandbox(box, 3082);
  ASSERT_GE(v4, 0);
  const int v6 = holdPortInSandbox(box, 3083, true);
  ASSERT_GE(v6, 0) << "no IPv6 loopback in the sandbox";

  bench::TempDir dir("other-account");
  const std::string home = dir.path("home");
  bench::writeFile(home + "/bin/npm", "#!/bin/sh\nexit 1\n", 0755);
  // nobody may walk to the home and owns it.
  for (std::string p = dir.path(); p.size() > 1; p = std::filesystem::path(p).parent_path().string()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0111);
  }
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  FakeAPI api({.sandbox = &box});
  RunOptions o;
  o.home = home;
  o.pathFirst = {home + "/bin"};
  o.inSandbox = &box;
  o.apiUrl = api.url();
  o.apiKey = "test-key";
  const auto asNobody = [&o](std::vector<std::string> args) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", VANDU_BIN, "app", "create"});
    return bench::runProgram("setpriv", args, o);
  };

  for (const char* port : {"3082", "3083"}) {
    SCOPED_TRACE(port);
    RunResult r = asNobody({"other", "--port", port});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err,
                EndsWith(fmt::format("port {} is held by a process of user root; choose another --port or leave it out\n",
                                     port)));
    EXPECT_FALSE(std::filesystem::exists(home + "/apps"));
    EXPECT_FALSE(std::filesystem::exists(home + "/.config/systemd/user/other.service"));
  }
  // The choice passes over both; the fake npm then ends the run.
  RunResult r = asNobody({"picked"});
  EXPECT_THAT(r.out, HasSubstr("Creating app \"picked\" on port 3084...\n")) << r;
  EXPECT_THAT(r.err, HasSubstr("npm install failed")) << r;
  EXPECT_EQ(host::existingServicePort(home, "picked"), 3084);

  // An adopted app's unit port passes the checks --port does: a socket of another account bound
  // but not listening, and a listener of the same account that is not the app (none of its
  // service), are refused; nothing is written.
  int bound = -1, sameAccount = -1;
  box.inNetwork([&] { bound = bench::holdLoopbackPort(3085, bench::PortHold::BoundOnly); });
  box.inNetwork([&] {
    // The socket belongs to the account of this thread's file-system user.
    ::setfsuid(65534);
    sameAccount = bench::holdLoopbackPort(3086, bench::PortHold::Listen4);
    ::setfsuid(0);
  });
  ASSERT_GE(bound, 0);
  ASSERT_GE(sameAccount, 0);
  struct Adopted {
    std::string name;
    int port;
    std::string what;
  };
  for (const Adopted& c : {Adopted{"bound", 3085, "in use or closed less than a minute ago"},
                           Adopted{"mine", 3086, "held by a process of user nobody"}}) {
    SCOPED_TRACE(c.name);
    const std::string unit = home + "/.config/systemd/user/" + c.name + ".service";
    bench::makeDirs(home + "/apps/" + c.name);
    bench::writeFile(unit, fmt::format("[Service]\nEnvironment=PORT={}\n", c.port));
    ASSERT_EQ(::chown((home + "/apps/" + c.name).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(unit.c_str(), 65534, 65534), 0);
    const std::string before = listingBelow(home + "/apps");
    RunResult adopted = asNobody({c.name});
    EXPECT_EQ(adopted.exitCode, 1) << adopted;
    EXPECT_THAT(adopted.err, EndsWith(fmt::format("port {} is {}; it is the port of the app's unit "
                                                  "~/.config/systemd/user/{}.service: set another in its Environment=PORT= "
                                                  "line, or remove the unit to have a free port chosen, and run `vandu app "
                                                  "create {}` again\n",
                                                  c.port, c.what, c.name, c.name)));
    EXPECT_EQ(listingBelow(home + "/apps"), before);
  }
  ::close(bound);
  ::close(sameAccount);
  ::close(v4);
  ::close(v6);
}

// ---- what "ready" means ----------------------------------------------------------------------------

// "ready" only for a unit that started and still runs a moment later and a route that answers:
// a failed start, a unit that is not active when looked at again, a self-test without an answer
// and one answered 404 are failed steps (and never "✓ Service started" after a failed start);
// the sign-in redirect passes.
TEST(AppCreateFaults, ReadyOnlyWhenTheUnitRunsAndTheRouteAnswers) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  enum class Front { None, Page, NotFound, SignIn };
  struct Case {
    const char* what;
    std::function<void(bench::FakeBin&)> systemctl;
    Front front;
    std::vector<std::string> lines;  // in the output, in order
    bool serviceStarted;
    std::string failed;  // "" when ready
  };
  const std::string url = "http://127.0.0.1:3080/apps/kp/";
  const Case cases[] = {
      {"start fails",
       [](bench::FakeBin& bin) {
         bin.add("systemctl").on("--user start kp.service", {.out = "Job failed\n", .exitCode = 1});
       },
       Front::Page,
       {"! systemctl start kp failed: exit status 1\n", "Adding dashboard tile...\n"},
       false,
       "Systemd service"},
      {"not active a moment after its start",
       [](bench::FakeBin& bin) {
         bin.add("systemctl").on("--user is-active kp.service", {.out = "activating\n", .exitCode = 3});
       },
       Front::Page,
       {"! Systemd service: kp.service is not running a moment after its start (activating) — see `vandu app logs "
        "kp`\n",
        "Adding dashboard tile...\n"},
       false,
       "Systemd service"},
      {"active at the first look, failed at the second",
       [](bench::FakeBin& bin) {
         bin.addScript("systemctl",
                       "if [ \"$*\" = '--user is-active kp.service' ]; then\n"
                       "  n=$(cat \"$0.looks\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$0.looks\"\n"
                       "  if [ \"$n\" -ge 1 ]; then echo failed; exit 3; fi\n"
                       "  echo active\n"
                       "fi\n");
       },
       Front::Page,
       {"! Systemd service: kp.service is not running a moment after its start (failed) — see `vandu app logs "
        "kp`\n"},
       false,
       "Systemd service"},
      {"no answer to the self-test",
       [](bench::FakeBin& bin) { bin.add("systemctl"); },
       Front::None,
       {"✓ Service started\n", "! Self-test: could not reach Caddy at " + url + ": "},
       true,
       "Self-test"},
      {"the self-test answered 404",
       [](bench::FakeBin& bin) { bin.add("systemctl"); },
       Front::NotFound,
       {"! Self-test FAILED: Caddy returned 404 for " + url + "\n"},
       true,
       "Self-test"},
      {"a failed start and a 404",
       [](bench::FakeBin& bin) { bin.add("systemctl").on("--user start kp.service", {.exitCode = 1}); },
       Front::NotFound,
       {"! systemctl start kp failed: exit status 1\n", "! Self-test FAILED: Caddy returned 404 for " + url + "\n"},
       false,
       "Systemd service, Self-test"},
      {"the sign-in redirect",
       [](bench::FakeBin& bin) { bin.add("systemctl"); },
       Front::SignIn,
       {"✓ Service started\n", "✓ Self-test passed: Caddy returned HTTP 200\n", "✓ App \"kp\" ready!\n"},
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<FakeAPI> front;
    if (c.front != Front::None) front = std::make_unique<FakeAPI>(FakeAPI::Options{.sandbox = &box, .port = 3080});
    if (c.front == Front::Page) serveAppPages(*front);
    if (c.front == Front::NotFound) front->on("GET", "/apps/kp/", bench::Reply::text(404, "no route"));
    if (c.front == Front::SignIn) {
      front->on("GET", "/apps/kp/", bench::Reply{.status = 302, .headers = {{"Location", "/login/?return=/apps/kp/"}}});
      front->on("GET", "/login/", bench::Reply::text(200, "login page"));
    }
    CliRunner cli(api);
    cli.options().inSandbox = &box;
    seedInstanceFiles(cli.home().path());
    addCreateFakes(cli.bin());
    c.systemctl(cli.bin());
    RunResult r = cli.run({"app", "create", "kp"});
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = r.out.find(line, at);
      EXPECT_NE(at, std::string::npos) << "missing \"" << line << "\" in order in\n" << r.out;
    }
    EXPECT_EQ(r.out.find("✓ Service started") != std::string::npos, c.serviceStarted) << r.out;
    if (c.failed.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r;
    } else {
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_THAT(r.out, Not(HasSubstr("ready!")));
      EXPECT_THAT(r.err, EndsWith(fmt::format("App \"kp\" is not ready — failed steps: {}\n", c.failed)));
    }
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
  auto freshRunner = [&] { return freshCreateRunner(box, api); };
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

// `app create` killed after its port is claimed and before its folder is made (at the unit's
// rename and at every folder made up to the app's own): the next create of another app removes
// the unit that create left for a folder that does not exist, so its port is free again; a unit
// whose folder was made stays for the re-run, which finishes the app on that unit's port.
TEST(AppCreateFaults, AUnitLeftByACreateKilledBeforeItsFolderIsRemovedByTheNextCreate) {
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  serveAppPages(front);
  auto freshRunner = [&] { return freshCreateRunner(box, api); };

  // Which folder made is the app's own.
  int appFolderMkdir = 0;
  {
    auto cli = freshRunner();
    bench::TempDir traceDir("trace");
    cli->setProgram("strace");
    RunResult whole =
        cli->run({"-qq", "-o", traceDir.path("trace"), "-e", "trace=mkdir", VANDU_BIN, "app", "create", "kp"});
    ASSERT_EQ(whole.exitCode, 0) << whole;
    int n = 0;
    for (const std::string& line : base::splitLines(bench::readFile(traceDir.path("trace")))) {
      if (!line.starts_with("mkdir(")) continue;
      ++n;
      if (line.find("/apps/kp\"") != std::string::npos) {
        appFolderMkdir = n;
        break;
      }
    }
  }
  ASSERT_GT(appFolderMkdir, 0) << "no mkdir of the app folder seen";

  std::vector<std::pair<std::string, int>> points = {{"rename", 1}};
  for (int n = 1; n <= appFolderMkdir; ++n) points.emplace_back("mkdir", n);
  int leftUnits = 0;
  for (const auto& [call, n] : points) {
    SCOPED_TRACE(fmt::format("killed at {} #{}", call, n));
    auto cli = freshRunner();
    const std::string home = cli->home().path();
    cli->setProgram("strace");
    RunResult cut = cli->run({"-qq", "-o", "/dev/null", "-e", fmt::format("inject={}:signal=KILL:when={}", call, n),
                              VANDU_BIN, "app", "create", "kp"});
    cli->setProgram(VANDU_BIN);
    EXPECT_TRUE(cut.exitCode == 128 + 9 || cut.signal == 9) << cut;
    const bool folder = std::filesystem::exists(home + "/apps/kp");
    const int leftPort = host::existingServicePort(home, "kp");
    leftUnits += !folder && leftPort > 0;

    RunResult other = cli->run({"app", "create", "other"});
    ASSERT_EQ(other.exitCode, 0) << other;
    if (!folder) {
      EXPECT_FALSE(std::filesystem::exists(home + "/.config/systemd/user/kp.service"))
          << "the dead create's unit stays";
      if (leftPort > 0) {
        EXPECT_EQ(host::existingServicePort(home, "other"), leftPort) << "its port is not free again";
      }
    }
    EXPECT_FALSE(std::filesystem::exists(home + "/.config/systemd/user/.kp.service.claim"));

    RunResult again = cli->run({"app", "create", "kp"});
    ASSERT_EQ(again.exitCode, 0) << again;
    if (folder && leftPort > 0) {
      EXPECT_EQ(host::existingServicePort(home, "kp"), leftPort);
    }
    EXPECT_NE(host::existingServicePort(home, "kp"), host::existingServicePort(home, "other"));
    expectWholeApp(home, "kp", 2);
    if (HasFailure()) return;
  }
  EXPECT_GT(leftUnits, 0) << "no kill point left a unit without its folder";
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
    std::string caddyText = "";  // the Caddyfile's text, when not the instance's
  };
  const Case cases[] = {
      {"no database server", false, true,
       "! Database setup: database \"kp\" could not be created or reached — once PostgreSQL answers, running "
       "`vandu app create kp` again repairs it\n",
       "Database setup"},
      {"no Caddyfile", true, false, "! Caddy route: read Caddyfile: ", "Caddy route"},
      {"neither", false, false, "! Caddy route: read Caddyfile: ", "Database setup, Caddy route"},
      // The cause and what to do about it.
      {"a front site without braces", true, true,
       "the site \"localhost:3080\" (line 1) is written without braces (nothing changed) — write the site "
       "\"localhost:3080\" (line 1) with braces: its address, then \"{\", its directives and \"}\" on a line of its "
       "own, then run `vandu app create kp` again\n",
       "Caddy route", "localhost:3080\nreverse_proxy 127.0.0.1:3081\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CliRunner cli(api);
    cli.options().inSandbox = &box;
    seedInstanceFiles(cli.home().path());
    if (!c.caddyfile) std::filesystem::remove(cli.home().path("Caddyfile"));
    if (!c.caddyText.empty()) cli.home().write("Caddyfile", c.caddyText);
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
