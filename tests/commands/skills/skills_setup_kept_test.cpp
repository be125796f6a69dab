// What a skill's own set-up made in its folder (node_modules/, package-lock.json) and the files of
// the user's survive `vandu skills sync` killed at any file system call (SIGKILL injected by
// strace) and run out of space or inodes on a small tmpfs: after the fault and one more sync the
// set-up is in the skill folder (also for a folder kept aside because it held files of its own:
// nothing of it stays in the kept folder), and the user's files are in the kept folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "skills/embedded_sync.hpp"
#include "skills/skill_folder.hpp"
#include "skills/skill_tree.hpp"
#include "support/bench.hpp"
#include "support/faults.hpp"
#include "skills_release.hpp"
#include "skills_traced_calls.hpp"

namespace vandu::bench::skills_setup_kept {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Calls killed at every occurrence: the steps that move folders and entries.
const std::set<std::string> kEveryOccurrence = {"mkdir", "rename", "renameat2", "unlinkat", "rmdir"};

using skills_calls::countFileCalls;

// Every occurrence of the calls that move things, and `sampled` spread over each other call.
std::vector<std::pair<std::string, int>> setupKillPoints(const std::map<std::string, int>& counts, int sampled) {
  std::vector<std::pair<std::string, int>> points;
  for (const auto& [call, n] : counts) {
    const int k = kEveryOccurrence.count(call) ? n : std::min(n, sampled);
    std::set<int> at;
    for (int i = 0; i < k; ++i) at.insert(k == 1 ? 1 : 1 + static_cast<int>((static_cast<long long>(n - 1) * i) / (k - 1)));
    for (int w : at) points.emplace_back(call, w);
  }
  return points;
}

bool runKilledAt(CliRunner& cli, const std::vector<std::string>& args, const std::string& call, int when) {
  std::vector<std::string> full = {"-qq", "-o", "/dev/null", "-e", fmt::format("inject={}:signal=KILL:when={}", call, when),
                                   VANDU_BIN};
  full.insert(full.end(), args.begin(), args.end());
  cli.setProgram("strace");
  RunResult r = cli.run(full);
  cli.setProgram(VANDU_BIN);
  return r.exitCode == 128 + 9 || r.signal == 9;
}

// Runs `args` with every rename(2) refused (EIO); renameat2, which moves a folder aside or trades
// two, still works. A keep-aside then can put neither the new folder in nor the old one back.
RunResult runRenamesRefused(CliRunner& cli, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-qq", "-o", "/dev/null", "-e", "inject=rename:error=EIO", VANDU_BIN};
  full.insert(full.end(), args.begin(), args.end());
  cli.setProgram("strace");
  RunResult r = cli.run(full);
  cli.setProgram(VANDU_BIN);
  return r;
}

void copyWholeTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Copies the skills and the records of the home folder `home` to the folder `to`; the returned
// call puts them back as they were.
std::function<void()> snapshotHome(const std::string& home, const std::string& to) {
  copyWholeTree(home + "/.openclaw", to + "/.openclaw");
  copyWholeTree(home + "/.vandu", to + "/.vandu");
  return [home, to] {
    copyWholeTree(to + "/.openclaw", home + "/.openclaw");
    copyWholeTree(to + "/.vandu", home + "/.vandu");
  };
}

// Serves a skills release of the one skill `name` (a SKILL.md whose description is `tag`, and a
// package.json); returns the skill's tree hash.
std::string serveRelease(FakeAPI& api, const TempDir& work, const std::string& name, const std::string& tag) {
  return skills_release::serveRelease(
      api, work, tag, name,
      {{"SKILL.md", "---\nname: " + name + "\ndescription: " + tag + "\n---\n"}, {"package.json", "{\"name\": \"scraper\"}\n"}});
}

// The folders a sync kept aside for skill `name` (under .replaced/ or a .replaced-XXXXXX/).
std::vector<std::string> keptFolders(const std::string& skillsDir, const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& root : fs::directory_iterator(skillsDir, ec)) {
    if (root.path().filename().string().rfind(".replaced", 0) != 0 || !root.is_directory()) continue;
    for (const auto& e : fs::directory_iterator(root.path())) {
      if (e.path().filename().string().rfind(name + "-", 0) == 0) out.push_back(e.path().string());
    }
  }
  return out;
}

std::vector<std::string> stageLeftovers(const std::string& skillsDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(skillsDir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(".vandu-stage-", 0) == 0) out.push_back(n);
  }
  return out;
}

// What the set-up of skill `name` made, and where a check expects it.
std::string moduleText(const std::string& name) { return "module.exports = '" + name + "';\n"; }
std::string lockText(const std::string& name) { return "{\"name\": \"" + name + "\", \"lockfileVersion\": 3}\n"; }

