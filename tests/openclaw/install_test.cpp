// The pinned OpenClaw install and the operator's tarball install, run in-process against a
// temporary home with fake npm, systemctl and OpenClaw (a script standing in for openclaw.mjs), real
// tar and curl for the tarball, and the fake API's server as the gateway's HTTP port.
#include "openclaw/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/error.hpp"
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"
#include "support/scoped_env.hpp"

namespace vandu::openclaw {
namespace {

using namespace vandu::bench;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The stand-in for openclaw.mjs: logs its arguments, answers --version from ~/staged-version and
// writes a unit of its own on `daemon install`, as OpenClaw does.
constexpr const char* kFakeOpenclaw = R"SH(#!/bin/bash
echo "$*" >> "$HOME/openclaw-calls.log"
if [ "$1" = --version ]; then v=$(cat "$HOME/staged-version" 2>/dev/null); [ -n "$v" ] && echo "OpenClaw $v (x)"; exit 0; fi
if [ "$1" = daemon ]; then
  mkdir -p "$HOME/.config/systemd/user"
  printf '[Unit]\nDescription=OpenClaw Gateway\n\n[Service]\nExecStart=/usr/local/bin/openclaw gateway run\n' > "$HOME/.config/systemd/user/openclaw-gateway.service"
fi
exit 0
)SH";

// Turns a folder into sorted relative paths, one per line, so that a whole tree can be compared as
// one string. Folders are listed as well as files, but contents are not compared.
std::string listTree(const std::string& root) {
  std::string out;
  std::error_code ec;
  std::vector<std::string> items;
  // With the error code, a root that cannot be opened gives the end iterator at once, so a missing
  // folder lists as an empty string.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    items.push_back(fs::relative(it->path(), root).string());
  }
  // Directory iteration has no guaranteed order, so without sorting the comparisons could differ
  // between file systems.
  std::sort(items.begin(), items.end());
  for (auto& i : items) out += i + "\n";
  return out;
}

struct InstallBench : ::testing::Test {
  UserEnv user;
  FakeBin bin;
  FakeSystemd sd{bin};
  FakeAPI gateway;  // answers 404 to GET /, which counts as a gateway that is up
  FakeClock clock;
  std::vector<std::string> log;
  TempDir upstream;
  InstallEnv env;

