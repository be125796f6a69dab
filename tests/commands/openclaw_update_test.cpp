// `vandu openclaw update` and `openclaw heal-modules` run as the real binary with fake npm,
// systemctl and OpenClaw: the refusal of a staged version other than the pin, a whole pinned
// install with the pre-daemon-install hook, and the heal with nothing to do.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// npm: `root -g` names the home's global tree; `ci` stages an OpenClaw stand-in that logs its
// calls, reports ~/staged-version and writes its own unit on `daemon install`; its first doctor run
// drops `channels` from openclaw.json, and every run reports a removed key.
constexpr const char* kFakeNpm = R"SH(
if [ "$1" = root ]; then echo "$HOME/.npm-global/lib/node_modules"; exit 0; fi
[ "$1" = ci ] || exit 1
mkdir -p node_modules/openclaw
echo '{"name":"openclaw","bin":{"openclaw":"openclaw.mjs"}}' > node_modules/openclaw/package.json
cat > node_modules/openclaw/openclaw.mjs <<'FAKE'
#!/bin/bash
echo "$*" >> "$HOME/openclaw-calls.log"
case "$1" in
  --version) echo "OpenClaw $(cat "$HOME/staged-version") (x)";;
  doctor) [ -e "$HOME/doctored" ] || python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); d.pop("channels",None); json.dump(d,open(p,"w"))' "$HOME/.openclaw/openclaw.json"; touch "$HOME/doctored"; echo "- agents.defaults.llm";;
  daemon) mkdir -p "$HOME/.config/systemd/user"; printf '[Service]\nExecStart=/x gateway\n' > "$HOME/.config/systemd/user/openclaw-gateway.service";;
esac
exit 0
FAKE
chmod 0755 node_modules/openclaw/openclaw.mjs
)SH";

struct UpdateBench : ::testing::Test {
  FakeAPI api;
  CliRunner cli{api};
  FakeSystemd sd{cli.bin()};
  void SetUp() override {
    cli.bin().addScript("npm", kFakeNpm);
    cli.home().write(".npm-global/lib/node_modules/dep/x", "old");
    // The service's fake API also serves as the gateway port: its 404 counts as ready.
    cli.home().write(".openclaw/openclaw.json",
                     R"({"channels":{"telegram":{"enabled":true}},"gateway":{"port":)" + std::to_string(api.port()) + "}}");
  }
  std::string calls() { return cli.home().exists("openclaw-calls.log") ? cli.home().read("openclaw-calls.log") : ""; }
};

