// The tree hash and the versions files of the skill syncs.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "skills/skill_tree.hpp"
#include "support/bench.hpp"

namespace vandu::skills {
namespace {

using bench::TempDir;
using bench::readFile;
using bench::writeFile;

TreeWalk walkOf(std::vector<std::pair<std::string, std::string>> files) {
  return [files](const TreeVisitor& visit) {
    for (const auto& [rel, data] : files) visit(rel, data);
  };
}

TEST(SkillTreeHash, FeedsNameLengthAndBytesInPathOrder) {
  // The worked example: SKILL.md holding "abc".
  EXPECT_EQ(hashSkillTree(walkOf({{"SKILL.md", "abc"}})),
            "14b245f4c4920e1a9e5b0587ac15ef843966171bbcbf706364ef401da5d950e8");
  // Walk order does not matter; a rename does; bytes moved across a file boundary do.
  const auto base = hashSkillTree(walkOf({{"a", "xy"}, {"b", "z"}}));
  EXPECT_EQ(hashSkillTree(walkOf({{"b", "z"}, {"a", "xy"}})), base);
  EXPECT_NE(hashSkillTree(walkOf({{"a", "xy"}, {"c", "z"}})), base);
  EXPECT_NE(hashSkillTree(walkOf({{"a", "x"}, {"b", "yz"}})), base);
  // No files: the SHA-256 of empty input, never "".
  EXPECT_EQ(hashSkillTree(walkOf({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SkillTreeHash, OnDiskTreesMatchTheWalkOfTheirFiles) {
  TempDir dir;
  EXPECT_EQ(hashOnDiskSkill(dir.path("missing")), "");
  writeFile(dir.path("s/SKILL.md"), "abc");
  writeFile(dir.path("s/scripts/list.sh"), "echo");
  bench::makeDirs(dir.path("s/empty/deeper"));
  EXPECT_EQ(hashOnDiskSkill(dir.path("s")), hashSkillTree(walkOf({{"SKILL.md", "abc"}, {"scripts/list.sh", "echo"}})));
  // Only empty folders: like a folder without files. A mode change is not an edit.
  bench::makeDirs(dir.path("e/x/y"));
  EXPECT_EQ(hashOnDiskSkill(dir.path("e")), hashSkillTree(walkOf({})));
  ::chmod(dir.path("s/SKILL.md").c_str(), 0600);
  EXPECT_EQ(hashOnDiskSkill(dir.path("s")), hashSkillTree(walkOf({{"SKILL.md", "abc"}, {"scripts/list.sh", "echo"}})));
}

// Only regular files and folders are read, and no link is followed: anything else in a skill
// folder (or in place of it) gives a hash that no tree of regular files has, so the folder can
// match neither its source nor its record. The entries are never opened: a FIFO does not hold
// the walk, a link to /dev/zero is not read.
TEST(SkillTreeHash, EntriesThatAreNoRegularFileMakeTheFolderDiffer) {
  TempDir dir;
  writeFile(dir.path("src/SKILL.md"), "abc");
  writeFile(dir.path("src/scripts/list.sh"), "echo");
  const std::string files = hashSkillTree(walkOf({{"SKILL.md", "abc"}, {"scripts/list.sh", "echo"}}));
  struct Case {
    const char* what;
    std::function<void(const std::string& skill)> make;  // given the skill folder's path
  } cases[] = {
      {"SKILL.md a link to a file with the same bytes",
       [&](const std::string& s) {
         writeFile(s + "/scripts/list.sh", "echo");
         ASSERT_EQ(::symlink(dir.path("src/SKILL.md").c_str(), (s + "/SKILL.md").c_str()), 0);
       }},
      {"scripts a link to a folder with the same files",
       [&](const std::string& s) {
         writeFile(s + "/SKILL.md", "abc");
         ASSERT_EQ(::symlink(dir.path("src/scripts").c_str(), (s + "/scripts").c_str()), 0);
       }},
      {"a link to /dev/zero",
       [&](const std::string& s) {
         writeFile(s + "/SKILL.md", "abc");
         writeFile(s + "/scripts/list.sh", "echo");
         ASSERT_EQ(::symlink("/dev/zero", (s + "/zero").c_str()), 0);
       }},
      {"a FIFO nobody writes to",
       [&](const std::string& s) {
         writeFile(s + "/SKILL.md", "abc");
         writeFile(s + "/scripts/list.sh", "echo");
         ASSERT_EQ(::mkfifo((s + "/scripts/pipe").c_str(), 0644), 0);
       }},
      {"the skill folder a link to a folder with the same files",
       [&](const std::string& s) { ASSERT_EQ(::symlink(dir.path("src").c_str(), s.c_str()), 0); }},
      {"a file where the skill folder belongs", [&](const std::string& s) { writeFile(s, "abc"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string skill = dir.path("case" + std::to_string(n++));
    c.make(skill);
    std::string hash;
    ASSERT_NO_THROW(hash = hashOnDiskSkill(skill));
    EXPECT_NE(hash, "");
    EXPECT_NE(hash, files);
    EXPECT_NE(hash, hashSkillTree(walkOf({{"SKILL.md", "abc"}})));
    EXPECT_NE(hash, hashSkillTree(walkOf({{"SKILL.md", "abc"}, {"scripts/list.sh", "echo"}, {"zero", ""}})));
  }
}

TEST(SkillVersionsFile, LoadsLenientlyAndWritesSortedWithoutNewline) {
  TempDir dir;
  const std::string path = dir.path("home/.vandu/skill-versions.json");
  struct Case {
    const char* content;
    int64_t version;
    size_t skills;
  } cases[] = {
      {nullptr, 1, 0},                                   // missing
      {"not json", 1, 0},                                // not JSON
      {R"({"version": 3})", 3, 0},                       // no skills
      {R"({"version": 2, "skills": null})", 2, 0},       // null skills
      {R"({"version": 1, "skills": {"a": "h"}})", 1, 1}  // normal
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    if (c.content) writeFile(path, c.content);
    const auto v = loadSkillVersions(path);
    EXPECT_EQ(v.version, c.version) << (c.content ? c.content : "missing");
    EXPECT_EQ(v.skills.size(), c.skills) << (c.content ? c.content : "missing");
  }
  // The release's records: kept when they are an object of strings, else read as none (the
  // folders' own records stay).
  writeFile(path, R"({"release": {"a": "h"}, "skills": {"a": "h", "b": "g"}, "version": 1})");
  EXPECT_EQ(loadSkillVersions(path).release, (std::map<std::string, std::string>{{"a", "h"}}));
  EXPECT_TRUE(loadSkillVersions(path).recordedFromRelease("a"));
  EXPECT_FALSE(loadSkillVersions(path).recordedFromRelease("b"));
  writeFile(path, R"({"release": {"a": 1}, "skills": {"a": "h"}, "version": 1})");
  EXPECT_TRUE(loadSkillVersions(path).release.empty());
  EXPECT_EQ(loadSkillVersions(path).skills.size(), 1u);

  writeFile(path, R"({"version": 3})");
  auto v = loadSkillVersions(path);
  v.skills["zeta"] = "2";
  v.skills["alpha"] = "1";
  ::unlink(path.c_str());
  ::rmdir(dir.path("home/.vandu").c_str());
  saveSkillVersions(path, v);
  EXPECT_EQ(readFile(path), "{\n  \"skills\": {\n    \"alpha\": \"1\",\n    \"zeta\": \"2\"\n  },\n  \"version\": 3\n}");
  EXPECT_EQ(bench::fileMode(path), 0644u);
  v.release["alpha"] = "1";
  saveSkillVersions(path, v);
  EXPECT_EQ(readFile(path), "{\n  \"release\": {\n    \"alpha\": \"1\"\n  },\n  \"skills\": {\n    \"alpha\": \"1\",\n"
                            "    \"zeta\": \"2\"\n  },\n  \"version\": 3\n}");
}

}  // namespace
}  // namespace vandu::skills
