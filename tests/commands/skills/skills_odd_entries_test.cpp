// `vandu skills sync` with entries in the skills folder that are no regular file or folder: a
// FIFO, links (to /dev/zero, to a file or folder with the bundle's bytes), a skill folder that is
// itself a link, and a ".replaced" that is a link or a file. None is opened or followed: a skill
// folder holding one counts as edited and stays as it is (or, when its SKILL.md is no regular
// file, is reinstalled with the old folder kept aside whole), and a folder kept aside goes to a
// new folder of the sync's own instead of through the odd ".replaced".
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <re2/re2.h>

#include "skills/skill_tree.hpp"
#include "support/bench.hpp"
#include "support/spawn.hpp"

namespace vandu::bench::skills_odd_entries {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct SkillsOddEntries : ::testing::Test {
  CliRunner cli;
  TempDir outside;

  // The sync, with its address space bounded (outside sanitizer runs) so that a read of an
  // endless file fails at once rather than after gigabytes.
  RunResult sync() {
    std::vector<std::string> args = {"skills", "sync", "--from-bundled", "--no-color"};
    if (detail::sanitizerRun()) return cli.run(args);
    args.insert(args.begin(), {"--as=2147483648", VANDU_BIN});
    cli.setProgram("prlimit");
    RunResult r = cli.run(args);
    cli.setProgram(VANDU_BIN);
    return r;
  }
  std::string skillsDir(const std::string& rel = "") { return cli.home().path(".openclaw/skills" + rel); }
};

TEST_F(SkillsOddEntries, AFolderHoldingNoRegularFileCountsAsEditedAndStays) {
  ASSERT_EQ(sync().exitCode, 0);
  const std::string zip = skillsDir("/vandu-zip");
  const std::string skillText = readFile(zip + "/SKILL.md");
  writeFile(outside.path("copy/SKILL.md"), skillText);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<bool(const std::string& dir)> stays;  // the odd entry is in `dir` as it was made
    bool keptAside = false;  // no regular SKILL.md: reinstalled, the old folder kept aside whole
  } cases[] = {
      {"a FIFO nobody writes to", [&] { ASSERT_EQ(::mkfifo((zip + "/pipe").c_str(), 0644), 0); },
       [&](const std::string& dir) {
         struct stat st {};
         return ::lstat((dir + "/pipe").c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
       }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", zip + "/zero"); },
       [&](const std::string& dir) { return fs::is_symlink(dir + "/zero"); }},
      {"SKILL.md a link to a file with the bundle's bytes",
       [&] {
         fs::remove(zip + "/SKILL.md");
         fs::create_symlink(outside.path("copy/SKILL.md"), zip + "/SKILL.md");
       },
       [&](const std::string& dir) { return fs::is_symlink(dir + "/SKILL.md"); }, true},
      {"the skill folder a link to a copy of the bundle's tree",
       [&] {
         fs::remove_all(zip);
         fs::create_symlink(outside.path("copy"), zip);
       },
       [&](const std::string& dir) {
         return fs::is_symlink(dir) && readFile(outside.path("copy/SKILL.md")) == skillText;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(zip);
    fs::remove_all(skillsDir("/.replaced"));
    ASSERT_EQ(sync().exitCode, 0);
    c.make();
    RunResult r = sync();
    ASSERT_FALSE(r.timedOut) << r;
    ASSERT_EQ(r.exitCode, 0) << r;
    if (c.keptAside) {
      std::string kept;
      ASSERT_TRUE(RE2::PartialMatch(r.out, "is kept in (" + RE2::QuoteMeta(skillsDir("/.replaced/")) + R"(\S+)\n)", &kept))
          << r;
      EXPECT_TRUE(c.stays(kept));
      EXPECT_EQ(skills::hashOnDiskSkill(zip), skills::hashEmbeddedSkill("vandu-zip"));
    } else {
      EXPECT_THAT(r.out, HasSubstr("! Skill \"vandu-zip\" has local edits")) << r;
      EXPECT_TRUE(c.stays(zip));
      EXPECT_FALSE(fileExists(skillsDir("/.replaced")));
      RunResult again = sync();
      EXPECT_EQ(again.exitCode, 0) << again;
      EXPECT_THAT(again.out, HasSubstr("! Skill \"vandu-zip\" has local edits")) << again;
    }
    if (fs::is_symlink(zip)) fs::remove(zip);
  }
}

TEST_F(SkillsOddEntries, AReplacedThatIsNoFolderIsNeitherFollowedNorInTheWay) {
  ASSERT_EQ(sync().exitCode, 0);
  const std::string keep = skillsDir("/.replaced");
  // An old tree of vandu-zip that holds a set-up, in a folder elsewhere, and a staging folder
  // that a killed sync left with the tree's mark: the sweep that puts marked set-ups back must
  // not look for the tree through the link.
  const std::string marked = outside.path("marked/vandu-zip-20260101T000000Z");
  auto markOldTree = [&] {
    writeFile(marked + "/node_modules/dep/index.js", "module.exports = 1;\n");
    writeFile(marked + "/package-lock.json", "{}\n");
    struct stat st {};
    ASSERT_EQ(::stat(marked.c_str(), &st), 0);
    writeFile(skillsDir("/.vandu-stage-Ab12Cd/.vandu-old-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) +
                        "-vandu-zip"),
              "");
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<bool()> stays;
  } cases[] = {
      {"a link to a folder elsewhere", [&] { fs::create_symlink(outside.path("elsewhere"), keep); },
       [&] { return fs::is_symlink(keep) && fs::is_empty(outside.path("elsewhere")); }},
      {"a regular file", [&] { writeFile(keep, "not a folder"); },
       [&] { return fs::is_regular_file(fs::symlink_status(keep)) && readFile(keep) == "not a folder"; }},
      {"a dangling link", [&] { fs::create_symlink(outside.path("nowhere"), keep); },
       [&] { return fs::is_symlink(keep) && !fs::exists(outside.path("nowhere")); }},
      {"a link to a folder holding a marked old tree",
       [&] {
         markOldTree();
         fs::create_symlink(outside.path("marked"), keep);
       },
       [&] {
         return fs::is_symlink(keep) && fileExists(marked + "/node_modules/dep/index.js") &&
                fileExists(marked + "/package-lock.json");
       }},
  };
  fs::create_directories(outside.path("elsewhere"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(skillsDir())) {
      if (e.path().filename().string().rfind(".replaced", 0) == 0) fs::remove_all(e.path());
    }
    ASSERT_EQ(sync().exitCode, 0);
    c.make();
    // vandu-zip turned off by renaming its SKILL.md, with a note of the user's: reinstalled, its
    // old folder kept aside. vandu-team deleted: installed again in the same run.
    const std::string zip = skillsDir("/vandu-zip");
    fs::rename(zip + "/SKILL.md", zip + "/SKILL.md.off");
    writeFile(zip + "/mine.md", "my notes");
    fs::remove_all(skillsDir("/vandu-team"));

    RunResult r = sync();
    ASSERT_EQ(r.exitCode, 0) << r;
    std::string kept;
    EXPECT_TRUE(RE2::PartialMatch(r.out,
                                  "! Skill \"vandu-zip\" was reinstalled; its previous folder held files no skill sync "
                                  "put there and is kept in (" +
                                      RE2::QuoteMeta(keep) + R"(-[A-Za-z0-9]{6}/vandu-zip-\d{8}T\d{6}Z)\n)",
                                  &kept))
        << r;
    EXPECT_THAT(r.out, HasSubstr("✓ Installed 2 skill(s) from embedded bundle\n")) << r;
    EXPECT_EQ(readFile(kept + "/mine.md"), "my notes");
    EXPECT_TRUE(fileExists(kept + "/SKILL.md.off"));
    EXPECT_TRUE(c.stays());
    EXPECT_EQ(skills::hashOnDiskSkill(zip), skills::hashEmbeddedSkill("vandu-zip"));
    EXPECT_EQ(skills::hashOnDiskSkill(skillsDir("/vandu-team")), skills::hashEmbeddedSkill("vandu-team"));
  }
}

}  // namespace
}  // namespace vandu::bench::skills_odd_entries
