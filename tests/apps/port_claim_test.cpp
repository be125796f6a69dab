// The port claim of app creation, in process: the app's own unit wins (its port checked as a given
// one is), a --port another app or a process has is refused with nothing written, a new claim is marked until its create finishes,
// and the sweep of dead creates' claims; and the .env PORT line brought in line with the unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apps/scaffold.hpp"
#include "base/error.hpp"
#include "host/service_port.hpp"
#include "support/bench.hpp"

namespace vandu::apps {
namespace {

using bench::TempHome;
using ::testing::HasSubstr;

// A port holder that names the ports of `held` as held by a made-up process listening as account
// `uid` in the systemd service `service` ("" for none), and no other port.
std::function<std::optional<host::TcpPortUse>(int)> claimTestHolder(std::set<int> held, uid_t uid = ::geteuid(),
                                                                   std::string service = "") {
  return [held, uid, service](int port) -> std::optional<host::TcpPortUse> {
    if (held.count(port) > 0) return host::TcpPortUse{"held by process 4242 (python3)", uid, service};
    return std::nullopt;
  };
}
std::function<std::optional<host::TcpPortUse>(int)> claimTestHolder(int held) { return claimTestHolder(std::set<int>{held}); }

std::string claimUnitPath(const TempHome& home, const std::string& name) {
  return home.path(".config/systemd/user/" + name + ".service");
}
std::string claimMarker(const TempHome& home, const std::string& name) {
  return home.path(".config/systemd/user/." + name + ".service.claim");
}

TEST(PortClaim, TheAppsOwnUnitWinsAndATakenPortIsRefusedWithNothingWritten) {
  TempHome home;
  home.write(".config/systemd/user/notes.service", appUnitText("notes", "/x/notes", 3085));
  const auto lock = lockAppCreates(home.path());
  ASSERT_TRUE(lock.has_value());

  // The app's own unit, with the app's folder: its port, whatever --port says, and nothing written.
  home.write(".config/systemd/user/dup.service", appUnitText("dup", home.path("apps/dup"), 3090));
  std::filesystem::create_directories(home.path("apps/dup"));
  for (int asked : {0, 3091, 3085}) {
    SCOPED_TRACE(asked);
    PortClaim own = claimAppPort(home.path(), "dup", home.path("apps/dup"), asked, claimTestHolder(3087));
    EXPECT_EQ(own.port(), 3090);
    EXPECT_TRUE(own.fromUnit());
    EXPECT_FALSE(std::filesystem::exists(claimMarker(home, "dup")));
  }

  // The unit's port passes the checks a given one does: one of the instance's, another app's, or
  // in use is refused, naming the unit. In use means held by another account, by a process of
  // this account that is not the app (not in the app's own service), or by a socket bound but
  // not listening (whose account the kernel does not show; as after a close a moment ago). Only
  // the app itself, listening in its service, holds its own port.
  const std::string unitAdvice = "; it is the port of the app's unit ~/.config/systemd/user/dup.service: set another in "
                                 "its Environment=PORT= line, or remove the unit to have a free port chosen, and run "
                                 "`vandu app create dup` again";
  struct OwnCase {
    int port;
    std::function<std::optional<host::TcpPortUse>(int)> use;
    std::string error;  // "" when the unit's port is taken
  };
  const auto boundNotListening = [](int) {
    return std::optional<host::TcpPortUse>({"in use or closed less than a minute ago", std::nullopt, ""});
  };
  const OwnCase ownCases[] = {
      {3090, claimTestHolder({3090}, ::geteuid(), "dup.service"), ""},
      {3090, boundNotListening, "port 3090 is in use or closed less than a minute ago" + unitAdvice},
      {3090, claimTestHolder({3090}), "port 3090 is held by process 4242 (python3)" + unitAdvice},
      {3090, claimTestHolder({3090}, ::geteuid(), "notes.service"), "port 3090 is held by process 4242 (python3)" + unitAdvice},
      {3090, claimTestHolder({3090}, ::geteuid() + 1, "dup.service"), "port 3090 is held by process 4242 (python3)" + unitAdvice},

      {3090, claimTestHolder({3090}, ::geteuid() + 1), "port 3090 is held by process 4242 (python3)" + unitAdvice},
      {3090, claimTestHolder({3190}, ::geteuid() + 1),
       "port 3090's test port 3190 is held by process 4242 (python3)" + unitAdvice},
      {5432, claimTestHolder(0), "port 5432 is taken by the dashboard's PostgreSQL (one of the instance's own services)" +
                                     unitAdvice},
      {3185, claimTestHolder(0), "port 3185 is taken by app \"notes\" for its tests (its unit "
                                 "~/.config/systemd/user/notes.service records it)" + unitAdvice},
  };
  for (const OwnCase& c : ownCases) {
    SCOPED_TRACE(c.error);
    home.write(".config/systemd/user/dup.service", appUnitText("dup", home.path("apps/dup"), c.port));
    try {
      PortClaim own = claimAppPort(home.path(), "dup", home.path("apps/dup"), 0, c.use);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(own.port(), c.port);
      EXPECT_TRUE(own.fromUnit());
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(host::existingServicePort(home.path(), "dup"), c.port);
    EXPECT_FALSE(std::filesystem::exists(claimMarker(home, "dup")));
  }

  struct Case {
    int port;
    std::string error;
  };
  const Case cases[] = {
      {3085, "port 3085 is taken by app \"notes\" (its unit ~/.config/systemd/user/notes.service records it); choose "
             "another --port or leave it out"},
      {3087, "port 3087 is held by process 4242 (python3); choose another --port or leave it out"},
      // The test port (port + 100) as the port: held, another app's, the instance's, too high.
      {3086, "port 3086's test port 3186 is held by process 4242 (python3); choose another --port or leave it out"},
      {2985, "port 2985's test port 3085 is taken by app \"notes\" (its unit ~/.config/systemd/user/notes.service "
             "records it); choose another --port or leave it out"},
      {3185, "port 3185 is taken by app \"notes\" for its tests (its unit ~/.config/systemd/user/notes.service "
             "records it); choose another --port or leave it out"},
      {2981, "port 2981's test port 3081 is taken by the dashboard server (one of the instance's own services); choose "
             "another --port or leave it out"},
      {65436, "port 65436's test port 65536 is outside 1024-65535; choose another --port or leave it out"},
      {65536, "port 65536 is outside 1024-65535; choose another --port or leave it out"},
      // The dashboard's database and the managed browser, stopped or not, and the gateway's port
      // however openclaw.json writes it.
      {5432, "port 5432 is taken by the dashboard's PostgreSQL (one of the instance's own services); choose another "
             "--port or leave it out"},
      {9122, "port 9122's test port 9222 is taken by the managed browser (one of the instance's own services); choose "
             "another --port or leave it out"},
      {18790, "port 18790 is taken by the OpenClaw gateway (one of the instance's own services); choose another --port "
              "or leave it out"},
  };
  home.write(".openclaw/openclaw.json", R"({"gateway": {"port": 18790.0}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    try {
      claimAppPort(home.path(), "new", home.path("apps/new"), c.port, claimTestHolder({3087, 3186}));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(claimUnitPath(home, "new")));
    EXPECT_FALSE(std::filesystem::exists(claimMarker(home, "new")));
  }

  // A free --port is taken as given; without one, the first free port.
  PortClaim given = claimAppPort(home.path(), "new", home.path("apps/new"), 3095, claimTestHolder(3087));
  EXPECT_EQ(given.port(), 3095);
  EXPECT_EQ(host::existingServicePort(home.path(), "new"), 3095);
  PortClaim chosen = claimAppPort(home.path(), "next", home.path("apps/next"), 0, claimTestHolder(3082));
  EXPECT_EQ(chosen.port(), 3083);
  // The automatic choice skips a port whose test port is held.
  PortClaim third = claimAppPort(home.path(), "third", home.path("apps/third"), 0, claimTestHolder({3084, 3182, 3186}));
  EXPECT_EQ(third.port(), 3087);
}

// Other apps' ports are read as systemd reads their units (stopped or not): quoted words, the last
// assignment, drop-ins, environment files. --port refuses each, naming the app; the free choice
// passes over them.
TEST(PortClaim, OtherAppsPortsAreTheOnesSystemdGivesThem) {
  TempHome home;
  home.write(".config/systemd/user/a.service", "[Service]\nEnvironment=\"NODE_ENV=production\" \"PORT=3082\"\n");
  home.write(".config/systemd/user/b.service", "[Service]\nEnvironment=PORT=3070\nEnvironment=PORT=3083\n");
  home.write(".config/systemd/user/c.service", "[Service]\nEnvironment=PORT=3071\n");
  home.write(".config/systemd/user/c.service.d/port.conf", "[Service]\nEnvironment=PORT=3084\n");
  home.write(".config/systemd/user/d.service", "[Service]\nEnvironmentFile=%h/apps/d/.env\n");
  home.write("apps/d/.env", "PORT=3085\n");
  const auto lock = lockAppCreates(home.path());
  for (const auto& [port, app] : std::vector<std::pair<int, std::string>>{{3082, "a"}, {3083, "b"}, {3084, "c"}, {3085, "d"}}) {
    SCOPED_TRACE(app);
    try {
      claimAppPort(home.path(), "new", home.path("apps/new"), port, claimTestHolder(0));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("port {} is taken by app \"{}\" (its unit ~/.config/systemd/user/{}.service "
                                                   "records it); choose another --port or leave it out",
                                                   port, app, app));
    }
  }
  // The first lines of b and c are not theirs: their ports are free.
  EXPECT_EQ(claimAppPort(home.path(), "new", home.path("apps/new"), 3070, claimTestHolder(0)).port(), 3070);
  EXPECT_EQ(claimAppPort(home.path(), "next", home.path("apps/next"), 0, claimTestHolder(0)).port(), 3086);
}

// A unit whose app folder is gone is a leftover: its port no longer wins, --port is checked as for
// a new app and the unit is written anew, with a claim marker as for any new claim.
TEST(PortClaim, AUnitWithoutItsFolderIsALeftover) {
  TempHome home;
  const auto lock = lockAppCreates(home.path());
  home.write(".config/systemd/user/zz.service", appUnitText("zz", home.path("apps/zz"), 3999));
  // A held --port is refused, and the leftover stays as it was.
  try {
    claimAppPort(home.path(), "zz", home.path("apps/zz"), 4500, claimTestHolder(4500));
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "port 4500 is held by process 4242 (python3); choose another --port or leave it out");
  }
  EXPECT_EQ(host::existingServicePort(home.path(), "zz"), 3999);
  // A free one is taken, the unit rewritten; the leftover's own port is no other app's.
  PortClaim given = claimAppPort(home.path(), "zz", home.path("apps/zz"), 4500, claimTestHolder(0));
  EXPECT_EQ(given.port(), 4500);
  EXPECT_EQ(bench::readFile(claimUnitPath(home, "zz")), appUnitText("zz", home.path("apps/zz"), 4500));
  EXPECT_TRUE(std::filesystem::exists(claimMarker(home, "zz")));
  given.finish();
  home.write(".config/systemd/user/zz.service", appUnitText("zz", home.path("apps/zz"), 3999));
  PortClaim again = claimAppPort(home.path(), "zz", home.path("apps/zz"), 3999, claimTestHolder(0));
  EXPECT_EQ(again.port(), 3999);
  // Without --port, the first free one.
  home.write(".config/systemd/user/zz.service", appUnitText("zz", home.path("apps/zz"), 3999));
  PortClaim chosen = claimAppPort(home.path(), "zz", home.path("apps/zz"), 0, claimTestHolder(0));
  EXPECT_EQ(chosen.port(), 3082);
  EXPECT_EQ(host::existingServicePort(home.path(), "zz"), 3082);
}

