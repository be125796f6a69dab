// `vandu skills sync` and the user's work: a replaced folder that held files of its own is kept and
// named in the output; a release update keeps what the skill's own `npm install` made; a failed
// write of the shared library fails the command; and the release sync holds the skills' lock from
// before its download to its last write.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "base/fs.hpp"
#include "skills/skill_tree.hpp"
#include "support/bench.hpp"
#include "skills_release.hpp"

namespace vandu::bench {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct SkillsKeptWork : ::testing::Test {
  FakeAPI api;
  CliRunner cli{api};
  RunResult sync(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"skills", "sync", "--no-color"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli.run(args);
  }
  std::string skillDir(const std::string& rel = "") { return cli.home().path(".openclaw/skills" + rel); }
};

// A skill turned off by renaming its SKILL.md, with a file edited: reinstalled, and the old folder
// kept whole under .replaced/, named in the output.
TEST_F(SkillsKeptWork, AReplacedFolderWithFilesOfItsOwnIsKeptAndNamed) {
  ASSERT_EQ(sync({"--from-bundled"}).exitCode, 0);
  const std::string zip = skillDir("/vandu-zip");
  const std::string text = readFile(zip + "/SKILL.md");
  fs::rename(zip + "/SKILL.md", zip + "/SKILL.md.disabled");
  writeFile(zip + "/my-notes.md", "only here");

  RunResult r = sync({"--from-bundled"});
  ASSERT_EQ(r.exitCode, 0) << r;
  std::string kept;
  ASSERT_TRUE(RE2::FullMatch(r.out,
                             "✓ Installed 1 skill\\(s\\) from embedded bundle\n"
                             "! Skill \"vandu-zip\" was reinstalled; its previous folder held files no skill sync put "
                             "there and is kept in (" +
                                 RE2::QuoteMeta(skillDir("/.replaced/vandu-zip-")) + R"(\d{8}T\d{6}Z)\n)",
                             &kept))
      << r;
  EXPECT_EQ(readFile(kept + "/SKILL.md.disabled"), text);
  EXPECT_EQ(readFile(kept + "/my-notes.md"), "only here");
  EXPECT_EQ(skills::hashOnDiskSkill(zip), skills::hashEmbeddedSkill("vandu-zip"));

  // The kept folder is no skill of the sync's: the next run has nothing to say about it.
  RunResult again = sync({"--from-bundled"});
  EXPECT_EQ(again.out, "✓ Skills already up to date (embedded bundle)\n") << again;
  EXPECT_TRUE(fileExists(kept + "/my-notes.md"));
}

// What the skill's own set-up makes (node_modules/, package-lock.json) is no local edit: the next
// release updates the skill and keeps them.
TEST_F(SkillsKeptWork, AReleaseUpdateKeepsWhatTheSkillsOwnSetUpMade) {
  TempDir work;
  skills_release::serveRelease(api, work, "v1", "vandu-web-scraper",
                               {{"SKILL.md", "---\nname: vandu-web-scraper\ndescription: v1\n---\n"},
                                {"package.json", "{\"name\": \"scraper\"}\n"}});
  ASSERT_EQ(sync().exitCode, 0);
  const std::string dir = skillDir("/vandu-web-scraper");
  writeFile(dir + "/node_modules/puppeteer-core/index.js", "module.exports = {};\n");
  writeFile(dir + "/package-lock.json", "{\"lockfileVersion\": 3}\n");
  RunResult same = sync();
  EXPECT_EQ(same.out, "✓ Skills already up to date (remote release)\n") << same;

  const std::string v2 = skills_release::serveRelease(api, work, "v2", "vandu-web-scraper",
                                                      {{"SKILL.md", "---\nname: vandu-web-scraper\ndescription: v2\n---\n"},
                                                       {"package.json", "{\"name\": \"scraper\"}\n"}});
  RunResult r = sync();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Updated 1 skill(s) from remote release\n") << r;
  EXPECT_THAT(readFile(dir + "/SKILL.md"), HasSubstr("description: v2"));
  EXPECT_EQ(readFile(dir + "/node_modules/puppeteer-core/index.js"), "module.exports = {};\n");
  EXPECT_EQ(readFile(dir + "/package-lock.json"), "{\"lockfileVersion\": 3}\n");
  EXPECT_EQ(skills::loadSkillVersions(cli.home().path(".vandu/skill-versions.json")).skills["vandu-web-scraper"], v2);
  EXPECT_FALSE(fileExists(skillDir("/.replaced")));
}

// The skills are in place but the shared library they name cannot be written: the command fails.
TEST_F(SkillsKeptWork, AFailedWriteOfTheSharedLibraryFailsTheCommand) {
  writeFile(cli.home().path(".openclaw/workspace/skills"), "a file where the folder belongs");
  RunResult r = sync({"--from-bundled"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "✓ Installed 45 skill(s) from embedded bundle\n") << r;
  EXPECT_THAT(r.err, HasSubstr("workspace skill sync failed: ")) << r;
}

// Whether a process waits for a flock on the file `path` (a blocked entry of /proc/locks on its
// inode).
bool someoneWaitsForLock(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The release sync takes the skills' lock before it downloads or writes anything: while another
// sync holds it, it waits (no tarball fetched, nothing installed), and goes on once it is free.
TEST_F(SkillsKeptWork, TheReleaseSyncWaitsForTheSkillsLock) {
  TempDir work;
  skills_release::serveRelease(api, work, "v1", "vandu-zip", {{"SKILL.md", "---\nname: vandu-zip\ndescription: v1\n---\n"}});
  const std::string versions = cli.home().path(".vandu/skill-versions.json");
  fs::create_directories(cli.home().path(".vandu"));
  std::optional<base::FileLock> held(base::FileLock::forFile(versions));

  auto run = std::async(std::launch::async, [&] { return sync(); });
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
  bool waited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((waited = someoneWaitsForLock(held->path()))) break;
    if (run.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  EXPECT_TRUE(waited) << "the release sync did not wait for the lock";
  EXPECT_EQ(api.count("GET", "/skills/v1.tgz"), 0u);
  EXPECT_FALSE(fileExists(skillDir("/vandu-zip")));

  held.reset();
  RunResult r = run.get();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Installed 1 skill(s) from remote release\n") << r;
  EXPECT_EQ(api.count("GET", "/skills/v1.tgz"), 1u);
}

}  // namespace
}  // namespace vandu::bench
