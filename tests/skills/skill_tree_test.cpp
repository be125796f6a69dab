// The tree hash and the versions files of the skill syncs.
#include <sys/stat.h>
#include <unistd.h>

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
  // A link to a file is read through; a link to a folder fails the hash.
  bench::makeDirs(dir.path("l"));
  ASSERT_EQ(::symlink(dir.path("s/SKILL.md").c_str(), dir.path("l/SKILL.md").c_str()), 0);
  EXPECT_EQ(hashOnDiskSkill(dir.path("l")), hashSkillTree(walkOf({{"SKILL.md", "abc"}})));
  ASSERT_EQ(::symlink(dir.path("s/scripts").c_str(), dir.path("l/scripts").c_str()), 0);
  EXPECT_THROW(hashOnDiskSkill(dir.path("l")), std::exception);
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
  writeFile(path, R"({"version": 3})");
  auto v = loadSkillVersions(path);
  v.skills["zeta"] = "2";
  v.skills["alpha"] = "1";
  ::unlink(path.c_str());
  ::rmdir(dir.path("home/.vandu").c_str());
  saveSkillVersions(path, v);
  EXPECT_EQ(readFile(path), "{\n  \"skills\": {\n    \"alpha\": \"1\",\n    \"zeta\": \"2\"\n  },\n  \"version\": 3\n}");
  EXPECT_EQ(bench::fileMode(path), 0644u);
}

}  // namespace
}  // namespace vandu::skills