void makeSetup(const std::string& dir, const std::string& name) {
  writeFile(dir + "/node_modules/dep/index.js", moduleText(name));
  fs::create_directories(dir + "/node_modules/.bin");
  fs::create_symlink("../dep/index.js", dir + "/node_modules/.bin/dep");
  writeFile(dir + "/package-lock.json", lockText(name));
}

bool holdsModules(const std::string& dir, const std::string& name) {
  return fileExists(dir + "/node_modules/dep/index.js") && readFile(dir + "/node_modules/dep/index.js") == moduleText(name) &&
         fs::is_symlink(dir + "/node_modules/.bin/dep");
}
bool holdsLock(const std::string& dir, const std::string& name) {
  return fileExists(dir + "/package-lock.json") && readFile(dir + "/package-lock.json") == lockText(name);
}
bool holdsSetup(const std::string& dir, const std::string& name) { return holdsModules(dir, name) && holdsLock(dir, name); }

// A skill folder that a sync kept aside because it held files of the user's (its SKILL.md turned
// off, a note) after the skill's set-up ran in it: the set-up is in the reinstalled skill folder
// and nothing of it in a kept folder; the user's files are in exactly one kept folder.
void expectSetupMovedOn(const std::string& skillsDir, const std::string& name) {
  const std::string dir = skillsDir + "/" + name;
  EXPECT_TRUE(holdsModules(dir, name)) << name << " lacks its node_modules";
  EXPECT_TRUE(holdsLock(dir, name)) << name << " lacks its package-lock.json";
  int notes = 0;
  for (const auto& k : keptFolders(skillsDir, name)) {
    notes += fileExists(k + "/mine.md") && readFile(k + "/mine.md") == "my notes" && fileExists(k + "/SKILL.md.off");
    for (const auto& entry : skills::kSetupEntries) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(k + "/" + entry))) << entry << " is left in " << k;
    }
  }
  EXPECT_EQ(notes, 1) << "the user's folder is not kept once";
}

// Turns the skill folder `dir` into one a sync keeps aside: its SKILL.md turned off, a note of the
// user's, and the set-up run.
void makeKeptAsideFolder(const std::string& dir, const std::string& name) {
  fs::rename(dir + "/SKILL.md", dir + "/SKILL.md.off");
  writeFile(dir + "/mine.md", "my notes");
  makeSetup(dir, name);
}

// The built-in skills, of which two hold an older tree (recorded) with their set-up run, and one
// was turned off by renaming its SKILL.md, holds a note of the user's and its set-up: the next
// sync updates the first two in place and reinstalls the third with its old folder kept aside.
struct SetupState {
  std::vector<std::string> updated = {"vandu-lighthouse", "vandu-web-scraper"};
  std::string keptAside = "vandu-gmaps-search";
  std::map<std::string, std::string> fresh;

  void make(const std::string& home, const std::function<RunResult()>& sync) {
    for (const auto& n : skills::listEmbeddedSkills()) fresh[n] = skills::hashEmbeddedSkill(n);
    RunResult first = sync();
    if (first.exitCode != 0) throw std::runtime_error(first.describe());
    const std::string skillsDir = home + "/.openclaw/skills";
    const std::string versionsPath = home + "/.vandu/skill-versions.json";
    auto v = skills::loadSkillVersions(versionsPath);
    for (const auto& n : updated) {
      const std::string dir = skillsDir + "/" + n;
      writeFile(dir + "/SKILL.md", readFile(dir + "/SKILL.md") + "\nAn older text.\n");
      v.skills[n] = skills::hashOnDiskSkill(dir);
      makeSetup(dir, n);
    }
    skills::saveSkillVersions(versionsPath, v);
    makeKeptAsideFolder(skillsDir + "/" + keptAside, keptAside);
  }

  // After a fault and one more clean sync: every skill is the bundle's, the set-up and the user's
  // files are where they belong.
  void expectNothingLost(const std::string& skillsDir) const {
    for (const auto& n : updated) {
      EXPECT_EQ(skills::hashInstalledSkill(skillsDir + "/" + n, skills::kSetupEntries), fresh.at(n)) << n;
      EXPECT_TRUE(holdsSetup(skillsDir + "/" + n, n)) << n << " lost its set-up";
    }
    const std::string dir = skillsDir + "/" + keptAside;
    EXPECT_EQ(skills::hashInstalledSkill(dir, skills::kSetupEntries), fresh.at(keptAside));
    expectSetupMovedOn(skillsDir, keptAside);
    EXPECT_EQ(stageLeftovers(skillsDir), std::vector<std::string>{});
  }
};