TEST(PortClaim, ANewClaimIsMarkedUntilItsCreateFinishes) {
  TempHome home;
  const auto lock = lockAppCreates(home.path());
  PortClaim claim = claimAppPort(home.path(), "kp", home.path("apps/kp"), 0, claimTestHolder(0));
  ASSERT_EQ(claim.port(), 3082);
  EXPECT_EQ(bench::readFile(claimUnitPath(home, "kp")), appUnitText("kp", home.path("apps/kp"), 3082));
  ASSERT_TRUE(std::filesystem::exists(claimMarker(home, "kp")));

  // While its create runs, the sweep leaves the claim alone, folder or not.
  removeUnfinishedClaims(home.path());
  EXPECT_TRUE(std::filesystem::exists(claimUnitPath(home, "kp")));
  EXPECT_TRUE(std::filesystem::exists(claimMarker(home, "kp")));

  claim.finish();
  EXPECT_FALSE(std::filesystem::exists(claimMarker(home, "kp")));
  removeUnfinishedClaims(home.path());
  EXPECT_TRUE(std::filesystem::exists(claimUnitPath(home, "kp")));
}

// Claims whose create died (the marker there, no one holding it): the unit goes only when the app
// has no folder; the marker goes in both cases; a held marker is a create still running.
TEST(PortClaim, TheSweepRemovesOnlyUnitsOfDeadCreatesWithoutAFolder) {
  TempHome home;
  struct Case {
    std::string name;
    bool folder;
    bool held;
    bool unitStays;
    bool markerStays;
  };
  const Case cases[] = {
      {"gone", false, false, false, false},
      {"half", true, false, true, false},
      {"running", false, true, true, true},
  };
  std::vector<base::UniqueFd> holders;
  for (const Case& c : cases) {
    home.write(".config/systemd/user/" + c.name + ".service", appUnitText(c.name, home.path("apps/" + c.name), 3090));
    home.write(".config/systemd/user/." + c.name + ".service.claim", "");
    if (c.folder) std::filesystem::create_directories(home.path("apps/" + c.name));
    if (c.held) {
      base::UniqueFd fd(::open(claimMarker(home, c.name).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
      holders.push_back(std::move(fd));
    }
  }
  // A finished app with no marker is never touched, folder or not.
  home.write(".config/systemd/user/old.service", appUnitText("old", home.path("apps/old"), 3091));

  removeUnfinishedClaims(home.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(claimUnitPath(home, c.name)), c.unitStays);
    EXPECT_EQ(std::filesystem::exists(claimMarker(home, c.name)), c.markerStays);
  }
  EXPECT_TRUE(std::filesystem::exists(claimUnitPath(home, "old")));
}

TEST(PortClaim, EnvPortIsBroughtInLineWithTheUnit) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // == before: unchanged
  };
  const Case cases[] = {
      {"another port", "PORT=3085\nPGPASSWORD=pw\nMY_KEY=x\n", "PORT=3086\nPGPASSWORD=pw\nMY_KEY=x\n"},
      {"the same port", "PORT=3086\nPGPASSWORD=pw\n", "PORT=3086\nPGPASSWORD=pw\n"},
      {"no final line break", "PGPASSWORD=pw\nPORT=3085", "PGPASSWORD=pw\nPORT=3086"},
      {"no PORT line", "PGPASSWORD=pw\n", "PGPASSWORD=pw\n"},
      {"a look-alike name", "PORTAL=3085\nPORT=3085\n", "PORTAL=3085\nPORT=3086\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bench::TempDir dir("app");
    bench::writeFile(dir.path(".env"), c.before);
    ::chmod(dir.path(".env").c_str(), 0600);
    EXPECT_EQ(alignEnvPort(dir.path(), 3086), c.after != c.before);
    EXPECT_EQ(bench::readFile(dir.path(".env")), c.after);
    EXPECT_EQ(bench::fileMode(dir.path(".env")), 0600u);
  }
  bench::TempDir empty("app");
  EXPECT_FALSE(alignEnvPort(empty.path(), 3086));
  EXPECT_FALSE(std::filesystem::exists(empty.path(".env")));
}

