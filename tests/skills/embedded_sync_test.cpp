// The sync of the built-in skills and workspace skills into the agent's folders.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "skills/embedded_sync.hpp"
#include "skills/skill_tree.hpp"
#include "support/bench.hpp"

namespace vandu::skills {
namespace {

using bench::TempDir;
using bench::fileExists;
using bench::readFile;
using bench::writeFile;

// Maps each skill's name to its action. A later result for the same name would overwrite an
// earlier one, so tests that care about the number of results check the vector's size. Looking up
// a name that is not there with [] yields an empty string, which fails the comparison instead of
// crashing.
std::map<std::string, std::string> actions(const std::vector<SkillSyncResult>& results) {
  std::map<std::string, std::string> m;
  for (const auto& r : results) m[r.Name] = r.Action;
  return m;
}

// Each test gets a new fixture and so an empty home folder. The members are initialised in the
// order written: home must stay first, since dest and versions are built from it.
struct EmbeddedSync : ::testing::Test {
  TempDir home;
  std::string dest = home.path(".openclaw/skills");
  // The record the sync keeps below the home folder it is given: skill name to the hash of the
  // tree it put there.
  std::string versions = home.path(".vandu/skill-versions.json");
  std::vector<std::string> names = listEmbeddedSkills();
  std::string skill = "vandu-claude-code";  // a bundled skill with nested files
};

TEST_F(EmbeddedSync, FirstRunInstallsEverySkillAndSecondRunFindsThemCurrent) {
  ASSERT_FALSE(names.empty());
  // Only compares the two ends; the loop below is what holds the results to the order of
  // listEmbeddedSkills.
  ASSERT_EQ(names.front() <= names.back(), true);
  auto first = SyncBundledSkills(home.path(), dest);
  ASSERT_EQ(first.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(first[i].Name, names[i]);
    EXPECT_EQ(first[i].Action, "installed");
    EXPECT_EQ(first[i].NewHash, hashEmbeddedSkill(names[i]));
    // The hash of the files on disk equals that of the embedded bytes. The later runs depend on
    // this: were the two computed differently, a fresh install would look edited.
    EXPECT_EQ(hashOnDiskSkill(dest + "/" + names[i]), first[i].NewHash);
  }
  EXPECT_EQ(bench::fileMode(dest + "/" + skill + "/files/cl"), 0644u);  // never executable
  EXPECT_EQ(loadSkillVersions(versions).skills.size(), names.size());
  for (const auto& r : SyncBundledSkills(home.path(), dest)) EXPECT_EQ(r.Action, "up-to-date") << r.Name;
}

TEST_F(EmbeddedSync, EditedFoldersAreLeftAloneAndDeletedOnesComeBack) {
  SyncBundledSkills(home.path(), dest);
  // Two kinds of edit at once, a changed file and an added one. The tree's hash then matches
  // neither the record nor the bundle.
  writeFile(dest + "/" + skill + "/SKILL.md", "my own notes");
  writeFile(dest + "/" + skill + "/extra.txt", "x");
  auto r = actions(SyncBundledSkills(home.path(), dest));
  EXPECT_EQ(r[skill], "skipped-locally-edited");
  EXPECT_EQ(readFile(dest + "/" + skill + "/SKILL.md"), "my own notes");
  // A skip must not record the edited tree's hash. If it did, this run would see an unedited tree
  // older than the bundle and replace the user's notes.
  EXPECT_EQ(actions(SyncBundledSkills(home.path(), dest))[skill], "skipped-locally-edited");  // on every run
  // Deleting the whole folder is how a user gets the bundled skill back. A missing folder
  // therefore has to be checked for even when the skill is still recorded.
  std::filesystem::remove_all(dest + "/" + skill);
  EXPECT_EQ(actions(SyncBundledSkills(home.path(), dest))[skill], "installed");
}

TEST_F(EmbeddedSync, FoldersFoundBeforeTheFirstSyncAreRecordedOnlyWhenEqual) {
  // Puts the bundle's tree in place without the sync, so there is a folder but no versions file
  // yet.
  extractSkill(skill, dest);
  bench::makeDirs(dest + "/unrelated");  // never recorded, never touched
  auto r = SyncBundledSkills(home.path(), dest);
  EXPECT_EQ(actions(r)[skill], "up-to-date");
  EXPECT_TRUE(fileExists(dest + "/unrelated"));

  // A second home, so that the record written by the first half cannot influence this one. The
  // destination is passed separately and need not lie below .openclaw.
  TempDir other;
  const std::string dest2 = other.path("skills");
  extractSkill(skill, dest2);
  writeFile(dest2 + "/" + skill + "/SKILL.md", "changed");
  auto r2 = SyncBundledSkills(other.path(), dest2);
  EXPECT_EQ(actions(r2)[skill], "skipped-locally-edited");
  // With the changed tree recorded, the next run would take it for an older install and overwrite
  // it.
  EXPECT_EQ(loadSkillVersions(other.path(".vandu/skill-versions.json")).skills.count(skill), 0u);
}

TEST_F(EmbeddedSync, AnUneditedOlderTreeIsReplacedWhole) {
  // The folder as an older executable left it, with its hash recorded.
  writeFile(dest + "/" + skill + "/SKILL.md", "old text");
  // The bundle has no such file. Copying the new files over the old folder would leave it behind,
  // so its absence afterwards shows that the folder was replaced.
  writeFile(dest + "/" + skill + "/stale.sh", "gone after the update");
  // Taken after both writes: a folder counts as unedited when its hash equals the recorded one,
  // and a file added later would turn this into the edited case.
  const std::string old = hashOnDiskSkill(dest + "/" + skill);
  skillVersions v;
  v.skills[skill] = old;
  saveSkillVersions(versions, v);

  auto results = SyncBundledSkills(home.path(), dest);
  const auto it = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.Name == skill; });
  // Fatal, because the iterator is dereferenced below.
  ASSERT_NE(it, results.end());
  EXPECT_EQ(it->Action, "updated");
  // OldHash comes from the record and LocalHash from the disk. Here they are equal, which is what
  // allows the update.
  EXPECT_EQ(it->OldHash, old);
  EXPECT_EQ(it->LocalHash, old);
  EXPECT_FALSE(fileExists(dest + "/" + skill + "/stale.sh"));
  EXPECT_EQ(loadSkillVersions(versions).skills[skill], hashEmbeddedSkill(skill));
}

