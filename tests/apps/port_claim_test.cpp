// The port claim of app creation, in process: the app's own unit wins, a --port another app or a
// process has is refused with nothing written, a new claim is marked until its create finishes,
// and the sweep of dead creates' claims; and the .env PORT line brought in line with the unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "apps/scaffold.hpp"
#include "base/error.hpp"
#include "host/service_port.hpp"
#include "support/bench.hpp"

namespace vandu::apps {
namespace {

using bench::TempHome;
using ::testing::HasSubstr;

// A port holder that names `held` as held by a made-up process, and no other port.
std::function<std::optional<std::string>(int)> claimTestHolder(int held) {
  return [held](int port) -> std::optional<std::string> {
    if (port == held) return std::string("process 4242 (python3)");
    return std::nullopt;
  };
}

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

  // The app's own unit: its port, whatever --port says, and nothing written.
  home.write(".config/systemd/user/dup.service", appUnitText("dup", "/x/dup", 3090));
  for (int asked : {0, 3091, 3085}) {
    SCOPED_TRACE(asked);
    PortClaim own = claimAppPort(home.path(), "dup", "/x/dup", asked, claimTestHolder(3087));
    EXPECT_EQ(own.port(), 3090);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    try {
      claimAppPort(home.path(), "new", home.path("apps/new"), c.port, claimTestHolder(3087));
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
