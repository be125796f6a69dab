// `vandu skills sync`: its summary lines, the embedded-only switches, the fallback to the built-in
// bundle on soft failures and the refusal on integrity failures, run on the built binary.
#include <algorithm>
#include <filesystem>

#include "base/crypto.hpp"
#include "skills/skill_tree.hpp"
#include "support/bench.hpp"

namespace vandu::bench {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const kEditWarning = "! Skill \"%s\" has local edits — skipping (delete the dir to re-bundle)\n";

std::string editWarning(const std::string& name) {
  std::string s = kEditWarning;
  s.replace(s.find("%s"), 2, name);
  return s;
}

// Every file below `dir` with its bytes, to show a run left a tree untouched.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().string()] = readFile(e.path().string());
  }
  return files;
}

// The paths the fake service was asked for, for failure messages.
std::string asked(const FakeAPI& api) {
  std::string out;
  for (const auto& r : api.requests()) out += r.method + " " + r.path + "\n";
  return out;
}

struct SkillsSync : ::testing::Test {
  FakeAPI api;
  CliRunner cli{api};

  // --no-color after the command words: before them the pre-parse could take "skills" for the
  // value of an unknown flag and ask the service who the caller is.
  RunResult sync(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"skills", "sync", "--no-color"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli.run(args, [&](RunOptions& o) {
      for (const auto& [k, v] : env) o.env[k] = v;
    });
  }
  std::string skillDir(const std::string& rel = "") { return cli.home().path(".openclaw/skills" + rel); }
};

TEST_F(SkillsSync, EmbeddedRunsReportInstalledUpToDateEditedAndOrphanOnly) {
  RunResult first = sync({"--from-bundled"});
  ASSERT_EQ(first.exitCode, 0) << first;
  EXPECT_EQ(first.out, "✓ Installed 45 skill(s) from embedded bundle\n");
  EXPECT_EQ(first.err, "");

  RunResult again = sync({"--from-bundled"});
  EXPECT_EQ(again.out, "✓ Skills already up to date (embedded bundle)\n") << again;

  // Two edited skills (warned in name order, no "up to date" line) and one deleted skill.
  writeFile(skillDir("/vandu-zip/SKILL.md"), readFile(skillDir("/vandu-zip/SKILL.md")) + "x");
  writeFile(skillDir("/vandu-team/notes.txt"), "mine");
  std::filesystem::remove_all(skillDir("/vandu-refer"));
  RunResult edited = sync({"--from-bundled"});
  EXPECT_EQ(edited.out, "✓ Installed 1 skill(s) from embedded bundle\n" + editWarning("vandu-team") +
                            editWarning("vandu-zip"))
      << edited;
  RunResult onlyEdits = sync({"--from-bundled"});
  EXPECT_EQ(onlyEdits.out, editWarning("vandu-team") + editWarning("vandu-zip")) << onlyEdits;

  // A run whose only change is an orphan removed.
  std::filesystem::remove_all(skillDir("/vandu-zip"));
  std::filesystem::remove_all(skillDir("/vandu-team"));
  sync({"--from-bundled"});
  writeFile(skillDir("/retired/SKILL.md"), "an old skill");
  const std::string versionsPath = cli.home().path(".vandu/skill-versions.json");
  auto v = skills::loadSkillVersions(versionsPath);
  v.skills["retired"] = skills::hashOnDiskSkill(skillDir("/retired"));
  skills::saveSkillVersions(versionsPath, v);
  RunResult orphan = sync({"--from-bundled"});
  EXPECT_EQ(orphan.out, "✓ Skills already up to date (embedded bundle)\n") << orphan;
  EXPECT_FALSE(fileExists(skillDir("/retired")));
  EXPECT_EQ(asked(api), "");  // --from-bundled never asks the service
}

