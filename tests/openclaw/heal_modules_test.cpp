// The npm self-heal: the bundle scan, the staged installs of locked packages only, the
// copy-if-absent into the live tree, the nested-openai repair, and one real install from the
// registry through the heal path.
#include "openclaw/heal_modules.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/proc.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::openclaw {
namespace {

using namespace vandu::bench;
using ::testing::Contains;
using ::testing::HasSubstr;
using vandu::Error;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Subpaths are cut down to the installable name: "@scope/pkg/dist/x.js" keeps two segments because
// it is scoped, while "lodash/fp" keeps one. A scope without a name yields an empty string, and
// packageDir likewise returns no path for it.
TEST(HealScanTest, PackageNames) {
  struct Case {
    const char* spec;
    const char* pkg;
  } cases[] = {{"@scope/pkg/dist/x.js", "@scope/pkg"}, {"@scope", ""}, {"lodash/fp", "lodash"}, {"ws", "ws"}};
  for (const auto& c : cases) EXPECT_EQ(stripPkgPath(c.spec), c.pkg) << c.spec;
  EXPECT_EQ(packageDir("/m", "@s/n"), "/m/@s/n");
  EXPECT_EQ(packageDir("/m", "@s"), "");
  EXPECT_EQ(packageDir("/m", "x"), "/m/x");
  // Model ids appear as quoted text in the bundle and would pass for package names. "x-20240101"
  // shows that an eight-digit date at the end is enough by itself, whatever comes before it.
  for (const char* m : {"claude-3-opus-20240229", "x-20240101", "gpt-4o-mini", "llama-3-instruct-v1"}) {
    EXPECT_TRUE(looksLikeModelName(m)) << m;
  }
  // Four digits are no date stamp, so a package with a year in its name is still treated as a
  // package.
  EXPECT_FALSE(looksLikeModelName("ws-2024"));
}

// The imports in a.js that must not be reported cover built-ins (also as node: and fs/promises),
// relative paths, a model id, names with an uppercase letter or a space, the one-letter x, the
// package's own name, openclaw itself and a package already in node_modules. Three names remain,
// in sorted order and without their subpaths.
TEST(HealScanTest, FindsOnlyRealMissingImports) {
  TempDir root;
  writeFile(root.path("package.json"), R"({"name":"@fork/openclaw-fork"})");
  writeFile(root.path("dist/a.js"),
            "import fs from \"fs\"; import x from 'node:path'; import './chunk.js'; require(\"../up\");\n"
            "import { a } from \"@scope/pkg/dist/file.js\"; const m = require( 'left-pad' );\n"
            "await import(\"dyn-import\"); from \"claude-3-opus-20240229\"; import y from \"Upper\";\n"
            "import \"has space\"; import z from \"present\"; import s from '@fork/openclaw-fork';\n"
            "import o from \"openclaw/plugin-sdk\"; import q from \"fs/promises\"; import w from 'x';\n");
  // The scan reads the .js files directly in dist. This file and the one in dist/sub each import a
  // name found nowhere else, so reading either would add an entry to the expected list.
  writeFile(root.path("dist/b.mjs"), "import a from \"only-in-mjs\";\n");
  writeFile(root.path("dist/sub/c.js"), "import a from \"only-in-subfolder\";\n");
  // An empty manifest is enough for "present" to count as installed; the scan does not look for a
  // version.
  writeFile(root.path("node_modules/present/package.json"), "{}");
  EXPECT_EQ(FindMissingDistImports(root.path()), (std::vector<std::string>{"@scope/pkg", "dyn-import", "left-pad"}));

  // A missing node_modules is an error and not a tree in which everything is missing. The matcher
  // stops at the colon because the system's own error text follows it.
  fs::remove_all(root.path("node_modules"));
  EXPECT_THAT([&] { FindMissingDistImports(root.path()); },
              ::testing::Throws<Error>(::testing::Property(
                  &Error::what, ::testing::StartsWith("node_modules dir not found at " + root.path("node_modules") + ": "))));
}

// Gives each test a small package tree in root, with one import that is not locked, and a fake npm
// that installs into whatever --prefix names. Tests change opts between runs, and a change stays
// in force for the later runs of the same test.
struct HealBench : ::testing::Test {
  UserEnv user;
  FakeBin bin;
  TempDir tmp;
  TempDir root;
  FakeClock clock;
  std::vector<std::string> log;
  HealOptions opts;