  void SetUp() override {
    const char* path = std::getenv("PATH");
    user.env.set("PATH", bin.dir() + ":" + (path ? path : "/usr/bin:/bin"));
    env.clock = clock.clock();
    // The path is named but the folder is not created, so the removal of an upstream install has
    // something to do only in a test that writes there.
    env.upstreamDir = upstream.path("openclaw");
    // The installer takes the port from this config for the daemon and for the health check, so
    // the check reaches the local server.
    user.home.write(".openclaw/openclaw.json", R"({"gateway":{"port":)" + std::to_string(gateway.port()) + "}}");
    // Creates the global tree, and later shows in the listings that a file the install does not
    // own is left in place.
    user.home.write(".npm-global/lib/node_modules/.keep", "");
    // npm: `root -g` names the home's global tree; `ci` stages OpenClaw and one dependency.
    bin.addScript("npm", std::string(R"SH(
if [ "$1" = root ]; then echo "$HOME/.npm-global/lib/node_modules"; exit 0; fi
if [ "$1" = ci ]; then
  pwd > "$HOME/npm-ci-dir"
  mkdir -p node_modules/openclaw node_modules/dep-a node_modules/.bin
  echo '{"name":"openclaw","bin":{"openclaw":"openclaw.mjs"}}' > node_modules/openclaw/package.json
  cat > node_modules/openclaw/openclaw.mjs <<'FAKE'
)SH") + kFakeOpenclaw + R"SH(FAKE
  chmod 0700 node_modules/openclaw/openclaw.mjs
  echo new > node_modules/dep-a/marker
  exit 0
fi
exit 1
)SH");
  }
  LogFunc logger() {
    return [this](const std::string& l) { log.push_back(l); };
  }
  std::string root() const { return user.home.path(".npm-global/lib/node_modules"); }
  std::vector<std::string> openclawCalls() const {
    std::vector<std::string> lines;
    std::string text = user.home.exists("openclaw-calls.log") ? user.home.read("openclaw-calls.log") : "";
    std::size_t s = 0;
    // Each newline closes one entry. For "--version\ndaemon\n" the first is found at 9, so
    // "--version" is taken and the search goes on from 10.
    for (std::size_t nl; (nl = text.find('\n', s)) != std::string::npos; s = nl + 1) lines.push_back(text.substr(s, nl - s));
    return lines;
  }
};

// npm ci refuses a manifest and a lockfile that disagree, so a pin changed in one of the two has
// to be caught here before it breaks the install.
TEST(PinTest, EmbeddedManifestAndLockfileAgree) {
  EXPECT_EQ(PinnedVersion(), "2026.5.7");
  // The exact byte count makes a change to the embedded manifest show up even when its parsed
  // members still match.
  EXPECT_EQ(pinnedPackageJSON().size(), 217u);
  auto manifest = base::parseJSON(pinnedPackageJSON());
  auto lock = base::parseJSON(pinnedLockfile());
  EXPECT_EQ(manifest["name"], "vandu-openclaw-pin");
  EXPECT_EQ(manifest["dependencies"], (nlohmann::json{{"openclaw", "2026.5.7"}}));
  EXPECT_EQ(lock["name"], "vandu-openclaw-pin");
  EXPECT_EQ(lock["lockfileVersion"], 3);
  EXPECT_EQ(lock["packages"][""]["dependencies"], manifest["dependencies"]);
  const auto& oc = lock["packages"]["node_modules/openclaw"];
  EXPECT_EQ(oc["bin"]["openclaw"], "openclaw.mjs");
  // The lock must cover the whole dependency tree and not just openclaw itself.
  EXPECT_GT(lock["packages"].size(), 500u);
  for (const auto& [key, entry] : lock["packages"].items()) {
    // The entry with the empty key describes the project itself, which is not downloaded and so
    // has neither a source nor a hash.
    if (key.empty()) continue;
    EXPECT_THAT(entry.value("resolved", ""), ::testing::StartsWith("https://registry.npmjs.org/")) << key;
    EXPECT_THAT(entry.value("integrity", ""), ::testing::StartsWith("sha512-")) << key;
  }
  EXPECT_THAT([] { pinnedVersionOf(R"({"packages":{"node_modules/x":{"version":"1"}}})"); },
              ::testing::ThrowsMessage<Error>("embedded lockfile does not lock an openclaw version"));
  // The key is matched by its end, so a copy nested under another package also supplies the
  // version.
  EXPECT_EQ(pinnedVersionOf(R"({"packages":{"node_modules/a/node_modules/openclaw":{"version":"9.9.9"}}})"), "9.9.9");
}

TEST(InstallHelpersTest, TextsAndPackageFiles) {
  // Lines are trimmed, blank ones dropped, and the last n joined: the text leaves a, b and c, and
  // a limit of 2 gives "b | c". A limit above the number of lines returns them all.
  EXPECT_EQ(lastNonEmptyLines("a\n\n  b  \nc\n\n", 2), "b | c");
  EXPECT_EQ(lastNonEmptyLines("a\nb\n", 10), "a | b");
  EXPECT_EQ(lastNonEmptyLines(" \n", 3), "");

  TempDir dir;
  struct Case {
    const char* pkg;
    const char* entry;  // or the error
    bool ok;
  } cases[] = {
      {R"({"bin":"cli.js"})", "cli.js", true},
      {R"({"bin":{"openclaw":"openclaw.mjs","x":"y"}})", "openclaw.mjs", true},
      {R"({"bin":{"x":"y"}})", "no bin entry for 'openclaw' in package.json", false},
      {R"({"bin":""})", "no bin entry for 'openclaw' in package.json", false},
      {R"({"name":"x"})", "package.json has no bin field", false},
  };
  // bin may be a plain string or a map from command to file. In a map just the openclaw key
  // counts, and an empty string is treated like a missing entry, with the same message.
  for (const auto& c : cases) {
    writeFile(dir.path("package.json"), c.pkg);
    if (c.ok) {
      EXPECT_EQ(readBinEntrypoint(dir.path()), c.entry);
    } else {
      EXPECT_THAT([&] { readBinEntrypoint(dir.path()); }, ::testing::ThrowsMessage<Error>(c.entry)) << c.pkg;
    }
  }
  writeFile(dir.path("package.json"), R"({"scripts":{"postinstall":"  node x.js \n"}})");
  EXPECT_EQ(readPostinstallScript(dir.path()), "node x.js");
  // Unparsable JSON reads as having no postinstall script and does not throw.
  writeFile(dir.path("package.json"), "{");
  EXPECT_EQ(readPostinstallScript(dir.path()), "");

  // The sweep goes by the prefix ".openclaw-", for folders and plain files alike. The real
  // openclaw folder lacks the dot and .other lacks the prefix, so both must survive.
  writeFile(dir.path("root/.openclaw-AbC/x"), "1");
  writeFile(dir.path("root/.openclaw-2"), "1");
  writeFile(dir.path("root/openclaw/x"), "1");
  writeFile(dir.path("root/.other"), "1");
  cleanNpmOrphans(dir.path("root"));
  EXPECT_EQ(listTree(dir.path("root")), ".other\nopenclaw\nopenclaw/x\n");
}

TEST_F(InstallBench, DetectGlobalRoot) {
  EXPECT_EQ(DetectGlobalRoot(), root());
  // Blank output counts as no answer, and the root falls back to the .npm-global tree in the home.
  bin.add("npm", {.out = "  \n"});
  EXPECT_EQ(DetectGlobalRoot(), root());
  // With the fallback folder gone as well there is nowhere to install, so the call throws and
  // names the path it tried.
  fs::remove_all(user.home.path(".npm-global"));
  EXPECT_THAT([] { DetectGlobalRoot(); },
              ::testing::Throws<Error>(::testing::Property(&Error::what, HasSubstr("npm not in PATH and " + root() + " missing: "))));
}

// The staged binary is asked for its version before the live tree is touched, so a mismatch must
// leave everything as it was, including the orphan that a successful install would sweep away.
TEST_F(InstallBench, RefusesAStagedVersionOtherThanThePin) {
  user.home.write("staged-version", "2026.6.0");
  user.home.write(".npm-global/lib/node_modules/dep-a/marker", "old");
  user.home.write(".npm-global/lib/node_modules/.openclaw-orphan/x", "1");
  const std::string before = listTree(user.home.path(".npm-global"));
  try {
    InstallFromRegistry(logger(), {}, env);
    FAIL() << "installed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "staged binary version \"2026.6.0\" != pinned \"2026.5.7\" — refusing to install");
  }
  EXPECT_EQ(listTree(user.home.path(".npm-global")), before);
  // The stage lies beside node_modules in the same parent folder, and it is removed even though
  // the install was refused.
  EXPECT_EQ(user.home.read("npm-ci-dir"), user.home.path(".npm-global/lib/.openclaw-registry-stage") + "\n");
  EXPECT_FALSE(user.home.exists(".npm-global/lib/.openclaw-registry-stage"));
  // A single --version call, made on the staged copy, shows that the run stopped before the daemon
  // step.
  EXPECT_EQ(openclawCalls(), (std::vector<std::string>{"--version"}));
  EXPECT_EQ(bin.calls("npm"), (std::vector<Args>{{"root", "-g"}, {"ci", "--no-audit", "--no-fund"}}));
}

