// The shared install of Node 22 and the pinned OpenClaw: the programs run and are the pinned
// versions, and a second request reuses the same install.
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "support/bench.hpp"
#include "support/scoped_env.hpp"
#include "support/openclaw_install.hpp"

namespace vandu::bench {
namespace {

TEST(OpenclawInstall, GivesNode22AndThePinnedRelease) {
  VANDU_REQUIRE_OPENCLAW(oc);
  RunResult node = runProgram(oc.node, {"--version"});
  ASSERT_EQ(node.exitCode, 0) << node;
  EXPECT_EQ(node.out, "v22.24.0\n");
  RunResult version = runOpenclaw(oc, {"--version"}, {.timeout = std::chrono::minutes(1)});
  ASSERT_EQ(version.exitCode, 0) << version;
  EXPECT_THAT(version.out, ::testing::StartsWith("OpenClaw 2026.5.7"));
  EXPECT_EQ(&openclawInstall(), &oc);
  EXPECT_TRUE(oc.root.rfind(testCacheDir() + "/", 0) == 0) << oc.root;
  // Outside the repository's folder (a sibling whose name begins like it, "/src-cache", is outside).
  EXPECT_NE((oc.root + "/").rfind(std::string(VANDU_SOURCE_DIR) + "/", 0), 0u) << "the cache lies outside the repository";
}

// Offline, the first test program asks the registry once with a bounded ping and the others read
// the shared verdict; a stale verdict is asked again, and every install skips at once on it.
TEST(RegistryVerdict, IsDecidedOnceAndShared) {
  TempDir cache("registry-verdict");
  FakeBin bin;
  bin.add("npm", {.err = "npm error code ENOTFOUND\nnpm error network request failed\n", .exitCode = 1});
  ScopedEnv env;
  env.set("PATH", bin.dir() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));

  const auto started = std::chrono::steady_clock::now();
  const std::string first = registryUnreachable(cache.path());
  EXPECT_THAT(first, ::testing::HasSubstr("the npm registry cannot be reached"));
  EXPECT_THAT(first, ::testing::HasSubstr("ENOTFOUND"));
  EXPECT_EQ(first.find('\n'), std::string::npos);
  EXPECT_EQ(registryUnreachable(cache.path()), first);
  auto calls = bin.calls("npm");
  ASSERT_EQ(calls.size(), 1u) << "the second question asked the registry again";
  EXPECT_EQ(calls[0], std::vector<std::string>{"ping"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(std::chrono::seconds(20)));

  // A verdict left by another process is taken as it stands: "reachable" is the empty reason.
  writeFile(cache.path("registry-verdict"), "reachable\n");
  EXPECT_EQ(registryUnreachable(cache.path()), "");
  EXPECT_EQ(bin.calls("npm").size(), 1u);

  // An old one is not: the registry is asked again.
  ::utimbuf old{::time(nullptr) - 3600, ::time(nullptr) - 3600};
  ASSERT_EQ(::utime(cache.path("registry-verdict").c_str(), &old), 0);
  EXPECT_EQ(registryUnreachable(cache.path()), first);
  EXPECT_EQ(bin.calls("npm").size(), 2u);

  // The installs skip on the verdict without starting npm install.
  env.set("VANDU_TEST_CACHE_DIR", cache.path());
  const NpmPackages& packages = npmPackagesOnce("verdict-probe", std::string(VANDU_SOURCE_DIR) + "/tests/dashboard");
  EXPECT_EQ(packages.skipReason, first);
  for (const auto& call : bin.calls("npm")) EXPECT_EQ(call, std::vector<std::string>{"ping"});
}

// Under CTest (VANDU_TEST_INSTALLS=setup-steps) a test whose install is missing fails at once,
// naming the set-up step it should require, and never starts an install under its own limit.
TEST(RegistryVerdict, UnderCTestATestNeverInstallsItself) {
  TempDir cache("setup-steps");
  writeFile(cache.path("registry-verdict"), "reachable\n");
  FakeBin bin;
  bin.add("npm", {.exitCode = 1});
  ScopedEnv env;
  env.set("PATH", bin.dir() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  env.set("VANDU_TEST_CACHE_DIR", cache.path());
  env.set("VANDU_TEST_INSTALLS", "setup-steps");
  try {
    npmPackagesOnce("setup-step-probe", std::string(VANDU_SOURCE_DIR) + "/tests/dashboard");
    ADD_FAILURE() << "installed, or took a missing install for done";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("the set-up step Setup.Npm.setup-step-probe installs it"));
  }
  EXPECT_TRUE(bin.calls("npm").empty());
}

// A run whose PATH leads to another Node is caught before it runs.
TEST(RegistryVerdict, NotNode22NamesTheNodeARunWouldStart) {
  FakeBin bin;
  bin.addScript("node", "echo -n 'v20.19.2 /usr/bin/node'");
  EXPECT_THAT(notNode22({.pathFirst = {bin.dir()}}), ::testing::HasSubstr("v20.19.2 /usr/bin/node"));
  bin.addScript("node", "echo -n 'v22.24.0 /cache/node'");
  EXPECT_EQ(notNode22({.pathFirst = {bin.dir()}}), "");
  EXPECT_THAT(notNode22({.pathFirst = {}, .systemPath = bin.dir() + "/none"}), ::testing::HasSubstr("no `node`"));
}

}  // namespace
}  // namespace vandu::bench
