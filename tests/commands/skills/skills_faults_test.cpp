// `vandu skills sync` under faults made real: killed (SIGKILL injected by strace) at sampled file
// system calls of a first install, an update and a release sync whose /tmp is another file system,
// and run on a full tmpfs. After every fault each skill folder is whole (the old tree, the new tree
// or, for a first install, absent), and the next sync finishes the job without calling any folder
// a local edit.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "skills/embedded_sync.hpp"
#include "skills/skill_tree.hpp"
#include "support/bench.hpp"
#include "support/faults.hpp"
#include "skills_traced_calls.hpp"

namespace vandu::bench {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

using skills_calls::countFileCalls;

// Up to `perCall` kill points per call, spread evenly over its occurrences (first and last
// included): the sweep stays bounded however many files the bundle holds.
std::vector<std::pair<std::string, int>> killPoints(const std::map<std::string, int>& counts, int perCall) {
  std::vector<std::pair<std::string, int>> points;
  for (const auto& [call, n] : counts) {
    std::set<int> at;
    const int k = std::min(n, perCall);
    for (int i = 0; i < k; ++i) at.insert(k == 1 ? 1 : 1 + static_cast<int>((static_cast<long long>(n - 1) * i) / (k - 1)));
    for (int w : at) points.emplace_back(call, w);
  }
  return points;
}

// Runs `args` killed at the `when`-th call of `call`; true when the kill happened.
bool runKilled(CliRunner& cli, const std::vector<std::string>& args, const std::string& call, int when) {
  std::vector<std::string> full = {"-qq", "-o", "/dev/null", "-e", fmt::format("inject={}:signal=KILL:when={}", call, when),
                                   VANDU_BIN};
  full.insert(full.end(), args.begin(), args.end());
  cli.setProgram("strace");
  RunResult r = cli.run(full);
  cli.setProgram(VANDU_BIN);
  return r.exitCode == 128 + 9 || r.signal == 9;
}

// The hash of every skill folder named in `names` under `dir` ("" when absent).
std::map<std::string, std::string> folderHashes(const std::string& dir, const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (const auto& n : names) out[n] = skills::hashOnDiskSkill(dir + "/" + n);
  return out;
}

// Entries of `dir` that are no skill folder (a staging folder left behind).
std::vector<std::string> strays(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(".vandu-stage-", 0) == 0) out.push_back(n);
  }
  return out;
}

void copyTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The sweep over the built-in sync: a first install from nothing, and an update of every skill
// from trees an older executable left (recorded as such).
TEST(SkillsSyncKilled, EveryFolderIsWholeAfterAnyKillAndTheNextSyncRepairs) {
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  const std::vector<std::string> names = skills::listEmbeddedSkills();
  std::map<std::string, std::string> fresh;
  for (const auto& n : names) fresh[n] = skills::hashEmbeddedSkill(n);
  const std::string lib = skills::hashEmbeddedWorkspaceSkill("_lib");
  const std::vector<std::string> sync = {"skills", "sync", "--from-bundled", "--no-color"};

  CliRunner cli;
  TempDir work;
  const std::string home = cli.home().path();
  const std::string skillsDir = cli.home().path(".openclaw/skills");
  const std::string libDir = cli.home().path(".openclaw/workspace/skills/_lib");

  // The state an older executable left: every skill one line longer and with a file the new tree
  // drops, and these trees recorded.
  ASSERT_EQ(cli.run(sync).exitCode, 0);
  std::map<std::string, std::string> old;
  skills::skillVersions v;
  for (const auto& n : names) {
    const std::string dir = skillsDir + "/" + n;
    writeFile(dir + "/SKILL.md", readFile(dir + "/SKILL.md") + "\nAn older text.\n");
    writeFile(dir + "/retired-notes.md", "dropped by the new tree\n");
    old[n] = v.skills[n] = skills::hashOnDiskSkill(dir);
  }
  skills::saveSkillVersions(cli.home().path(".vandu/skill-versions.json"), v);
  copyTree(home + "/.openclaw", work.path("older/.openclaw"));
  copyTree(home + "/.vandu", work.path("older/.vandu"));

  struct Scenario {
    std::string what;
    std::function<void()> reset;
    std::function<bool(const std::string& name, const std::string& hash)> whole;
  } scenarios[] = {
      {"first install",
       [&] {
         fs::remove_all(home + "/.openclaw");
         fs::remove_all(home + "/.vandu");
       },
       [&](const std::string& n, const std::string& h) { return h.empty() || h == fresh[n]; }},
      {"update",
       [&] {
         copyTree(work.path("older/.openclaw"), home + "/.openclaw");
         copyTree(work.path("older/.vandu"), home + "/.vandu");
       },
       [&](const std::string& n, const std::string& h) { return h == old[n] || h == fresh[n]; }},
  };
  int tried = 0;
  for (const auto& s : scenarios) {
    s.reset();
    const auto points = killPoints(countFileCalls(cli, sync, work), 6);
    for (const auto& [call, when] : points) {
      SCOPED_TRACE(fmt::format("{}: killed at {} #{}", s.what, call, when));
      s.reset();
      if (!runKilled(cli, sync, call, when)) continue;
      ++tried;
      for (const auto& [n, h] : folderHashes(skillsDir, names)) EXPECT_TRUE(s.whole(n, h)) << n << " is partial";
      const std::string libNow = skills::hashOnDiskSkill(libDir);
      EXPECT_TRUE(libNow.empty() || libNow == lib) << "_lib is partial";

      RunResult next = cli.run(sync);
      ASSERT_EQ(next.exitCode, 0) << next;
      EXPECT_THAT(next.out, Not(HasSubstr("local edits"))) << next;
      EXPECT_EQ(folderHashes(skillsDir, names), fresh);
      EXPECT_EQ(skills::hashOnDiskSkill(libDir), lib);
      EXPECT_EQ(skills::loadSkillVersions(cli.home().path(".vandu/skill-versions.json")).skills, fresh);
      EXPECT_EQ(strays(skillsDir), std::vector<std::string>{});
    }
  }
  RecordProperty("kill_points_tried", tried);
  EXPECT_GT(tried, 30);
}