// The edited-skill lines name what brings the folder back under the sync, and it does: removing
// the versions file changes nothing (a folder without a record that differs from its source is
// still an edit), deleting the folder re-bundles it.
TEST_F(SkillsSync, TheEditedSkillHintNamesWhatWorks) {
  ASSERT_EQ(sync({"--from-bundled"}).exitCode, 0);
  struct Case {
    std::string folder;        // the edited folder, below the home folder
    std::string versionsFile;  // its versions file, below the home folder
    std::string warning;       // the line the next sync prints for it
    std::string bundled;       // the bundle's tree hash of that folder
  } cases[] = {
      {".openclaw/skills/vandu-zip", ".vandu/skill-versions.json", editWarning("vandu-zip"),
       skills::hashEmbeddedSkill("vandu-zip")},
      {".openclaw/workspace/skills/_lib", ".vandu/workspace-skill-versions.json",
       "! workspace skill \"_lib\" was edited locally — leaving it alone (delete the dir to re-bundle)\n",
       skills::hashEmbeddedWorkspaceSkill("_lib")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string dir = cli.home().path(c.folder);
    writeFile(dir + "/mine.md", "my notes");
    RunResult edited = sync({"--from-bundled"});
    ASSERT_EQ(edited.exitCode, 0) << edited;
    EXPECT_THAT(edited.out, HasSubstr(c.warning)) << edited;
    EXPECT_THAT(edited.out, ::testing::Not(HasSubstr("skill-versions.json"))) << edited;

    std::filesystem::remove(cli.home().path(c.versionsFile));
    RunResult unrecorded = sync({"--from-bundled"});
    EXPECT_THAT(unrecorded.out, HasSubstr(c.warning)) << unrecorded;
    EXPECT_EQ(readFile(dir + "/mine.md"), "my notes");

    std::filesystem::remove_all(dir);
    RunResult rebundled = sync({"--from-bundled"});
    ASSERT_EQ(rebundled.exitCode, 0) << rebundled;
    EXPECT_THAT(rebundled.out, ::testing::Not(HasSubstr("local"))) << rebundled;
    EXPECT_EQ(skills::hashOnDiskSkill(dir), c.bundled);
  }
}

TEST_F(SkillsSync, OnlyTheExactOffSwitchSkipsTheRelease) {
  api.on("GET", "/skills/manifest.json", 500, "{}");
  RunResult off = sync({}, {{"VANDU_SKILLS_SYNC", "off"}});
  ASSERT_EQ(off.exitCode, 0) << off;
  EXPECT_EQ(off.out, "✓ Installed 45 skill(s) from embedded bundle\n");
  EXPECT_EQ(asked(api), "");

  std::filesystem::remove_all(skillDir());
  RunResult upper = sync({}, {{"VANDU_SKILLS_SYNC", "OFF"}});
  ASSERT_EQ(upper.exitCode, 0) << upper;
  EXPECT_EQ(api.count("GET", "/skills/manifest.json"), 1u);
  EXPECT_EQ(upper.out, "! Remote skill sync failed: manifest HTTP 500 at " + api.url() +
                           "/skills/manifest.json — falling back to embedded bundle\n"
                           "✓ Installed 45 skill(s) from embedded bundle (remote unreachable)\n");
}

TEST_F(SkillsSync, SoftFailuresFallBackToTheBundle) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
  struct Case {
    std::string what, base, reason;
  } cases[] = {
      {"unreachable", closed, "fetch manifest " + closed + "/skills/manifest.json: "},
      {"no manifest yet", api.url(),
       "manifest 404 at " + api.url() + "/skills/manifest.json (no prior syncs; falling back to embedded)"},
      {"plain HTTP off this machine", "http://skills.example.com",
       "refusing plain-HTTP skills release from http://skills.example.com"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(cli.home().path(".openclaw"));
    std::filesystem::remove_all(cli.home().path(".vandu"));
    RunResult r = cli.run({"skills", "sync", "--no-color"}, [&](RunOptions& o) { o.apiUrl = c.base; });
    ASSERT_EQ(r.exitCode, 0) << c.what << "\n" << r;
    EXPECT_THAT(r.out, StartsWith("! Remote skill sync failed: " + c.reason)) << c.what;
    EXPECT_THAT(r.out, HasSubstr(" — falling back to embedded bundle\n"
                                 "✓ Installed 45 skill(s) from embedded bundle (remote unreachable)\n"))
        << c.what;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << c.what;  // one warning, one summary
  }
}

TEST_F(SkillsSync, IntegrityFailuresEndTheRunAndTouchNothing) {
  ASSERT_EQ(sync({"--from-bundled"}).exitCode, 0);
  const auto before = snapshot(skillDir());
  const std::string versions = readFile(cli.home().path(".vandu/skill-versions.json"));

  // After an earlier sync a missing manifest is refused, not fallen back from.
  RunResult gone = sync();
  EXPECT_EQ(gone.exitCode, 1) << gone;
  EXPECT_THAT(gone.err, StartsWith("remote skill sync rejected for integrity reason: manifest 404 at " + api.url()));
  EXPECT_EQ(gone.out, "");

  // A tarball that does not match its hash.
  api.on("GET", "/skills/manifest.json", 200,
         nlohmann::json{{"schema", 1},
                        {"version", "9.9.9"},
                        {"tarball", "skills.tgz"},
                        {"tarball_sha256", std::string(64, 'a')},
                        {"skills", {{{"name", "vandu-zip"}, {"sha256", std::string(64, 'b')}}}}});
  api.on("GET", "/skills/skills.tgz", Reply{200, "not the promised bytes", "application/gzip"});
  RunResult bad = sync();
  EXPECT_EQ(bad.exitCode, 1) << bad;
  EXPECT_EQ(bad.err, "remote skill sync rejected for integrity reason: tarball sha256 mismatch: want=" +
                         std::string(64, 'a') + " got=" + base::sha256Hex("not the promised bytes") +
                         " (refusing fallback — investigate before retrying)\n");
  EXPECT_EQ(snapshot(skillDir()), before);
  EXPECT_EQ(readFile(cli.home().path(".vandu/skill-versions.json")), versions);
}

// The shared library that most skills name (~/.openclaw/workspace/skills/_lib: the usage logger
// and the notes) comes with every source of the skills, and the summary lines stay those of the
// skills; a library edited by hand is kept and named.
TEST_F(SkillsSync, TheSharedLibraryComesWithTheSkills) {
  const std::string lib = cli.home().path(".openclaw/workspace/skills/_lib");
  struct Case {
    std::string what;
    std::vector<std::string> extra;
    std::string out;
  } cases[] = {
      {"embedded", {"--from-bundled"}, "✓ Installed 45 skill(s) from embedded bundle\n"},
      {"fallback", {}, "! Remote skill sync failed: manifest 404 at " + api.url() +
                           "/skills/manifest.json (no prior syncs; falling back to embedded) — falling back to "
                           "embedded bundle\n✓ Installed 45 skill(s) from embedded bundle (remote unreachable)\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(cli.home().path(".openclaw"));
    std::filesystem::remove_all(cli.home().path(".vandu"));
    RunResult r = sync(c.extra);
    ASSERT_EQ(r.exitCode, 0) << c.what << "\n" << r;
    EXPECT_EQ(r.out, c.out) << c.what;
    for (const char* f : {"log-skill-use.sh", "auto-login.md", "vandu-app-ops.md", "routing.md", "voice.md"}) {
      EXPECT_TRUE(fileExists(lib + "/" + f)) << c.what << ": " << f;
    }
  }
  writeFile(lib + "/voice.md", "my own voice notes");
  RunResult edited = sync({"--from-bundled"});
  EXPECT_THAT(edited.out, HasSubstr("! workspace skill \"_lib\" was edited locally — leaving it alone")) << edited;
  EXPECT_EQ(readFile(lib + "/voice.md"), "my own voice notes");
}

TEST_F(SkillsSync, AGoodReleaseIsInstalledFromTheRemote) {
  TempDir work;
  writeFile(work.path("rel/hello/SKILL.md"), "---\nname: hello\ndescription: x\n---\n");
  auto tar = runProgram("tar", {"-czf", work.path("s.tgz"), "-C", work.path("rel"), "hello"});
  ASSERT_EQ(tar.exitCode, 0) << tar;
  const std::string tgz = readFile(work.path("s.tgz"));
  const std::string hash = skills::hashOnDiskSkill(work.path("rel/hello"));
  api.on("GET", "/skills/manifest.json", 200,
         nlohmann::json{{"schema", 1},
                        {"version", "2.0.0"},
                        {"tarball", "s.tgz"},
                        {"tarball_sha256", base::sha256Hex(tgz)},
                        {"skills", {{{"name", "hello"}, {"sha256", hash}}}}});
  api.on("GET", "/skills/s.tgz", Reply{200, tgz, "application/gzip"});
  RunResult r = sync();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Installed 1 skill(s) from remote release\n");
  EXPECT_EQ(skills::loadSkillVersions(cli.home().path(".vandu/skill-versions.json")).skills["hello"], hash);
  RunResult again = sync();
  EXPECT_EQ(again.out, "✓ Skills already up to date (remote release)\n") << again;
  EXPECT_TRUE(fileExists(cli.home().path(".openclaw/workspace/skills/_lib/log-skill-use.sh")));
}

}  // namespace
}  // namespace vandu::bench