TEST(SkillsSetupKept, KilledAtAnyCallTheSetupAndTheUsersFilesSurvive) {
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  CliRunner cli;
  TempDir work;
  const std::string home = cli.home().path();
  const std::string skillsDir = cli.home().path(".openclaw/skills");
  const std::vector<std::string> sync = {"skills", "sync", "--from-bundled", "--no-color"};
  SetupState state;
  state.make(home, [&] { return cli.run(sync); });
  const auto reset = snapshotHome(home, work.path("before"));

  const auto points = setupKillPoints(countFileCalls(cli, sync, work), 8);
  reset();
  int tried = 0;
  for (const auto& [call, when] : points) {
    SCOPED_TRACE(fmt::format("killed at {} #{}", call, when));
    reset();
    if (!runKilledAt(cli, sync, call, when)) continue;
    ++tried;
    RunResult next = cli.run(sync);
    ASSERT_EQ(next.exitCode, 0) << next;
    EXPECT_THAT(next.out, Not(HasSubstr("local edits"))) << next;
    state.expectNothingLost(skillsDir);
  }
  RecordProperty("kill_points_tried", tried);
  EXPECT_GT(tried, 20);
}

// A release update of a skill whose set-up ran, killed at every call that moves something: the
// staging folder of the release sync holds the unpacked release below a folder of its own.
TEST(SkillsSetupKept, AKilledReleaseUpdateKeepsTheSetup) {
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  FakeAPI api;
  CliRunner cli{api};
  TempDir work;
  const std::string name = "vandu-web-scraper";
  const std::string dir = cli.home().path(".openclaw/skills/" + name);
  const std::vector<std::string> sync = {"skills", "sync", "--no-color"};
  serveRelease(api, work, name, "v1");
  ASSERT_EQ(cli.run(sync).exitCode, 0);
  makeSetup(dir, name);
  const auto reset = snapshotHome(cli.home().path(), work.path("v1"));
  const std::string v2 = serveRelease(api, work, name, "v2");

  const auto points = setupKillPoints(countFileCalls(cli, sync, work), 4);
  int tried = 0;
  for (const auto& [call, when] : points) {
    SCOPED_TRACE(fmt::format("killed at {} #{}", call, when));
    reset();
    if (!runKilledAt(cli, sync, call, when)) continue;
    ++tried;
    RunResult next = cli.run(sync);
    ASSERT_EQ(next.exitCode, 0) << next;
    EXPECT_EQ(skills::hashInstalledSkill(dir, skills::kSetupEntries), v2);
    EXPECT_TRUE(holdsSetup(dir, name)) << "the set-up is lost";
    EXPECT_EQ(stageLeftovers(cli.home().path(".openclaw/skills")), std::vector<std::string>{});
  }
  RecordProperty("kill_points_tried", tried);
  EXPECT_GT(tried, 5);
}