  void SetUp() override {
    const char* path = std::getenv("PATH");
    // The fake npm must come first in PATH, while mkdir, chmod and the other tools its script
    // calls are still found in the rest.
    user.env.set("PATH", bin.dir() + ":" + (path ? path : "/usr/bin:/bin"));
    // Staging folders are created under TMPDIR, so this lets a test recognise them by their path
    // prefix.
    user.env.set("TMPDIR", tmp.path());
    // Fake time does not advance by itself, which is why a failure below can be expected to read
    // "in 0s".
    opts.clock = clock.clock();
    opts.allowed = {{"left-pad", "1.3.0"}, {"@scope/pkg", "2.0.0"}, {"shared-dep", "1.0.0"}};
    writeFile(root.path("package.json"), R"({"name":"openclaw"})");
    writeFile(root.path("dist/a.js"), "require('left-pad'); import '@scope/pkg'; import 'typo-squat';\n");
    // The fake npm writes "staged" to the same file, so the content tells whether the live copy
    // was overwritten.
    writeFile(root.path("node_modules/shared-dep/VERSION"), "live");
    // npm install … --prefix STAGE NAME@VERSION: the package (an executable and a private file)
    // plus a dependency that the live tree has already and one it lacks.
    bin.addScript("npm", R"SH(
prefix=""; pkg=""
while [ $# -gt 0 ]; do case "$1" in --prefix) prefix="$2"; shift;; -*) ;; *) [ "$1" != install ] && pkg="$1";; esac; shift; done
name="${pkg%@*}"
mkdir -p "$prefix/node_modules/$name/bin" "$prefix/node_modules/shared-dep" "$prefix/node_modules/new-dep"
echo run > "$prefix/node_modules/$name/bin/cli"; chmod 0750 "$prefix/node_modules/$name/bin/cli"
echo data > "$prefix/node_modules/$name/data"; chmod 0640 "$prefix/node_modules/$name/data"
ln -s data "$prefix/node_modules/$name/link"
echo staged > "$prefix/node_modules/shared-dep/VERSION"
echo x > "$prefix/node_modules/new-dep/index.js"
)SH");
  }
  // The callback captures the fixture by pointer and must not be kept beyond the test.
  LogFunc logger() {
    return [this](const std::string& l) { log.push_back(l); };
  }
};

TEST_F(HealBench, InstallsLockedPackagesIntoStagingAndCopiesWhatIsAbsent) {
  std::vector<std::string> got = HealMissingNpmModules(root.path(), logger(), opts);
  // The result names the packages that were asked for and installed; new-dep, which came along as
  // a dependency, appears only in the log.
  EXPECT_EQ(got, (std::vector<std::string>{"@scope/pkg", "left-pad"}));

  auto calls = bin.calls("npm");
  ASSERT_EQ(calls.size(), 2u);
  // Index 7 is the value after --prefix: install is 0, the five flags are 1 to 5, and --prefix is
  // 6.
  const std::string staging = calls[0][7];
  EXPECT_THAT(staging, ::testing::StartsWith(tmp.path("vandu-heal-")));
  // The version comes from the allowed map and not from the import. --ignore-scripts keeps npm
  // from running the install scripts of the packages it fetches.
  EXPECT_EQ(calls[0], (Args{"install", "--no-save", "--legacy-peer-deps", "--no-audit", "--no-fund", "--ignore-scripts",
                            "--prefix", staging, "@scope/pkg@2.0.0"}));
  EXPECT_EQ(calls[1].back(), "left-pad@1.3.0");
  EXPECT_FALSE(fs::exists(staging));

  const std::string live = root.path("node_modules");
  EXPECT_EQ(readFile(live + "/shared-dep/VERSION"), "live");  // present before: left alone
  // Nobody imports new-dep in dist, but a healed package may need it, so what staging holds and
  // the live tree lacks is copied too.
  EXPECT_TRUE(fs::exists(live + "/new-dep/index.js"));
  EXPECT_EQ(fileMode(live + "/left-pad/bin/cli"), 0750u);     // modes as in the source
  EXPECT_EQ(fileMode(live + "/left-pad/data"), 0640u);
  // The link is copied as a link with its relative target; following it would have left a second
  // copy of the data file.
  EXPECT_EQ(fs::read_symlink(live + "/@scope/pkg/link").string(), "data");
  for (const auto& e : fs::directory_iterator(live)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".vandu-heal-stage-")));
  }
  // The two counts of three differ. Three are missing including typo-squat, while the three copied
  // include new-dep instead. Healed is therefore 2 of 3, and shared-dep is not among the copied
  // names because it was there before.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "openclaw node_modules missing 3 package(s): @scope/pkg, left-pad, typo-squat — installing via "
                     "isolated staging",
                     "copied 3 package(s) from staging into node_modules: @scope/pkg, left-pad, new-dep",
                     "healed 2/3: @scope/pkg, left-pad",
                     "not installed 1/3 (not in the pinned lockfile; only locked packages are fetched): typo-squat",
                 }));

  // Idempotent: nothing locked is missing any more, so npm is not started again.
  log.clear();
  // Without this the two calls of the first run would still be on record and the check for no npm
  // call would fail.
  bin.clearCalls();
  EXPECT_TRUE(HealMissingNpmModules(root.path(), logger(), opts).empty());
  EXPECT_TRUE(bin.calls("npm").empty());
}