TEST_F(InstallBench, InstallsThePinnedTreeAndRunsTheTail) {
  user.home.write("staged-version", "2026.5.7");
  // These seeds each stand for one effect checked below: dep-a is replaced as a whole so stale
  // disappears, foreign is kept, the orphan is swept, the plain file becomes a link, and the
  // runtime mirror and the upstream folder are removed.
  user.home.write(".npm-global/lib/node_modules/dep-a/marker", "old");
  user.home.write(".npm-global/lib/node_modules/dep-a/stale", "old");
  user.home.write(".npm-global/lib/node_modules/foreign/x", "kept");
  user.home.write(".npm-global/lib/node_modules/.openclaw-orphan/x", "1");
  user.home.write(".npm-global/lib/bin/openclaw", "an old file");
  user.home.write(".openclaw/plugin-runtime-deps/x/y", "1");
  writeFile(upstream.path("openclaw/package.json"), "{}");

  std::vector<std::string> hookCalls;
  PreDaemonInstall hook = [&](const std::string& installDir, const std::string& binLink) {
    const std::vector<std::string> calls = openclawCalls();
    // rfind with position 0 tests for a prefix. The hook has to run while this count is still 0,
    // before OpenClaw registers its daemon.
    const auto daemonRuns = std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("daemon", 0) == 0; });
    hookCalls.push_back(installDir + " " + binLink + " daemon-before=" + std::to_string(daemonRuns));
  };
  std::string version = InstallFromRegistry(logger(), hook, env);
  // The full line printed by --version is returned, while the comparison with the pin uses the
  // number inside it.
  EXPECT_EQ(version, "OpenClaw 2026.5.7 (x)");

  const std::string installDir = root() + "/openclaw";
  const std::string binLink = user.home.path(".npm-global/lib/bin/openclaw");
  EXPECT_EQ(fs::read_symlink(binLink).string(), installDir + "/openclaw.mjs");
  // The fake npm leaves the entry point at 0700, so the mode is set by the install and not
  // inherited from the stage.
  EXPECT_EQ(fileMode(installDir + "/openclaw.mjs"), 0755u);
  // .bin came with the staged tree, .keep and foreign were there before, and neither dep-a/stale
  // nor the orphan is left.
  EXPECT_EQ(listTree(root()), ".bin\n.keep\ndep-a\ndep-a/marker\nforeign\nforeign/x\nopenclaw\nopenclaw/openclaw.mjs\n"
                              "openclaw/package.json\n");
  EXPECT_EQ(user.home.read(".npm-global/lib/node_modules/dep-a/marker"), "new\n");
  EXPECT_FALSE(user.home.exists(".npm-global/lib/.openclaw-registry-stage"));
  EXPECT_FALSE(user.home.exists(".openclaw/plugin-runtime-deps"));
  EXPECT_FALSE(fs::exists(upstream.path("openclaw")));
  EXPECT_EQ(hookCalls, (std::vector<std::string>{installDir + " " + binLink + " daemon-before=0"}));

  const std::string port = std::to_string(gateway.port());
  // The first --version checks the staged copy, the second the copy in place. The daemon is
  // installed after both, on the configured port.
  EXPECT_EQ(openclawCalls(), (std::vector<std::string>{"--version", "--version", "daemon install --port " + port + " --force"}));
  EXPECT_EQ(user.home.read(".config/systemd/user/openclaw-gateway.service"),
            "[Unit]\nDescription=OpenClaw Gateway (v2026.5.7)\n\n[Service]\nExecStart=/usr/bin/node " + installDir +
                "/dist/index.js gateway --port " + port + "\n");
  EXPECT_THAT(sd.calls(), Contains(Args{"--user", "daemon-reload"}));
  EXPECT_THAT(sd.calls(), Contains(Args{"--user", "restart", "openclaw-gateway.service"}));
  // Sleeps are recorded in milliseconds: one pause of 2 seconds, then the first probe succeeds.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{2000}));
  // The log is compared as a whole, which also fixes the order of the steps: the unit is rewritten
  // before the restart, and the wait comes last.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Installing pinned OpenClaw 2026.5.7 from npm registry (npm ci)...",
                     "Placing dependency tree at global node_modules...",
                     "Linking bin entry...",
                     "Installed: OpenClaw 2026.5.7 (x)",
                     "Clearing stale plugin-runtime-deps mirror...",
                     "Reinstalling gateway daemon on port " + port + "...",
                     "Rewrote gateway unit ExecStart to point at the registry install.",
                     "Removing stale upstream openclaw install at " + upstream.path("openclaw") + "...",
                     "Restarting gateway service...",
                     "Waiting for gateway to accept requests on port " + port + "...",
                     "Gateway ready — accepting requests.",
                 }));
}