TEST_F(UpdateBench, RefusesAnotherStagedVersion) {
  cli.home().write("staged-version", "2026.6.0");
  RunResult r = cli.run({"openclaw", "update", "--no-color"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, ::testing::EndsWith("\nstaged binary version \"2026.6.0\" != pinned \"2026.5.7\" — refusing to install\n"));
  EXPECT_THAT(r.out, HasSubstr("Installing pinned OpenClaw 2026.5.7 from the npm registry\n"));
  EXPECT_EQ(cli.home().read(".npm-global/lib/node_modules/dep/x"), "old");
  EXPECT_FALSE(cli.home().exists(".npm-global/lib/node_modules/openclaw"));
  EXPECT_FALSE(cli.home().exists(".npm-global/lib/.openclaw-registry-stage"));
  EXPECT_TRUE(sd.calls().empty());
}

TEST_F(UpdateBench, InstallsThePinWithTheHook) {
  if (::access("/usr/lib/node_modules/openclaw", F_OK) == 0) {
    GTEST_SKIP() << "/usr/lib/node_modules/openclaw exists on this machine; the install would remove it";
  }
  cli.home().write("staged-version", "2026.5.7");
  RunResult r = cli.run({"openclaw", "update", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string port = std::to_string(api.port());
  const std::string installDir = cli.home().path(".npm-global/lib/node_modules/openclaw");

  // The doctor ran twice around the migrations, then the daemon install.
  EXPECT_EQ(calls(), "--version\n--version\ndoctor --fix\n--version\ndoctor --fix\ndaemon install --port " + port + " --force\n");
  // The channels the doctor dropped are back (and migrated like the rest of the file).
  EXPECT_EQ(nlohmann::json::parse(cli.home().read(".openclaw/openclaw.json"))["channels"]["telegram"]["enabled"], true);
  EXPECT_EQ(cli.home().read(".config/systemd/user/openclaw-gateway.service"),
            "[Service]\nExecStart=/usr/bin/node " + installDir + "/dist/index.js gateway --port " + port + "\n");
  EXPECT_THAT(r.out, HasSubstr("  • Doctor ran; restored channel config it would have stripped.\n"));
  EXPECT_THAT(r.out, HasSubstr("  • Post-regen doctor stripped: agents.defaults.llm\n"));
  EXPECT_THAT(r.out, HasSubstr("  • Warning: vandu setup chat failed: exit status 1"));
  EXPECT_THAT(r.out, HasSubstr("  • Gateway ready — accepting requests.\n"));
  EXPECT_TRUE(r.out.size() > 0 && r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1) ==
                                      "✓ OpenClaw installed: OpenClaw 2026.5.7 (x)\n")
      << r.out;
  EXPECT_THAT(r.err, HasSubstr("[vandu update] config migrations applied count="));
  EXPECT_THAT(sd.calls(), ::testing::Contains(Args{"--user", "restart", "openclaw-gateway.service"}));
}

TEST_F(UpdateBench, TarballFlagChecks) {
  RunResult blank = cli.run({"openclaw", "update", "--tarball", "   "});
  EXPECT_EQ(blank.exitCode, 1);
  EXPECT_THAT(blank.err, ::testing::EndsWith("\ntarball url is empty\n"));
  RunResult nosum = cli.run({"openclaw", "update", "--tarball", "https://example.test/o.tgz"});
  EXPECT_EQ(nosum.exitCode, 1);
  EXPECT_THAT(nosum.err, ::testing::EndsWith("\n--sha256 is required with --tarball\n"));
  EXPECT_THAT(nosum.out, HasSubstr("Operator override: installing explicit tarball https://example.test/o.tgz\n\n"));
  EXPECT_TRUE(cli.bin().calls("npm").empty());
}

// The OpenClaw trees a kill may leave: the package folder as a sorted list of "path=content".
std::string treeState(const std::string& dir) {
  std::vector<std::string> items;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir).string();
    items.push_back(it->is_regular_file() ? rel + "=" + readFile(it->path().string()) : rel + "/");
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& i : items) out += i + "\n";
  return out;
}

// A package tree for the tarball: an entry point answering --version with `version`.
void writePackageTree(const std::string& dir, const std::string& version) {
  writeFile(dir + "/package.json", R"({"name":"openclaw","bin":"openclaw.mjs"})");
  writeFile(dir + "/openclaw.mjs", "#!/bin/bash\n[ \"$1\" = --version ] && echo 'OpenClaw " + version + "'\nexit 0\n", 0755);
  writeFile(dir + "/dist/index.js", "// bundle " + version + "\n");
  writeFile(dir + "/dist/chunks/a.js", "// chunk " + version + "\n");
}

