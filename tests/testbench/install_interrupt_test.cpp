// A shared install killed part-way (CTest's time limit, a Ctrl-C) leaves nothing that the next
// install takes for done, and the next one completes, taking what the killed one fetched from the
// npm cache. Runs the set-up program itself, against a cache folder of its own.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/bench.hpp"
#include "support/openclaw_install.hpp"

namespace vandu::bench {
namespace {

namespace fs = std::filesystem;

// The installs of a package set in `cache`: folders named npm-<name>-*, and whether one is ready.
struct Installed {
  int folders = 0;
  int ready = 0;
  int staging = 0;
};

Installed installedIn(const std::string& cache, const std::string& name) {
  Installed in;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache, ec)) {
    const std::string f = e.path().filename().string();
    if (f.rfind("npm-" + name + "-", 0) == 0) {
      ++in.folders;
      if (fs::exists(e.path() / "ready")) ++in.ready;
    }
    if (f.rfind("staging", 0) == 0) ++in.staging;
  }
  return in;
}

TEST(InstallInterrupted, TheNextInstallCompletesFromTheNpmCache) {
  if (std::string why = registryUnreachable(); !why.empty()) GTEST_SKIP() << why;
  const std::string packages = std::string(VANDU_SOURCE_DIR) + "/tests/dashboard";

  // How the first install is killed: by its process group (as CTest kills a test), or by itself
  // at the worst moment, with everything in place except the mark that it is done.
  struct Case {
    const char* what;
    std::string killScript;  // run by bash with $1 = set-up program, $2 = cache, $3 = name, $4 = folder
    std::map<std::string, std::string> killEnv;
    bool nextOffline;        // the next install must manage from the npm cache alone
  };
  const Case cases[] = {
      {"killed while npm fetches",
       R"(setsid "$1" npm "$3" "$4" & pid=$!
          until [ -d "$2/npm-cache/_cacache/index-v5" ] || ! kill -0 $pid 2>/dev/null; do sleep 0.05; done
          kill -KILL -- -$pid; wait $pid; echo "killed: $?")",
       {},
       false},
      {"killed when staged, before it is marked ready", R"(exec "$1" npm "$3" "$4")",
       {{"VANDU_TEST_INSTALL_KILL", "staged"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir cache("install-interrupt");
    const std::string name = "interrupt-probe";
    RunOptions o;
    o.timeout = std::chrono::minutes(10);
    o.env = {{"VANDU_TEST_CACHE_DIR", cache.path()}};
    // The machine's own npm configuration (registry, proxy) is in the user's home.
    if (const std::string h = runnerEnv("HOME"); !h.empty()) o.env["HOME"] = h;
    if (const char* p = std::getenv("PATH")) o.systemPath = p;
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(proxy)) o.env[proxy] = v;
    }

    RunOptions killed = o;
    for (const auto& [k, v] : c.killEnv) killed.env[k] = v;
    RunResult first = runProgram("bash", {"-c", c.killScript, "_", VANDU_TEST_SETUP_BIN, cache.path(), name, packages},
                                 killed);
    ASSERT_FALSE(first.timedOut) << first;
    ASSERT_THAT(first.out, ::testing::Not(::testing::HasSubstr("ready in"))) << "the install was not interrupted";
    Installed after = installedIn(cache.path(), name);
    EXPECT_EQ(after.ready, 0) << "a killed install was marked ready";
    EXPECT_TRUE(fs::exists(cache.path("npm-cache"))) << first;

    RunOptions next = o;
    if (c.nextOffline) next.env["npm_config_offline"] = "true";
    RunResult second = runProgram(VANDU_TEST_SETUP_BIN, {"npm", name, packages}, next);
    ASSERT_EQ(second.exitCode, 0) << second;
    EXPECT_THAT(second.out, ::testing::HasSubstr("ready in " + cache.path() + "/npm-" + name + "-"));
    Installed done = installedIn(cache.path(), name);
    EXPECT_EQ(done.folders, 1);
    EXPECT_EQ(done.ready, 1);
    EXPECT_EQ(done.staging, 0) << "the killed install's staging folder was left behind";
    const std::string root = second.out.substr(second.out.find(cache.path()));
    EXPECT_TRUE(fs::exists(cache.path() + "/" + fs::path(root.substr(0, root.find('\n'))).filename().string() +
                           "/node_modules/express/package.json"));

    // And a third run finds it done without starting npm at all.
    FakeBin bin;
    bin.add("npm", {.exitCode = 1});
    RunOptions noNpm = o;
    noNpm.pathFirst = {bin.dir()};
    RunResult third = runProgram(VANDU_TEST_SETUP_BIN, {"npm", name, packages}, noNpm);
    EXPECT_EQ(third.exitCode, 0) << third;
    EXPECT_TRUE(bin.calls("npm").empty());
  }
}

}  // namespace
}  // namespace vandu::bench