// A release of two skills named like built-in ones, one with a nested folder.
struct Release {
  std::string tgz;
  std::map<std::string, std::string> hashes;
};

Release makeRelease(const TempDir& work, const std::string& tag, std::size_t padding = 0) {
  const std::string root = work.path("release-" + tag);
  fs::remove_all(root);
  writeFile(root + "/vandu-zip/SKILL.md", "---\nname: vandu-zip\ndescription: zip " + tag + "\n---\n");
  writeFile(root + "/vandu-zip/notes/padding.txt", std::string(padding, 'p'));
  writeFile(root + "/vandu-claude-code/SKILL.md", "---\nname: vandu-claude-code\ndescription: cc " + tag + "\n---\n");
  for (const char* f : {"cl", "cl-lib.sh", "cl-clear", "CLAUDE.md"}) {
    writeFile(root + "/vandu-claude-code/files/" + f, std::string(f) + " " + tag + "\n");
  }
  RunResult tar = runProgram("tar", {"-czf", work.path(tag + ".tgz"), "-C", root, "vandu-zip", "vandu-claude-code"});
  if (tar.exitCode != 0) throw std::runtime_error(tar.describe());
  Release r;
  r.tgz = readFile(work.path(tag + ".tgz"));
  for (const char* n : {"vandu-zip", "vandu-claude-code"}) r.hashes[n] = skills::hashOnDiskSkill(root + "/" + n);
  return r;
}

void serve(FakeAPI& api, const Release& rel, const std::string& file) {
  json list = json::array();
  for (const auto& [n, h] : rel.hashes) list.push_back({{"name", n}, {"sha256", h}});
  api.on("GET", "/skills/manifest.json", 200,
         json{{"schema", 1}, {"version", file}, {"tarball", file}, {"tarball_sha256", base::sha256Hex(rel.tgz)},
              {"skills", list}});
  api.on("GET", "/skills/" + file, Reply{200, rel.tgz, "application/gzip"});
}

// The release sync with /tmp on a tmpfs of the sandbox and the skills on the bench's disk: the
// staging folder must not be where the skills cannot be renamed from. Killed during an update of
// both skills, each folder holds the old or the new release; the next sync completes.
TEST(SkillsSyncKilled, ReleaseSyncWithTmpOnAnotherFileSystem) {
  VANDU_REQUIRE_SANDBOX();
  if (!bench::straceUnavailable().empty()) GTEST_SKIP() << "strace is not available or not allowed here";
  Sandbox box;
  FakeAPI api{{.sandbox = &box}};
  CliRunner cli{api};
  cli.options().inSandbox = &box;
  TempDir work;
  const std::string skillsDir = cli.home().path(".openclaw/skills");
  const std::vector<std::string> names = {"vandu-claude-code", "vandu-zip"};
  const std::vector<std::string> sync = {"skills", "sync", "--no-color"};
  const Release v1 = makeRelease(work, "v1"), v2 = makeRelease(work, "v2", 20000);

  serve(api, v1, "v1.tgz");
  RunResult first = cli.run(sync);
  ASSERT_EQ(first.exitCode, 0) << first;
  EXPECT_EQ(folderHashes(skillsDir, names), v1.hashes);
  copyTree(cli.home().path(".openclaw"), work.path("v1/.openclaw"));
  copyTree(cli.home().path(".vandu"), work.path("v1/.vandu"));
  auto reset = [&] {
    copyTree(work.path("v1/.openclaw"), cli.home().path(".openclaw"));
    copyTree(work.path("v1/.vandu"), cli.home().path(".vandu"));
  };

  serve(api, v2, "v2.tgz");
  int tried = 0;
  for (const auto& [call, when] : killPoints(countFileCalls(cli, sync, work), 8)) {
    SCOPED_TRACE(fmt::format("killed at {} #{}", call, when));
    reset();
    if (!runKilled(cli, sync, call, when)) continue;
    ++tried;
    for (const auto& [n, h] : folderHashes(skillsDir, names)) {
      EXPECT_TRUE(h == v1.hashes.at(n) || h == v2.hashes.at(n)) << n << " is partial";
    }
    RunResult next = cli.run(sync);
    ASSERT_EQ(next.exitCode, 0) << next;
    EXPECT_THAT(next.out, Not(HasSubstr("local edits"))) << next;
    EXPECT_EQ(folderHashes(skillsDir, names), v2.hashes);
    EXPECT_EQ(strays(skillsDir), std::vector<std::string>{});
  }
  RecordProperty("kill_points_tried", tried);
  EXPECT_GT(tried, 10);
  // Nothing of the release stays in the sandbox's /tmp.
  std::vector<std::string> inTmp;
  for (const auto& e : fs::directory_iterator(box.path("/tmp"))) {
    if (e.path().filename().string().rfind("vandu-skills", 0) == 0) inTmp.push_back(e.path().string());
  }
  EXPECT_EQ(inTmp, std::vector<std::string>{});
}

