// The dashboard files copied into a home folder: whole extraction, the file-by-file sync, the
// owner's opt-out of the home page, modes, and the build settings written into the files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "apps/dashboard.hpp"
#include "buildinfo.hpp"
#include "embedded/fileset.hpp"
#include "support/bench.hpp"

namespace vandu::apps {
namespace {

using bench::TempHome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Extraction and sync run against throwaway home folders, and the results are compared with the
// embedded set itself, so an edit to a dashboard file needs no change to expected contents here.
// ExtractDashboard fills a folder, while SyncDashboard rewrites what differs and returns the
// relative paths it wrote. A sync that cannot go on throws DashboardSyncError, which carries the
// paths written up to then. Tests that want a sync to act first put an api-server.js in the home,
// since without one it does nothing.
std::string builtIn(const std::string& rel) {
  return std::string(embedded::dashboardFS().readFile("files/dashboard/" + rel));
}

// Every relative path of the set, in walk order.
std::vector<std::string> allFiles() {
  std::vector<std::string> out;
  // The 16 characters cut off are "files/dashboard/", so "files/dashboard/www/index.html" becomes
  // "www/index.html", the form builtIn takes and SyncDashboard returns.
  for (const auto& f : embedded::dashboardFS().files()) out.push_back(std::string(f.path.substr(16)));
  return out;
}

// The umask belongs to the whole process, so the destructor puts the old one back even when a
// failed ASSERT leaves the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DashboardFiles, SetHoldsSixteenFilesInTenFoldersWithBuildSettings) {
  auto files = allFiles();
  EXPECT_EQ(files.size(), 16u);
  std::set<std::string> folders;
  for (const auto& f : files) {
    // Adds every parent of a path: ".openclaw/lib/vandu-ai.js" gives ".openclaw" and
    // ".openclaw/lib". The set drops repeats, and a file at the top adds nothing.
    for (auto at = f.find('/'); at != std::string::npos; at = f.find('/', at + 1)) folders.insert(f.substr(0, at));
  }
  EXPECT_EQ(folders.size(), 10u);
  std::string server = builtIn("api-server.js");
  EXPECT_THAT(server, HasSubstr(std::string("const SERVICE_ORIGIN = '") + buildinfo::ServiceOrigin + "';"));
  EXPECT_THAT(server, HasSubstr(std::string("const APP_AI_TOKEN_PREFIX = '") + buildinfo::AppAiTokenPrefix + "';"));
  EXPECT_EQ(std::string(buildinfo::AppAiTokenPrefix).size(), 5u);
  // No placeholder survives, and no database password is written into the server.
  for (const auto& f : files) EXPECT_THAT(builtIn(f), Not(HasSubstr("@VANDU_"))) << f;
  EXPECT_THAT(server, Not(HasSubstr(buildinfo::DashboardDBPassword)));
}

TEST(DashboardFiles, ExtractIntoEmptyFolderMakesEveryFolderAndFileWithModes) {
  // Fixes the modes expected below whatever the caller's umask: 0666 without 022 is 0644 for
  // files, 0777 without 022 is 0755 for folders.
  UmaskGuard mask(022);
  TempHome home;
  std::string dest = home.path("out");
  ExtractDashboard(dest);
  for (const auto& f : allFiles()) {
    ASSERT_TRUE(home.exists("out/" + f)) << f;
    EXPECT_EQ(home.read("out/" + f), builtIn(f)) << f;
    EXPECT_EQ(bench::fileMode(dest + "/" + f), 0644u) << f;
  }
  for (const char* dir : {"www/assets", ".openclaw/lib", ".openclaw", "lib", "www/login"}) {
    EXPECT_EQ(bench::fileMode(dest + "/" + dir), 0755u) << dir;
  }
}

TEST(DashboardFiles, ExtractRespectsTheUmask) {
  UmaskGuard mask(027);
  TempHome home;
  ExtractDashboard(home.path("out"));
  // 0666 without 027 is 0640, and 0777 without 027 is 0750; a fixed mode set after writing would
  // fail here.
  EXPECT_EQ(bench::fileMode(home.path("out/api-server.js")), 0640u);
  EXPECT_EQ(bench::fileMode(home.path("out/www/assets")), 0750u);
}

TEST(DashboardFiles, OptOutKeepsTheHomePageInBothOperations) {
  TempHome home;
  home.write("www/index.html", "my own page");
  home.write(".vandu/custom-dashboard", "");
  home.write(".vandu/home/user-apps.json", "[]");
  ExtractDashboard(home.path());
  EXPECT_EQ(home.read("www/index.html"), "my own page");
  EXPECT_EQ(home.read("www/todo/index.html"), builtIn("www/todo/index.html"));

  home.write("api-server.js", "changed");
  auto changed = SyncDashboard(home.path());
  // The home page differs from the built-in one too, so a list of exactly one entry shows it is
  // neither rewritten nor reported.
  EXPECT_THAT(changed, ElementsAre("api-server.js"));
  EXPECT_EQ(home.read("www/index.html"), "my own page");
}

TEST(DashboardFiles, SyncWithoutAnInstalledServerWritesNothing) {
  TempHome home;
  EXPECT_TRUE(SyncDashboard(home.path()).empty());
  EXPECT_FALSE(home.exists("www"));
  EXPECT_FALSE(home.exists("lib/bundle-gate.js"));
}

TEST(DashboardFiles, SyncWritesOnlyWhatDiffersInWalkOrder) {
  TempHome home;
  ExtractDashboard(home.path());
  EXPECT_TRUE(SyncDashboard(home.path()).empty());  // a second run finds nothing

  // The app scaffold's static route in the server, a library edit and a missing page.
  home.write("api-server.js", builtIn("api-server.js") +
                                  "\napp.use('/apps/notes', express.static('/home/openclaw/apps/notes/public'));\n");
  home.write(".openclaw/lib/vandu-ai.js", "old");
  std::filesystem::remove(home.path("www/brand/index.html"));
  home.write("www/other/index.html", "not ours");
  auto changed = SyncDashboard(home.path());
  // ElementsAre checks the order as well, and the unknown www/other page is neither listed nor
  // removed.
  EXPECT_THAT(changed, ElementsAre(".openclaw/lib/vandu-ai.js", "api-server.js", "www/brand/index.html"));
  EXPECT_EQ(home.read("api-server.js"), builtIn("api-server.js"));
  EXPECT_EQ(home.read("www/other/index.html"), "not ours");
  EXPECT_TRUE(SyncDashboard(home.path()).empty());
}

TEST(DashboardFiles, RewrittenFileKeepsItsMode) {
  TempHome home;
  // 0600 is stricter than what a newly made file gets under the usual umask, so a file replaced
  // without carrying its mode over would show.
  home.write("api-server.js", "old", 0600);
  home.write(".vandu/home/user-apps.json", "[]");
  auto changed = SyncDashboard(home.path());
  // Contains rather than an exact list, because the files this home lacks are written in the same
  // run.
  EXPECT_THAT(changed, ::testing::Contains("api-server.js"));
  EXPECT_EQ(bench::fileMode(home.path("api-server.js")), 0600u);
  EXPECT_EQ(home.read("api-server.js"), builtIn("api-server.js"));
}

TEST(DashboardFiles, UnreadableInstalledFileCountsAsDifferent) {
  TempHome home;
  ExtractDashboard(home.path());
  // A folder where the page should be cannot be read as a file: the sync tries to write it.
  std::filesystem::remove(home.path("www/todo/index.html"));
  std::filesystem::create_directory(home.path("www/todo/index.html"));
  try {
    SyncDashboard(home.path());
    FAIL() << "expected the write to fail";
  } catch (const DashboardSyncError& e) {
    EXPECT_EQ(std::string(e.what()), "write " + home.path("www/todo/index.html") + ": is a directory");
    // All other files already match the built-in ones, so nothing was written before the failure.
    EXPECT_TRUE(e.written().empty());
  }
}

TEST(DashboardFiles, FailedTileMigrationKeepsTheOldHomePage) {
  TempHome home;
  // An old home page with a tile, and a registry folder that cannot take the file.
  std::string page = "<a class=\"app-tile tile-green\" href=\"/apps/notes/\"><h3>Notes</h3></a>";
  home.write("www/index.html", page);
  home.write("api-server.js", "old");
  // A plain file in the folder's place stops the registry write even for root, which permission
  // bits would not.
  home.write(".vandu/home", "a file where the folder should be");
  auto changed = SyncDashboard(home.path());
  // The failed migration does not throw; the page is left out of the sync, as overwriting it would
  // lose the only record of the tile.
  EXPECT_THAT(changed, Not(::testing::Contains("www/index.html")));
  EXPECT_EQ(home.read("www/index.html"), page);
}

TEST(DashboardFiles, SyncFailureReportsTheFilesWrittenBeforeIt) {
  TempHome home;
  home.write("api-server.js", "old");
  home.write(".vandu/home/user-apps.json", "[]");
  home.write("www", "a file where the folder should be");
  try {
    SyncDashboard(home.path());
    FAIL() << "expected a failure";
  } catch (const DashboardSyncError& e) {
    // The walk reaches these three before anything under www, where creating the folder fails.
    EXPECT_THAT(e.written(), ElementsAre(".openclaw/lib/vandu-ai.js", "api-server.js", "lib/bundle-gate.js"));
    EXPECT_THAT(std::string(e.what()), HasSubstr("mkdir " + home.path("www")));
  }
}

}  // namespace
}  // namespace vandu::apps