TEST_F(InstallBench, TailFailuresAndTheReadinessBound) {
  user.home.write("staged-version", "");  // --version prints nothing: the check passes
  // A port nobody listens on: the wait runs out and the install still succeeds.
  user.home.write(".openclaw/openclaw.json", R"({"gateway":{"port":1}})");
  EXPECT_EQ(InstallFromRegistry(logger(), {}, env), "");
  // 45 pauses of 2000 ms make the 90 seconds named in the warning. The fake clock lets the bound
  // be tested without waiting.
  EXPECT_EQ(clock.sleeps, std::vector<long>(45, 2000));
  EXPECT_EQ(log.back(),
            "Warning: gateway did not pass HTTP health check within 90s. Chat may be delayed while plugins finish loading.");

  // A failing restart returns the installed version with the error.
  user.home.write("staged-version", "2026.5.7");
  // Only the restart is made to fail; by then the new tree is already in place, so the failure has
  // to be told apart from an install that did not happen.
  sd.systemctl().on("--user restart *", {.err = "Job failed\n", .exitCode = 1});
  try {
    InstallFromRegistry(logger(), {}, env);
    FAIL() << "no error";
  } catch (const InstallError& e) {
    // The error carries the version, so a caller can report what is installed although a later
    // step failed.
    EXPECT_EQ(e.installedVersion(), "OpenClaw 2026.5.7 (x)");
    EXPECT_STREQ(e.what(), "gateway restart: exit status 1 — output: Job failed");
  }
}