TEST_F(HealBench, FailuresTimeoutsAndTheBudget) {
  bin.addScript("npm", "echo 'npm ERR! 404 Not Found'; exit 1");
  EXPECT_TRUE(HealMissingNpmModules(root.path(), logger(), opts).empty());
  // The text that npm printed before exiting is carried into the log line, so the cause can be
  // read without running npm again.
  EXPECT_THAT(log, Contains("install FAILED for @scope/pkg in 0s: exit status 1 — npm output tail: npm ERR! 404 Not Found"));
  // The total stays at all three missing packages although npm was tried for the two locked ones.
  EXPECT_THAT(log, Contains("could not install 2/3 (likely regex false positives — refine looksLikeModelName/builtins): "
                            "@scope/pkg, left-pad"));

  // A hanging npm is killed at the cap; the live tree stays as it was.
  log.clear();
  bin.addScript("npm", "sleep 20");
  // The cap is far below the script's 20 seconds, so the install can end only by being killed. The
  // real clock set next is needed to measure that wait.
  opts.cap = std::chrono::milliseconds(300);
  opts.clock = base::Clock::real();
  EXPECT_TRUE(HealMissingNpmModules(root.path(), logger(), opts).empty());
  // log[0] is the line that lists the missing packages, so the first failure is log[1]; the size
  // must hold before it is indexed.
  ASSERT_GE(log.size(), 2u);
  // Elapsed times vary between runs, hence the pattern. The output tail is empty because sleep
  // prints nothing.
  EXPECT_THAT(log[1], ::testing::MatchesRegex("install FAILED for @scope/pkg in [0-9]+ms: timeout after [0-9]+ms "
                                              "\\(cap=300ms\\) — npm install was still running \\(staging only, live "
                                              "tree untouched\\) — npm output tail: "));
  EXPECT_FALSE(fs::exists(root.path("node_modules/left-pad")));

  // An exhausted budget skips the rest without starting npm.
  log.clear();
  bin.clearCalls();
  // With nothing to spend, the budget is used up before the first package. Both locked packages
  // are skipped, and the message counts them against all three missing.
  opts.budget = std::chrono::milliseconds(0);
  EXPECT_TRUE(HealMissingNpmModules(root.path(), logger(), opts).empty());
  EXPECT_TRUE(bin.calls("npm").empty());
  EXPECT_THAT(log, Contains("skipped 2/3 (heal time budget 0s exhausted — next run retries): @scope/pkg, left-pad"));
}