// A write cut short leaves ".<name>.tmp-XXXXXX" beside a template file; the next write of the
// scaffold (adopting, the file itself kept) removes it, and leaves the customer's own files.
TEST(PortClaim, ScaffoldWritesClearLeftoversOfEarlierWrites) {
  bench::TempDir dir("app");
  bench::writeFile(dir.path("public/index.html"), "my own page");
  bench::writeFile(dir.path("public/.index.html.tmp-Ab12Cd"), "half a page");
  bench::writeFile(dir.path("public/.mine.tmp-Ab12Cd"), "not a template file's");
  bench::writeFile(dir.path("public/.index.html.tmp-notes"), "not a temporary name");
  writeScaffoldFiles(dir.path(), {{"public/index.html", "template page"}, {"server.js", "server"}}, true);
  EXPECT_EQ(bench::readFile(dir.path("public/index.html")), "my own page");
  EXPECT_FALSE(std::filesystem::exists(dir.path("public/.index.html.tmp-Ab12Cd")));
  EXPECT_TRUE(std::filesystem::exists(dir.path("public/.mine.tmp-Ab12Cd")));
  EXPECT_TRUE(std::filesystem::exists(dir.path("public/.index.html.tmp-notes")));
  EXPECT_EQ(bench::readFile(dir.path("server.js")), "server");
}

}  // namespace
}  // namespace vandu::apps