// The install is killed (SIGKILL, injected by strace) at each call that creates, renames or
// removes a file, one call at a time. After every kill the package folder holds a whole tree,
// the old one or the new one, the `openclaw` command link exists, no copy of the tarball is left
// in $TMPDIR, and the next install puts the new tree in place and sweeps what the kill left.
TEST_F(UpdateBench, ATarballInstallKilledAtAnyStepLeavesAWholeTree) {
  if (::access("/usr/lib/node_modules/openclaw", F_OK) == 0) {
    GTEST_SKIP() << "/usr/lib/node_modules/openclaw exists on this machine; the install would remove it";
  }
  if (!bench::straceUnavailable().empty()) {
    GTEST_SKIP() << "strace is not available or not allowed here";
  }
  TempDir dir;
  writePackageTree(dir.path("src/package"), "2026.9.9-fork");
  const std::string tgz = dir.path("openclaw.tgz");
  ASSERT_EQ(runProgram("tar", {"-czf", tgz, "-C", dir.path("src"), "package"}).exitCode, 0);
  const std::string sum = runProgram("sha256sum", {tgz}).out.substr(0, 64);
  const std::string root = cli.home().path(".npm-global/lib/node_modules");
  const std::string pkg = root + "/openclaw";
  writePackageTree(pkg, "2026.1.1-old");
  const std::string binLink = cli.home().path(".npm-global/bin/openclaw");
  auto oldLink = [&] {
    std::filesystem::create_directories(cli.home().path(".npm-global/bin"));
    std::filesystem::remove(binLink);
    std::filesystem::create_symlink(pkg + "/openclaw.mjs", binLink);
  };
  oldLink();
  const std::string oldTree = treeState(pkg);
  writePackageTree(dir.path("want"), "2026.9.9-fork");
  const std::string newTree = treeState(dir.path("want"));
  const std::vector<std::string> install = {"openclaw", "update", "--tarball", "file://" + tgz, "--sha256", sum};
  std::filesystem::create_directories(dir.path("tmp"));
  cli.options().env["TMPDIR"] = dir.path("tmp");  // where a killed run leaves its download folder

  int kills = 0;
  auto tmpEntries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path("tmp"))) names.push_back(e.path().string());
    return names;
  };
  for (const char* call : {"mkdir", "rename", "renameat2", "unlink", "unlinkat", "rmdir", "symlink", "symlinkat"}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(fmt::format("killed at {} #{}", call, n));
      std::vector<std::string> args = {"-qq", "-o", "/dev/null", "-e", fmt::format("inject={}:signal=KILL:when={}", call, n),
                                       VANDU_BIN};
      args.insert(args.end(), install.begin(), install.end());
      cli.setProgram("strace");
      RunResult r = cli.run(args);
      cli.setProgram(VANDU_BIN);
      const bool killed = r.exitCode == 128 + 9 || r.signal == 9;
      const std::string now = treeState(pkg);
      EXPECT_TRUE(now == oldTree || now == newTree) << r << now;
      struct stat link {};
      EXPECT_EQ(::lstat(binLink.c_str(), &link), 0) << "no openclaw command";
      EXPECT_TRUE(S_ISLNK(link.st_mode));
      EXPECT_EQ(tmpEntries(), std::vector<std::string>{});
      if (!killed) {
        ASSERT_EQ(r.exitCode, 0) << r;
        break;
      }
      ++kills;
      // What the kill left beside the tree (a stage, an old tree set aside): the next install
      // resumes or removes it and puts the new tree in place.
      bool leftovers = false;
      for (const auto& e : std::filesystem::directory_iterator(root)) {
        leftovers |= e.path().filename().string().rfind(".openclaw-", 0) == 0;
      }
      if (leftovers) {
        RunResult again = cli.run(install);
        ASSERT_EQ(again.exitCode, 0) << again;
        EXPECT_EQ(treeState(pkg), newTree);
        for (const auto& e : std::filesystem::directory_iterator(root)) {
          EXPECT_EQ(e.path().filename().string().rfind(".openclaw-", 0), std::string::npos) << e.path();
        }
      }
      // Back to the old tree for the next kill.
      std::filesystem::remove_all(pkg);
      writePackageTree(pkg, "2026.1.1-old");
      oldLink();
      ASSERT_LT(n, 200) << "the install never finished under strace";
    }
  }
  EXPECT_GT(kills, 3);
}

TEST(HealModulesCmd, NothingMissingNothingDone) {
  FakeAPI api;
  CliRunner cli(api);
  FakeSystemd sd(cli.bin());
  RunResult none = cli.run({"openclaw", "heal-modules"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_THAT(none.err, ::testing::EndsWith("\nopenclaw install not found at " + cli.home().path(".npm-global/lib/node_modules/openclaw") +
                          " — nothing to heal\n"));

  cli.home().write(".npm-global/lib/node_modules/openclaw/dist/index.js", "import x from 'present';\n");
  cli.home().write(".npm-global/lib/node_modules/openclaw/node_modules/present/package.json", "{}");
  RunResult r = cli.run({"openclaw", "heal-modules"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string root = cli.home().path(".npm-global/lib/node_modules/openclaw");
  EXPECT_THAT(r.err, ::testing::MatchesRegex(".*\n\\[heal-modules\\] scanning " + root +
                                             " for missing dist/\\* imports\\.\\.\\.\n\\[heal-modules\\] done in [0-9.]+m?s — "
                                             "installed=0 \\(dist=0, subpackages=0\\)\n"));
  EXPECT_TRUE(sd.calls().empty());
}

}  // namespace
}  // namespace vandu::commands