TEST_F(EmbeddedSync, OrphansAreRemovedKeptOrForgotten) {
  writeFile(dest + "/retired/SKILL.md", "old");
  writeFile(dest + "/edited/SKILL.md", "old");
  // Three recorded names that the bundle does not have: one whose folder still matches its record,
  // one edited after its hash was taken, and one without a folder, for which the recorded text
  // does not matter.
  skillVersions v;
  v.skills["retired"] = hashOnDiskSkill(dest + "/retired");
  v.skills["edited"] = hashOnDiskSkill(dest + "/edited");
  v.skills["gone"] = "abc";
  saveSkillVersions(versions, v);
  // Has to come after the hash was taken, or the folder would count as unedited and be removed
  // like retired.
  writeFile(dest + "/edited/SKILL.md", "edited since");

  auto results = SyncBundledSkills(home.path(), dest);
  // Orphans are reported in addition to the bundled skills, one result each.
  ASSERT_EQ(results.size(), names.size() + 3);
  auto r = actions(results);
  EXPECT_EQ(r["retired"], "removed-orphan");
  EXPECT_EQ(r["edited"], "kept-orphan-locally-edited");
  EXPECT_EQ(r["gone"], "removed-orphan-already-gone");
  EXPECT_FALSE(fileExists(dest + "/retired"));
  EXPECT_EQ(readFile(dest + "/edited/SKILL.md"), "edited since");
  const auto after = loadSkillVersions(versions).skills;
  EXPECT_EQ(after.count("retired") + after.count("gone"), 0u);
  // The edited orphan stays recorded, so a later sync still knows it as a folder it once installed
  // and not as an unrelated one.
  EXPECT_EQ(after.count("edited"), 1u);
}

TEST_F(EmbeddedSync, RecordedNamesThatAreNotOneFolderAreNeverTouched) {
  // As unedited orphans these would be removed, were the names turned into paths: one beside the
  // skills folder, one below a folder of it.
  const std::string victim = home.path(".openclaw/victim");
  writeFile(victim + "/SKILL.md", "not a skill of the sync");
  writeFile(dest + "/a/b/SKILL.md", "nested");
  skillVersions v;
  // The hashes of victim and a/b are those of the real folders, so both would pass as unedited.
  // Only the form of the name keeps them from being removed.
  v.skills["../victim"] = hashOnDiskSkill(victim);
  v.skills["a/b"] = hashOnDiskSkill(dest + "/a/b");
  v.skills[".."] = hashOnDiskSkill(dest);
  saveSkillVersions(versions, v);

  auto results = SyncBundledSkills(home.path(), dest);
  EXPECT_EQ(results.size(), names.size());  // no orphan results for them
  EXPECT_EQ(readFile(victim + "/SKILL.md"), "not a skill of the sync");
  EXPECT_EQ(readFile(dest + "/a/b/SKILL.md"), "nested");
  const auto after = loadSkillVersions(versions).skills;
  EXPECT_EQ(after.count("../victim") + after.count("a/b") + after.count(".."), 3u);  // left as they stand
}