// The skills on a tmpfs with no page left: a first install from the built-in bundle and an
// update from the release both fail, leaving every folder whole and the release's skills in
// place (no fallback over them, no folder called edited); with room again the next sync completes.
TEST(SkillsSyncFullDisk, FoldersStayWholeAndTheReleaseSkillsAreKept) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api{{.sandbox = &box}};
  mountSmallTmpfs(box, "/tmp/small", 4 << 20);
  RunOptions o;
  o.inSandbox = &box;
  o.apiUrl = api.url();
  auto run = [&](const std::string& home, std::vector<std::string> args) {
    RunOptions each = o;
    each.home = home;
    args.push_back("--no-color");
    return runVandu(args, each);
  };
  TempDir work;
  const std::vector<std::string> builtIn = skills::listEmbeddedSkills();
  std::map<std::string, std::string> fresh;
  for (const auto& n : builtIn) fresh[n] = skills::hashEmbeddedSkill(n);

  // A first install of the built-in skills, the disk full from the start.
  const std::string filler = fillDisk(box.path("/tmp/small"));
  RunResult full = run("/tmp/small/a", {"skills", "sync", "--from-bundled"});
  EXPECT_EQ(full.exitCode, 1) << full;
  for (const auto& [n, h] : folderHashes(box.path("/tmp/small/a/.openclaw/skills"), builtIn)) {
    EXPECT_TRUE(h.empty() || h == fresh[n]) << n << " is partial";
  }
  fs::remove(filler);
  RunResult roomy = run("/tmp/small/a", {"skills", "sync", "--from-bundled"});
  ASSERT_EQ(roomy.exitCode, 0) << roomy;
  EXPECT_THAT(roomy.out, Not(HasSubstr("local edits"))) << roomy;
  EXPECT_EQ(folderHashes(box.path("/tmp/small/a/.openclaw/skills"), builtIn), fresh);
  fs::remove_all(box.path("/tmp/small/a"));

  // The release's skills installed, then a newer release met by a full disk.
  const std::vector<std::string> names = {"vandu-claude-code", "vandu-zip"};
  const Release v1 = makeRelease(work, "v1"), v2 = makeRelease(work, "v2", 200000);
  serve(api, v1, "v1.tgz");
  RunResult first = run("/tmp/small/b", {"skills", "sync"});
  ASSERT_EQ(first.exitCode, 0) << first;
  const std::string skillsDir = box.path("/tmp/small/b/.openclaw/skills");
  ASSERT_EQ(folderHashes(skillsDir, names), v1.hashes);
  const std::string versions = readFile(box.path("/tmp/small/b/.vandu/skill-versions.json"));

  serve(api, v2, "v2.tgz");
  const std::string filler2 = fillDisk(box.path("/tmp/small"));
  RunResult r = run("/tmp/small/b", {"skills", "sync"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("not falling back to the embedded bundle")) << r;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("local edits"))) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("embedded bundle"))) << r;
  EXPECT_EQ(folderHashes(skillsDir, names), v1.hashes);
  EXPECT_EQ(readFile(box.path("/tmp/small/b/.vandu/skill-versions.json")), versions);

  fs::remove(filler2);
  RunResult after = run("/tmp/small/b", {"skills", "sync"});
  ASSERT_EQ(after.exitCode, 0) << after;
  EXPECT_EQ(after.out, "✓ Updated 2 skill(s) from remote release\n") << after;
  EXPECT_EQ(folderHashes(skillsDir, names), v2.hashes);
  EXPECT_EQ(strays(skillsDir), std::vector<std::string>{});
}

}  // namespace
}  // namespace vandu::bench