TEST_F(HealBench, NestedOpenAIRepair) {
  opts.allowed = {{"@prov/pi-ai", "0.73.0"}};
  std::string pkg = root.path("node_modules/@prov/pi-ai");
  EXPECT_TRUE(HealKnownBrokenSubpackages(root.path(), logger(), opts).empty());  // no provider package
  // The version to reinstall is read from the provider package's own dependencies. The surrounding
  // blanks must be trimmed, so " ^6.1.0 " becomes openai@^6.1.0.
  writeFile(pkg + "/package.json", R"({"dependencies":{"openai":" ^6.1.0 "}})");
  // A leftover in the nested folder without the canary file marks the copy as broken. It must be
  // gone afterwards, which shows that the folder is replaced and not filled up.
  writeFile(pkg + "/node_modules/openai/stale", "x");
  // The script records its working directory and creates the canary runs.mjs, the file whose
  // absence triggers the repair.
  bin.addScript("npm", "pwd > \"$HOME/npm-dir\"; mkdir -p node_modules/openai/resources/beta/threads/runs; "
                       "touch node_modules/openai/resources/beta/threads/runs/runs.mjs");
  EXPECT_EQ(HealKnownBrokenSubpackages(root.path(), logger(), opts),
            (std::vector<std::string>{"@prov/pi-ai/node_modules/openai"}));
  // There is no --prefix here, unlike the staged installs: npm has to run inside the provider
  // package for openai to land in its nested node_modules.
  EXPECT_EQ(bin.calls("npm"), (std::vector<Args>{{"install", "--no-save", "--legacy-peer-deps", "--no-audit", "--no-fund",
                                                  "--ignore-scripts", "openai@^6.1.0"}}));
  EXPECT_EQ(user.home.read("npm-dir"), pkg + "\n");
  EXPECT_FALSE(fs::exists(pkg + "/node_modules/openai/stale"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "nested-openai canary missing (" + pkg +
                        "/node_modules/openai/resources/beta/threads/runs/runs.mjs) — reinstalling openai@^6.1.0 inside "
                        "@prov/pi-ai");
  // With the canary in place nothing happens.
  bin.clearCalls();
  EXPECT_TRUE(HealKnownBrokenSubpackages(root.path(), logger(), opts).empty());
  EXPECT_TRUE(bin.calls("npm").empty());
}

// One real install from the npm registry through the heal path, into the staging prefix and then
// the test's own tree; the global tree used is under the test home.
TEST(HealRealNpmTest, InstallsASmallPackageFromTheRegistry) {
  UserEnv user;
  TempDir tmp, root;
  ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  // npm reads its global prefix and cache from these variables, so the real install writes under
  // the test home and not into the account of whoever runs the test.
  env.set("NPM_CONFIG_PREFIX", user.home.path(".npm-global"));
  env.set("NPM_CONFIG_CACHE", user.home.path(".npm-cache"));
  writeFile(root.path("package.json"), R"({"name":"openclaw"})");
  writeFile(root.path("dist/index.js"), "const isNumber = require('is-number');\n");
  // The folder may be empty but must exist, since the scan throws without it.
  fs::create_directories(root.path("node_modules"));
  std::vector<std::string> log;
  HealOptions opts;
  opts.allowed = {{"is-number", "7.0.0"}};
  auto got = HealMissingNpmModules(root.path(), [&](const std::string& l) { log.push_back(l); }, opts);
  // An empty result can mean a broken heal or no network. The registry is asked directly to tell
  // them apart: if that fails too the test is skipped, otherwise the assertion below fails and
  // prints the log.
  if (got.empty()) {
    base::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    if (!base::run({"npm", "view", "is-number@7.0.0", "version"}, o).ok()) GTEST_SKIP() << "the npm registry is out of reach";
  }
  ASSERT_EQ(got, (std::vector<std::string>{"is-number"})) << ::testing::PrintToString(log);
  EXPECT_THAT(readFile(root.path("node_modules/is-number/package.json")), HasSubstr("\"version\": \"7.0.0\""));
  // The heal must leave npm's global tree alone, although the prefix set above points there.
  EXPECT_FALSE(fs::exists(user.home.path(".npm-global/lib/node_modules/is-number")));
}

}  // namespace
}  // namespace vandu::openclaw