// A folder recorded at the tree the skills release installed: the built-in sync that runs before
// the release sync (leaveReleaseSkills) leaves it to that sync; asked for the bundle alone, it
// takes the folder back like any folder recorded at another tree.
TEST_F(EmbeddedSync, FoldersRecordedFromTheReleaseAreLeftToTheReleaseSync) {
  const std::string releaseText = "---\nname: vandu-zip\ndescription: from the release\n---\n";
  // Each case changes the state a release sync leaves, then checks two skills: vandu-zip, which
  // the bundle has too, and vandu-extra, which it does not.
  struct Case {
    const char* what;
    bool leaveRelease;
    std::function<void(skillVersions& v)> change;  // after the release tree is in place and recorded
    std::string zipAction;
    bool zipIsRelease;     // the folder still holds the release's tree afterwards
    // Also decides whether the folder of vandu-extra must still exist afterwards.
    std::string orphanAction;
  } cases[] = {
      {"before a release sync", true, [](skillVersions&) {}, "kept-release", true, "kept-release"},
      {"bundle alone", false, [](skillVersions&) {}, "updated", false, "removed-orphan"},
      {"the folder deleted", true, [&](skillVersions&) { std::filesystem::remove_all(dest + "/vandu-zip"); },
       "installed", false, "kept-release"},
      {"the folder edited since", true,
       [&](skillVersions&) { writeFile(dest + "/vandu-zip/mine.md", "notes"); }, "skipped-locally-edited", true,
       "kept-release"},
      {"recorded from the bundle since", true,
       [&](skillVersions& v) { v.release["vandu-zip"] = "an older release tree"; }, "updated", false,
       "kept-release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so both the folders and the record of the case before have to
    // go.
    std::filesystem::remove_all(home.path(".openclaw"));
    std::filesystem::remove_all(home.path(".vandu"));
    // Brings every bundled skill up to date first, which lets the last loop demand that nothing
    // but the two skills changes.
    SyncBundledSkills(home.path(), dest);
    // What a release sync left: vandu-zip at the release's tree, and a skill only the release has.
    writeFile(dest + "/vandu-zip/SKILL.md", releaseText);
    writeFile(dest + "/vandu-extra/SKILL.md", "---\nname: vandu-extra\n---\n");
    // Loaded after that sync, so the records of the other skills survive the save below.
    auto v = loadSkillVersions(versions);
    // The same hash in skills and release marks a folder as installed from the release. The last
    // case changes only the release hash, and the folder is then updated like any unedited older
    // tree.
    for (const char* n : {"vandu-zip", "vandu-extra"}) v.skills[n] = v.release[n] = hashOnDiskSkill(dest + "/" + n);
    const std::string releaseHash = v.skills["vandu-zip"];
    // Runs after the hashes were taken, so a case that edits or deletes the folder leaves the
    // record as it was.
    c.change(v);
    saveSkillVersions(versions, v);
    // Stays zeroed where the case deleted the folder; it is compared only where the release's tree
    // must remain.
    struct stat before {};
    ::stat((dest + "/vandu-zip").c_str(), &before);

    const auto got = actions(SyncBundledSkills(home.path(), dest, c.leaveRelease));
    EXPECT_EQ(got.at("vandu-zip"), c.zipAction);
    EXPECT_EQ(got.at("vandu-extra"), c.orphanAction);
    const auto after = loadSkillVersions(versions);
    if (c.zipIsRelease) {
      EXPECT_EQ(readFile(dest + "/vandu-zip/SKILL.md"), releaseText);
      struct stat now {};
      ::stat((dest + "/vandu-zip").c_str(), &now);
      // Equal bytes would not reveal a folder that was removed and written again; the inode number
      // does.
      EXPECT_EQ(now.st_ino, before.st_ino) << "the folder was replaced";
      EXPECT_EQ(after.skills.at("vandu-zip"), releaseHash);
    } else {
      EXPECT_EQ(hashOnDiskSkill(dest + "/vandu-zip"), hashEmbeddedSkill("vandu-zip"));
      EXPECT_EQ(after.skills.at("vandu-zip"), hashEmbeddedSkill("vandu-zip"));
      // Once the bundle's tree is recorded, the release hash must no longer count, or the next
      // built-in sync would leave this folder alone.
      EXPECT_FALSE(after.recordedFromRelease("vandu-zip"));
    }
    EXPECT_EQ(fileExists(dest + "/vandu-extra/SKILL.md"), c.orphanAction == "kept-release");
    // Nothing else moved: every other skill is current.
    for (const auto& [name, action] : got) {
      if (name != "vandu-zip" && name != "vandu-extra") {
        EXPECT_EQ(action, "up-to-date") << name;
      }
    }
  }
}

TEST(SkillNames, OnlyOnePathComponentNamesAFolder) {
  // Dots inside a name are harmless: a..b is an ordinary folder name, while .. alone is the
  // parent.
  for (const char* good : {"vandu-zip", "a", "A1", "x.y_z-0", "a..b"}) EXPECT_TRUE(isSkillName(good)) << good;
  // A leading dot, hyphen or underscore is enough for a refusal, as is a slash, backslash or space
  // in any place.
  for (const char* bad : {"", ".", "..", "../x", "a/b", ".x", "-x", "_x", "a b", "a\\b", "/abs", "x/"}) {
    EXPECT_FALSE(isSkillName(bad)) << bad;
  }
}

TEST_F(EmbeddedSync, AFailedSaveKeepsTheFoldersAndReportsTheResults) {
  // With a plain file at .vandu the versions file cannot be created below it. Reading the record
  // has to pass as having none, since the error expected is that of the save.
  writeFile(home.path(".vandu"), "a file where the folder belongs");
  try {
    SyncBundledSkills(home.path(), dest);
    FAIL() << "no error";
  } catch (const SkillSyncError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("save skill versions: "));
    // The results travel inside the exception, so a caller can still report what was installed.
    EXPECT_EQ(e.results().size(), names.size());
  }
  // The folders are written before the record and are not rolled back when saving it fails.
  EXPECT_TRUE(fileExists(dest + "/" + skill + "/SKILL.md"));
}

