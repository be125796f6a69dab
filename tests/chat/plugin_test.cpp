// The web-chat plugin and the chat-relay hook as the executable carries them: the embedded file
// sets byte for byte, the committed bundle rebuilt from the sources by the pinned esbuild, the
// sources under TypeScript's strict check, and the plugin's node:test suites under Node 22, each
// in a sandbox of its own (port 42000, /tmp).
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "embedded/fileset.hpp"
#include "support/bench.hpp"
#include "support/openclaw_install.hpp"

namespace vandu::chat {
namespace {

namespace fs = std::filesystem;
using namespace vandu::bench;

const std::string kSourceRoot = std::string(VANDU_SOURCE_DIR) + "/src/embedded/";

// Writes a file set's files under `dir` with "files/<set>/" taken off their paths.
std::string writeOut(const embedded::FileSet& set, const std::string& prefix, const std::string& dir) {
  for (const auto& f : set.files()) {
    std::string rel(f.path);
    EXPECT_EQ(rel.rfind(prefix, 0), 0u) << rel;
    const std::string path = dir + "/" + rel.substr(prefix.size());
    makeDirs(fs::path(path).parent_path().string());
    writeFile(path, f.data);
  }
  return dir;
}

TEST(EmbeddedChatFiles, FileSetsHoldTheSourceFilesByteForByte) {
  struct Case {
    const embedded::FileSet& set;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {embedded::vanduchatPluginFS(),
       {"files/vanduchat/client.ts",
        "files/vanduchat/dist/index.js",
        "files/vanduchat/index.ts",
        "files/vanduchat/openclaw-sdk.d.ts",
        "files/vanduchat/openclaw.plugin.json",
        "files/vanduchat/package-lock.json",
        "files/vanduchat/package.json",
        "files/vanduchat/src/account-start.ts",
        "files/vanduchat/src/account.ts",
        "files/vanduchat/src/approvals.ts",
        "files/vanduchat/src/channel.ts",
        "files/vanduchat/src/chat-events.ts",
        "files/vanduchat/src/dispatch.ts",
        "files/vanduchat/src/lanes.ts",
        "files/vanduchat/src/media.ts",
        "files/vanduchat/src/project-sessions.ts",
        "files/vanduchat/src/reply.ts",
        "files/vanduchat/src/runtime.ts",
        "files/vanduchat/src/session-queue.ts",
        "files/vanduchat/src/shared.ts",
        "files/vanduchat/src/turn.ts",
        "files/vanduchat/src/usage.ts",
        "files/vanduchat/src/voice.ts",
        "files/vanduchat/src/webhook.ts",
        "files/vanduchat/table-merge.ts",
        "files/vanduchat/tsconfig.json"}},
      {embedded::chatRelayHookFS(), {"files/chat-relay-hook/HOOK.md", "files/chat-relay-hook/handler.ts"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& f : c.set.files()) {
      names.emplace_back(f.path);
      EXPECT_EQ(f.data, readFile(kSourceRoot + std::string(f.path))) << f.path;
    }
    EXPECT_EQ(names, c.names);
  }
}

// The plugin's pinned build tools (esbuild, TypeScript, Node's types) from its own package.json
// and lockfile, installed once per machine into the bench's cache.
const std::string kPluginSource = kSourceRoot + "files/vanduchat";

// The plugin's files written out with its development packages beside them, ready for `npm run`.
struct PluginWorkdir {
  TempDir dir{"vanduchat-build"};
  std::string failure;
  std::string skipReason;
  RunOptions options;
  explicit PluginWorkdir(const OpenclawInstall& oc) {
    const NpmPackages* dev = nullptr;
    try {
      dev = &npmPackagesOnce("vanduchat-dev", kPluginSource);
    } catch (const std::exception& e) {
      failure = e.what();
      return;
    }
    if (!dev->available()) {
      skipReason = dev->skipReason;
      return;
    }
    writeOut(embedded::vanduchatPluginFS(), "files/vanduchat/", dir.path());
    fs::create_directory_symlink(dev->nodeModules(), dir.path("node_modules"));
    options.cwd = dir.path();
    options.pathFirst = {dir.path("node_modules/.bin"), fs::path(oc.node).parent_path().string()};
    options.env["npm_config_update_notifier"] = "false";
    options.timeout = std::chrono::minutes(2);
    failure = notNode22(options);
  }
};

#define VANDU_PLUGIN_WORKDIR(var, oc)              \
  PluginWorkdir var(oc);                           \
  if (!var.failure.empty()) FAIL() << var.failure; \
  if (!var.skipReason.empty()) GTEST_SKIP() << var.skipReason

TEST(VanduchatBundle, RebuildFromSourcesMatchesTheCommittedBundle) {
  VANDU_REQUIRE_OPENCLAW(oc);
  VANDU_PLUGIN_WORKDIR(work, oc);
  fs::remove(work.dir.path("dist/index.js"));
  // The package's own build script, with its pinned esbuild and Node 22 first on PATH.
  RunResult r = runProgram("npm", {"run", "build", "--silent"}, work.options);
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string rebuilt = readFile(work.dir.path("dist/index.js"));
  const std::string committed(embedded::vanduchatPluginFS().readFile("files/vanduchat/dist/index.js"));
  EXPECT_TRUE(rebuilt == committed)
      << "dist/index.js differs from a build of the sources: run `npm ci && npm run build` in "
         "src/embedded/files/vanduchat and commit the bundle";
  RunResult check = runProgram(oc.node, {"--check", work.dir.path("dist/index.js")});
  EXPECT_EQ(check.exitCode, 0) << check;
}

// The sources pass TypeScript's strict check; a type error in any module fails it.
TEST(VanduchatBundle, SourcesPassTheStrictTypeCheck) {
  VANDU_REQUIRE_OPENCLAW(oc);
  VANDU_PLUGIN_WORKDIR(work, oc);
  ASSERT_NE(readFile(work.dir.path("tsconfig.json")).find("\"strict\": true"), std::string::npos);
  RunResult r = runProgram("npm", {"run", "typecheck", "--silent"}, work.options);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out + r.err, "");

  // The check sees every module: a planted error is reported with its file and line.
  writeFile(work.dir.path("src/lanes.ts"), readFile(work.dir.path("src/lanes.ts")) + "export const n: number = \"x\";\n");
  RunResult bad = runProgram("npm", {"run", "typecheck", "--silent"}, work.options);
  EXPECT_NE(bad.exitCode, 0) << bad;
  EXPECT_THAT(bad.out + bad.err, ::testing::HasSubstr("src/lanes.ts("));
}

// A suite and the number of tests it holds: an empty or cut-short `node --test` run exits 0 too,
// so the run must report exactly this many tests, all passed.
struct NodeSuite {
  std::string name;
  int tests;
};
void PrintTo(const NodeSuite& s, std::ostream* os) { *os << s.name; }

// The figure after "ℹ <word> " in node's spec summary, or -1.
int summaryCount(const std::string& out, const std::string& word) {
  const std::string mark = "\xe2\x84\xb9 " + word + " ";
  size_t at = out.rfind(mark);
  if (at == std::string::npos) return -1;
  return std::atoi(out.c_str() + at + mark.size());
}

class PluginNodeSuite : public ::testing::TestWithParam<NodeSuite> {};

TEST_P(PluginNodeSuite, Passes) {
  VANDU_REQUIRE_SANDBOX();
  VANDU_REQUIRE_OPENCLAW(oc);
  TempDir files("chat-files");
  const std::string plugin = writeOut(embedded::vanduchatPluginFS(), "files/vanduchat/", files.path("vanduchat"));
  const std::string hook = writeOut(embedded::chatRelayHookFS(), "files/chat-relay-hook/", files.path("chat-relay-hook"));
  TempDir home("chat-home");
  RunOptions o;
  o.sandbox = true;
  o.home = home.path();
  o.pathFirst = {fs::path(oc.node).parent_path().string()};
  o.env["VANDU_PLUGIN_SRC"] = plugin;
  o.env["VANDU_HOOK_SRC"] = hook;
  o.cwd = home.path();
  o.timeout = std::chrono::minutes(3);
  // The suites start `node` children of their own from PATH: that must be Node 22 too.
  ASSERT_EQ(notNode22(o), "");
  const std::string suite = std::string(VANDU_SOURCE_DIR) + "/tests/chat/plugin/" + GetParam().name + ".test.mjs";
  RunResult r = runProgram(oc.node, {"--test", "--test-reporter=spec", suite}, o);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(summaryCount(r.out, "tests"), GetParam().tests) << r;
  EXPECT_EQ(summaryCount(r.out, "pass"), GetParam().tests) << r;
}

INSTANTIATE_TEST_SUITE_P(Suites, PluginNodeSuite,
                         ::testing::Values(NodeSuite{"webhook", 10}, NodeSuite{"client", 7}, NodeSuite{"usage", 6},
                                           NodeSuite{"hook", 4}, NodeSuite{"turn", 10}),
                         [](const ::testing::TestParamInfo<NodeSuite>& info) { return info.param.name; });

}  // namespace
}  // namespace vandu::chat
