// What the built-in skill sync does with a folder that differs from both the bundle and its
// record: a folder turned off by renaming its SKILL.md and edited is reinstalled with the old folder
// kept aside whole; an install an older sync cut short (the bundle's own bytes with files missing,
// or its temporary files left) is repaired; a cut-short folder holding a file of the user's stays;
// and what `npm install` makes in a skill folder is no edit and stays across an update.
#include <filesystem>
#include <functional>

#include <re2/re2.h>

#include "skills/embedded_sync.hpp"
#include "skills/skill_tree.hpp"
#include "support/bench.hpp"

namespace vandu::skills {
namespace {

namespace fs = std::filesystem;
using bench::TempDir;
using bench::fileExists;
using bench::readFile;
using bench::writeFile;

// Every file below `dir` (relative path → bytes); links are listed by their target's text.
std::map<std::string, std::string> repairTreeFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).generic_string();
    if (e.is_symlink()) files[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) files[rel] = readFile(e.path().string());
  }
  return files;
}

std::vector<std::string> repairListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// vandu-lighthouse: SKILL.md, package.json and scripts/audit.js, and a skill whose SKILL.md asks
// for `npm install` in its folder.
const std::string kRepairSkill = "vandu-lighthouse";

struct RepairCase {
  std::string what;
  // Changes the freshly synced folder; returns nothing.
  std::function<void(const std::string& dir)> change;
  bool dropRecord;         // as if no sync had recorded the folder
  bool recordChanged;      // the changed folder recorded as the tree a sync put there
  std::string action;      // of the skill in the next sync
  bool keptAside;          // the changed folder moved whole under .replaced/
  bool reinstalled;        // the folder then holds the bundle's tree (apart from set-up files)
  std::map<std::string, std::string> stays{};  // files that must be there afterwards, with these bytes
};

TEST(SkillFolderRepair, FoldersThatDifferFromBundleAndRecord) {
  const RepairCase cases[] = {
      {"SKILL.md renamed to turn the skill off and the script edited",
       [](const std::string& dir) {
         fs::rename(dir + "/SKILL.md", dir + "/SKILL.md.off");
         writeFile(dir + "/scripts/audit.js", "// my own fix\n");
       },
       false, false, "installed", true, true},
      {"cut short by an older sync: the script missing, nothing recorded",
       [](const std::string& dir) { fs::remove(dir + "/scripts/audit.js"); }, true, false, "installed", false, true},
      {"an older sync's temporary files left beside the files it was writing",
       [](const std::string& dir) {
         writeFile(dir + "/.SKILL.md.tmp-a1B2c3", "---\nname: vandu-light");
         writeFile(dir + "/scripts/.audit.js.tmp-Zz9Yy8", "");
         fs::remove(dir + "/package.json");
       },
       true, false, "installed", false, true},
      {"cut short, and a file of the user's added",
       [](const std::string& dir) {
         fs::remove(dir + "/scripts/audit.js");
         writeFile(dir + "/notes.md", "mine");
       },
       true, false, "skipped-locally-edited", false, false, {{"notes.md", "mine"}}},
      {"a temporary name that no sync writes",
       [](const std::string& dir) { writeFile(dir + "/.notes.md.tmp-a1B2c3", "mine"); }, true, false,
       "skipped-locally-edited", false, false, {{".notes.md.tmp-a1B2c3", "mine"}}},
      {"the skill's own set-up ran (npm install)",
       [](const std::string& dir) {
         writeFile(dir + "/node_modules/lighthouse/index.js", "module.exports = 1;\n");
         fs::create_directories(dir + "/node_modules/.bin");
         fs::create_symlink("../lighthouse/index.js", dir + "/node_modules/.bin/lighthouse");
         writeFile(dir + "/package-lock.json", "{\"lockfileVersion\": 3}\n");
       },
       false, false, "up-to-date", false, true,
       {{"node_modules/lighthouse/index.js", "module.exports = 1;\n"},
        {"node_modules/.bin/lighthouse", "-> ../lighthouse/index.js"},
        {"package-lock.json", "{\"lockfileVersion\": 3}\n"}}},
      {"the set-up ran on an older tree, then the bundle changed",
       [](const std::string& dir) {
         writeFile(dir + "/SKILL.md", readFile(dir + "/SKILL.md") + "\nAn older text.\n");
         writeFile(dir + "/node_modules/lighthouse/index.js", "module.exports = 1;\n");
         writeFile(dir + "/package-lock.json", "{\"lockfileVersion\": 3}\n");
       },
       false, true, "updated", false, true,
       {{"node_modules/lighthouse/index.js", "module.exports = 1;\n"}, {"package-lock.json", "{\"lockfileVersion\": 3}\n"}}},
  };
  const std::string fresh = hashEmbeddedSkill(kRepairSkill);
  TempDir ref;
  extractSkill(kRepairSkill, ref.path());
  const auto bundled = repairTreeFiles(ref.path(kRepairSkill));
  ASSERT_EQ(bundled.count("scripts/audit.js"), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const std::string dest = home.path(".openclaw/skills");
    const std::string dir = dest + "/" + kRepairSkill;
    const std::string versionsPath = home.path(".vandu/skill-versions.json");
    SyncBundledSkills(home.path(), dest);
    c.change(dir);
    auto v = loadSkillVersions(versionsPath);
    if (c.dropRecord) v.skills.erase(kRepairSkill);
    if (c.recordChanged) {
      // The tree before the set-up ran is what the older sync recorded.
      TempDir copy;
      fs::copy(dir, copy.path("t"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      fs::remove_all(copy.path("t/node_modules"));
      fs::remove(copy.path("t/package-lock.json"));
      v.skills[kRepairSkill] = hashOnDiskSkill(copy.path("t"));
    }
    saveSkillVersions(versionsPath, v);
    const auto before = repairTreeFiles(dir);

    std::string action;
    for (const auto& r : SyncBundledSkills(home.path(), dest)) {
      if (r.Name == kRepairSkill) action = r.Action;
    }
    EXPECT_EQ(action, c.action);

    const std::vector<std::string> kept = repairListDir(dest + "/.replaced");
    if (c.keptAside) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(RE2::FullMatch(kept[0], kRepairSkill + R"(-\d{8}T\d{6}Z)")) << kept[0];
      EXPECT_EQ(repairTreeFiles(dest + "/.replaced/" + kept[0]), before);
    } else {
      EXPECT_EQ(kept, std::vector<std::string>{});
    }
    auto after = repairTreeFiles(dir);
    for (const auto& [rel, bytes] : c.stays) {
      EXPECT_EQ(after[rel], bytes) << rel;
      after.erase(rel);
    }
    if (c.reinstalled) {
      // Only the bundle's files besides what must stay: no temporary file, no renamed SKILL.md.
      EXPECT_EQ(after, bundled);
      EXPECT_EQ(loadSkillVersions(versionsPath).skills[kRepairSkill], fresh);
    } else {
      EXPECT_EQ(repairTreeFiles(dir), before);
    }
    // The next sync finds nothing more to do, and never takes .replaced for a skill.
    for (const auto& r : SyncBundledSkills(home.path(), dest)) {
      if (r.Name == kRepairSkill) EXPECT_EQ(r.Action, c.action == "skipped-locally-edited" ? c.action : "up-to-date");
      else EXPECT_EQ(r.Action, "up-to-date") << r.Name;
    }
  }
}

}  // namespace
}  // namespace vandu::skills