TEST(EmbeddedWorkspaceSync, InstallsTheSharedLibraryAndItsUsageLogger) {
  TempDir home;
  const std::string dest = home.path(".openclaw/workspace/skills");
  auto results = SyncBundledWorkspaceSkills(home.path(), dest);
  // isSkillName refuses a name such as _x, yet this shared folder has to be installed all the
  // same.
  ASSERT_EQ(actions(results)["_lib"], "installed");
  // A versions file of its own keeps the two syncs apart: in a shared one, each would find the
  // other's skills recorded but not in its own bundle, and treat them as orphans.
  EXPECT_EQ(loadSkillVersions(home.path(".vandu/workspace-skill-versions.json")).skills.count("_lib"), 1u);
  for (const char* f : {"auto-login.md", "vandu-app-ops.md", "routing.md", "voice.md", "log-skill-use.sh"}) {
    EXPECT_TRUE(fileExists(dest + "/_lib/" + f)) << f;
  }

  // The logger appends "<UTC>Z <name> invoked" to /tmp/skill-usage.log and always exits 0.
  VANDU_REQUIRE_SANDBOX();
  // The script writes to a fixed path in /tmp, so it runs in a sandbox and its log is read through
  // box.path.
  bench::Sandbox box;
  bench::RunOptions o;
  o.inSandbox = &box;
  auto a = bench::runProgram("bash", {dest + "/_lib/log-skill-use.sh", "vandu-zip"}, o);
  // Without an argument the logger writes the name unknown.
  auto b = bench::runProgram("bash", {dest + "/_lib/log-skill-use.sh"}, o);
  EXPECT_EQ(a.exitCode, 0) << a;
  EXPECT_EQ(b.exitCode, 0) << b;
  const std::string log = readFile(box.path("/tmp/skill-usage.log"));
  // The pattern has to match the whole text: two lines in the order of the runs, so the second run
  // appended and did not overwrite.
  EXPECT_THAT(log, ::testing::MatchesRegex(
                       "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z vandu-zip invoked\n"
                       "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z unknown invoked\n"));
  // A log it cannot write is no failure.
  bench::makeDirs(box.path("/tmp/skill-usage.log.d"));
  ::unlink(box.path("/tmp/skill-usage.log").c_str());
  // A folder at the log's path makes the append fail even for root, whom file permissions would
  // not stop. The log file has to be unlinked first to make room for it.
  bench::makeDirs(box.path("/tmp/skill-usage.log"));
  EXPECT_EQ(bench::runProgram("bash", {dest + "/_lib/log-skill-use.sh", "x"}, o).exitCode, 0);
}

}  // namespace
}  // namespace vandu::skills