// A gzip tarball whose top folder holds an OpenClaw stand-in answering `--version` with `version`
// (nothing at all when empty); its path and SHA-256.
std::pair<std::string, std::string> makeTarball(const TempDir& dir, const std::string& version) {
  writeFile(dir.path("src/package/package.json"), R"({"name":"openclaw","bin":"openclaw.mjs"})");
  // The entry point is packed without the execute bit, so an install that reports its version must
  // first have made it executable.
  writeFile(dir.path("src/package/openclaw.mjs"),
            "#!/bin/bash\n" + (version.empty() ? std::string("exit 0\n") : "echo 'OpenClaw " + version + "'\n"), 0644);
  writeFile(dir.path("src/package/dist/index.js"), "// bundle\n");
  const std::string tgz = dir.path("openclaw-" + version + ".tgz");
  // -C makes the archive paths start at "package/", the single top folder that the install strips
  // again.
  RunResult t = runProgram("tar", {"-czf", tgz, "-C", dir.path("src"), "package"});
  // A fatal ASSERT is not possible in a function that returns a value, so a failing tar is
  // reported here and the helper carries on.
  EXPECT_EQ(t.exitCode, 0) << t;
  RunResult s = runProgram("sha256sum", {tgz});
  // sha256sum prints 64 hex digits followed by the file name; the cut keeps the digest alone.
  return {tgz, s.out.substr(0, 64)};
}