// A folder kept aside after the skill's set-up ran in it, by the built-in sync and by a release
// sync (whose staging folder holds the release below a folder of its own), killed at every call
// that moves or removes something: the next sync puts the set-up into the reinstalled folder and
// leaves none of it in the kept one. The kills must meet both windows of keeping aside: the skill
// folder gone while the old one is kept, and the new folder in while the kept one still holds the
// set-up. So must a keep-aside whose two renames (the new folder in, the old one back) are both
// refused: its stage keeps the old tree's mark for the next sync.
TEST(SkillsSetupKept, AKilledOrRefusedKeepAsideHandsTheSetupOnAtTheNextSync) {
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  struct Case {
    std::string what;
    bool release;
    std::string name;
  };
  const std::vector<Case> cases = {{"built-in sync", false, "vandu-gmaps-search"},
                                   {"release sync", true, "vandu-web-scraper"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAPI api;
    CliRunner cli{api};
    TempDir work;
    const std::string skillsDir = cli.home().path(".openclaw/skills");
    const std::string dir = skillsDir + "/" + c.name;
    std::vector<std::string> sync = {"skills", "sync", "--no-color"};
    std::string want;
    if (c.release) {
      want = serveRelease(api, work, c.name, "v1");
    } else {
      sync.push_back("--from-bundled");
      want = skills::hashEmbeddedSkill(c.name);
    }
    ASSERT_EQ(cli.run(sync).exitCode, 0);
    makeKeptAsideFolder(dir, c.name);
    const auto reset = snapshotHome(cli.home().path(), work.path("before"));
    // After a fault, one more sync completes and hands the set-up on.
    auto expectNextSyncHandsOn = [&] {
      RunResult next = cli.run(sync);
      ASSERT_EQ(next.exitCode, 0) << next;
      EXPECT_EQ(skills::hashInstalledSkill(dir, skills::kSetupEntries), want);
      expectSetupMovedOn(skillsDir, c.name);
      EXPECT_EQ(stageLeftovers(skillsDir), std::vector<std::string>{});
    };

    {
      SCOPED_TRACE("both renames refused");
      RunResult refused = runRenamesRefused(cli, sync);
      EXPECT_NE(refused.exitCode, 0) << refused;
      // The fault met the keep-aside: the skill folder is gone, its old one kept with the set-up.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << refused;
      const auto kept = keptFolders(skillsDir, c.name);
      ASSERT_EQ(kept.size(), 1u) << refused;
      EXPECT_TRUE(holdsSetup(kept[0], c.name)) << refused;
      expectNextSyncHandsOn();
    }

    reset();
    const auto points = setupKillPoints(countFileCalls(cli, sync, work), 0);
    int tried = 0, goneWhileKept = 0, inWhileKept = 0;
    for (const auto& [call, when] : points) {
      SCOPED_TRACE(fmt::format("killed at {} #{}", call, when));
      reset();
      if (!runKilledAt(cli, sync, call, when)) continue;
      ++tried;
      bool keptHoldsSetup = false;
      for (const auto& k : keptFolders(skillsDir, c.name)) {
        keptHoldsSetup = keptHoldsSetup || holdsModules(k, c.name) || holdsLock(k, c.name);
      }
      if (keptHoldsSetup && fs::exists(fs::symlink_status(dir))) ++inWhileKept;
      else if (keptHoldsSetup) ++goneWhileKept;
      expectNextSyncHandsOn();
    }
    RecordProperty("kill_points_tried", tried);
    EXPECT_GT(goneWhileKept, 0) << "no kill met the skill folder gone while its old one was kept";
    EXPECT_GT(inWhileKept, 0) << "no kill met the new folder in while the kept one held the set-up";
  }
}

// The same state on a small tmpfs, met by a sync with no page left, or with only a few inodes
// left (so that each folder or file the sync makes can be the one refused): the failed sync
// loses nothing, and with room again the next one completes.
TEST(SkillsSetupKept, AFullDiskLosesNothing) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  const std::string mount = "/tmp/setup-small";
  std::filesystem::create_directories(box.path(mount));
  RunOptions mo;
  mo.inSandbox = &box;
  RunResult mounted =
      runProgram("mount", {"-t", "tmpfs", "-o", "size=8m,nr_inodes=600,mode=0777", "vandu-setup-small", mount}, mo);
  ASSERT_EQ(mounted.exitCode, 0) << mounted;
  const std::string home = box.path(mount + "/home");
  const std::string skillsDir = home + "/.openclaw/skills";
  RunOptions o;
  o.inSandbox = &box;
  o.home = mount + "/home";
  auto sync = [&] { return runVandu({"skills", "sync", "--from-bundled", "--no-color"}, o); };
  TempDir work;
  SetupState state;
  fs::create_directories(home);
  state.make(home, sync);
  const auto reset = snapshotHome(home, work.path("before"));

  // Takes inodes until only `left` can still be made; returns the folder holding them.
  auto takeInodes = [&](int left) {
    const std::string hold = box.path(mount + "/hold");
    fs::create_directories(hold);
    std::vector<std::string> made;
    for (int i = 0;; ++i) {
      const std::string p = hold + "/" + std::to_string(i);
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
      made.push_back(p);
    }
    for (int i = 0; i < left && !made.empty(); ++i) {
      fs::remove(made.back());
      made.pop_back();
    }
    return hold;
  };
  struct Fault {
    std::string what;
    int inodesLeft;  // -1: the pages are filled instead
  };
  std::vector<Fault> faults = {{"no page left", -1}};
  for (int left = 0; left <= 24; ++left) faults.push_back({fmt::format("{} inodes left", left), left});
  int failed = 0;
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    reset();
    const std::string filler = f.inodesLeft < 0 ? fillDisk(box.path(mount)) : takeInodes(f.inodesLeft);
    RunResult r = sync();
    failed += r.exitCode != 0;
    fs::remove_all(filler);
    RunResult next = sync();
    ASSERT_EQ(next.exitCode, 0) << next;
    EXPECT_THAT(next.out, Not(HasSubstr("local edits"))) << next;
    state.expectNothingLost(skillsDir);
  }
  EXPECT_GT(failed, 3) << "the faults did not make the sync fail";
}

}  // namespace
}  // namespace vandu::bench::skills_setup_kept