TEST_F(InstallBench, TarballChecksBeforeTouchingTheOldInstall) {
  TempDir dir;
  auto [tgz, sum] = makeTarball(dir, "2026.9.9-fork");
  user.home.write(".npm-global/lib/node_modules/openclaw/OLD", "old");
  // A download folder created under TMPDIR would show up in this folder, which the last loop of
  // the test inspects.
  user.env.set("TMPDIR", dir.path());
  const std::string url = "file://" + tgz;

  // Each case has one fault, and its other argument is valid, so the message belongs to the check
  // meant. A blank URL counts as empty, and "-o/etc/passwd" fails for having no accepted scheme.
  // The mismatch case is well formed and is found only after the file has been fetched and hashed.
  struct Refusal {
    std::string url, sha, error;
  } refusals[] = {
      {"   ", sum, "tarball url is empty"},
      {"http://example.test/o.tgz", sum, "tarball url must be https:// or file://"},
      {"-o/etc/passwd", sum, "tarball url must be https:// or file://"},
      {url, "", "--sha256 is required with --tarball"},
      {url, "abc", "--sha256 must be 64 hex digits, got \"abc\""},
      {url, std::string(64, '0'), "tarball sha256 mismatch: got " + sum + ", want " + std::string(64, '0')},
  };
  for (const auto& r : refusals) {
    EXPECT_THAT([&] { InstallTarball(r.url, r.sha, logger(), {}, env); }, ::testing::ThrowsMessage<Error>(r.error)) << r.url;
    // OLD is the mark of the previous install and is read again after each refusal, so the case
    // that damaged it can be told from the rest.
    EXPECT_EQ(user.home.read(".npm-global/lib/node_modules/openclaw/OLD"), "old");
  }

  // An archive that names no entry point is not swapped in.
  TempDir dir3;
  writeFile(dir3.path("src/package/package.json"), R"({"name":"openclaw"})");
  ASSERT_EQ(runProgram("tar", {"-czf", dir3.path("nobin.tgz"), "-C", dir3.path("src"), "package"}).exitCode, 0);
  // The digest is the right one for this archive, so the install gets past the hash check and
  // stops at the missing bin field.
  const std::string nobinSum = runProgram("sha256sum", {dir3.path("nobin.tgz")}).out.substr(0, 64);
  EXPECT_THAT([&] { InstallTarball("file://" + dir3.path("nobin.tgz"), nobinSum, logger(), {}, env); },
              ::testing::ThrowsMessage<Error>("read package.json bin: package.json has no bin field"));
  EXPECT_EQ(user.home.read(".npm-global/lib/node_modules/openclaw/OLD"), "old");
  EXPECT_FALSE(fs::exists(root() + "/.openclaw-tarball-stage"));
  // No download folder is left behind.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("vandu-tarball")));
}

// The tarball install checks no version: an entry point that prints nothing to --version (its
// modules are the self-heal's business) is installed all the same.
TEST_F(InstallBench, TarballInstallChecksNoVersion) {
  TempDir dir;
  auto [silent, silentSum] = makeTarball(dir, "");
  user.home.write(".npm-global/lib/node_modules/openclaw/OLD", "old");
  user.env.set("TMPDIR", dir.path());
  EXPECT_EQ(InstallTarball("file://" + silent, silentSum, logger(), {}, env), "");
  // The tree matches the archive without its top folder, and OLD is gone: the old folder was
  // replaced and not merged with the new one.
  EXPECT_EQ(listTree(root() + "/openclaw"), "dist\ndist/index.js\nopenclaw.mjs\npackage.json\n");
}

// A swap cut short on a file system without an exchange of two names leaves the old tree set
// aside while its place is empty: the next install's orphan sweep puts it back instead of
// deleting the only good tree.
TEST_F(InstallBench, TheOrphanSweepPutsBackATreeSetAside) {
  // The text after ".openclaw-previous-" names the place the tree returns to, here openclaw, which
  // is empty at this point.
  user.home.write(".npm-global/lib/node_modules/.openclaw-previous-openclaw/package.json", "old");
  // The place of this one is already taken by the new dep-a, so the old copy is dropped and must
  // not overwrite it.
  user.home.write(".npm-global/lib/node_modules/.openclaw-previous-dep-a/marker", "old dep");
  user.home.write(".npm-global/lib/node_modules/dep-a/marker", "new dep");  // swapped in already
  // A stage was never live, so it is deleted even though it holds a package.json.
  user.home.write(".npm-global/lib/node_modules/.openclaw-tarball-stage/package.json", "a stage");
  cleanNpmOrphans(root());
  EXPECT_EQ(user.home.read(".npm-global/lib/node_modules/openclaw/package.json"), "old");
  EXPECT_EQ(user.home.read(".npm-global/lib/node_modules/dep-a/marker"), "new dep");
  EXPECT_EQ(listTree(root()), ".keep\ndep-a\ndep-a/marker\nopenclaw\nopenclaw/package.json\n");
}

TEST_F(InstallBench, TarballInstallSwapsInTheCheckedTree) {
  TempDir dir;
  auto [tgz, sum] = makeTarball(dir, "2026.9.9-fork");
  user.home.write(".npm-global/lib/node_modules/openclaw/OLD", "old");
  user.env.set("TMPDIR", dir.path());
  user.home.write(".config/systemd/user/openclaw-gateway.service", "[Service]\nExecStart=/usr/local/bin/openclaw gateway\n");
  // Real curl behind a logging wrapper, so the argument list is on record.
  bin.addScript("curl", "exec /usr/bin/curl \"$@\"");
  log.clear();
  std::string v = InstallTarball("file://" + tgz, sum, logger(), {}, env);
  EXPECT_EQ(v, "OpenClaw 2026.9.9-fork");
  const std::string installDir = root() + "/openclaw";
  EXPECT_EQ(listTree(installDir), "dist\ndist/index.js\nopenclaw.mjs\npackage.json\n");
  ASSERT_EQ(bin.calls("curl").size(), 1u);
  Args curl = bin.calls("curl")[0];
  // Eleven fixed arguments, the output path, "--" and the URL make 14; the exact size also makes
  // the indexing below valid.
  ASSERT_EQ(curl.size(), 14u);
  EXPECT_EQ(Args(curl.begin(), curl.begin() + 11),
            (Args{"-fsSL", "--retry", "5", "--retry-all-errors", "--retry-delay", "5", "--connect-timeout", "30",
                  "--max-time", "600", "-o"}));
  // Downloaded beside the install (swept as an orphan if a kill leaves it), never into $TMPDIR.
  EXPECT_THAT(curl[11], ::testing::StartsWith(root() + "/.openclaw-tarball-download-"));
  // "--" ends curl's options, so the URL after it cannot be read as one.
  EXPECT_EQ(curl[12], "--");
  EXPECT_EQ(curl[13], "file://" + tgz);
  // The archive gets a folder of its own, and that folder is removed with it.
  EXPECT_FALSE(fs::exists(fs::path(curl[11]).parent_path()));
  EXPECT_FALSE(fs::exists(root() + "/.openclaw-tarball-stage"));
  EXPECT_EQ(log[0], "Downloading file://" + tgz + " ...");
  EXPECT_THAT(log, Contains("Removing previous install..."));
  EXPECT_THAT(log, Contains("Rewrote gateway unit ExecStart to point at the fork install."));
}

TEST_F(InstallBench, DownloadRetriesTwiceWithPauses) {
  // Every call of this curl fails in the same way, so the loop goes through all its attempts.
  bin.add("curl", {.err = "curl: (6) Could not resolve host\n", .exitCode = 6});
  try {
    downloadWithRetry("https://example.test/x.tgz", "/nonexistent/x", logger(), env);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "download failed after 3 attempts: exit status 6 — output: curl: (6) Could not resolve host");
  }
  // Three attempts have two gaps, of 10 and 30 seconds. No pause follows the last failure, since
  // there is nothing left to wait for.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{10000, 30000}));
  const std::string fail = "exit status 6 — output: curl: (6) Could not resolve host";
  // Each failure is logged when it happens, the last one too, although its text is also in the
  // exception.
  EXPECT_EQ(log, (std::vector<std::string>{"Download attempt 1/3 failed: " + fail,
                                           "Retrying download (attempt 2/3) after 10s...",
                                           "Download attempt 2/3 failed: " + fail,
                                           "Retrying download (attempt 3/3) after 30s...",
                                           "Download attempt 3/3 failed: " + fail}));
}

}  // namespace
}  // namespace vandu::openclaw
