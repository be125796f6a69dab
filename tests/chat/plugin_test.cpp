// The web-chat plugin and the chat-relay hook as the executable carries them: the embedded file
// sets byte for byte, the committed bundle rebuilt from the sources by the pinned esbuild, and
// the plugin's node:test suites under Node 22, each in a sandbox of its own (port 42000, /tmp).
#include <filesystem>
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
       {"files/vanduchat/client.ts", "files/vanduchat/dist/index.js", "files/vanduchat/index.ts",
        "files/vanduchat/openclaw.plugin.json", "files/vanduchat/package.json", "files/vanduchat/table-merge.ts"}},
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

TEST(VanduchatBundle, RebuildFromSourcesMatchesTheCommittedBundle) {
  const ToolInstall& esbuild = esbuildInstall();
  if (!esbuild.available()) GTEST_SKIP() << esbuild.skipReason;
  VANDU_REQUIRE_OPENCLAW(oc);
  TempDir dir("vanduchat-build");
  writeOut(embedded::vanduchatPluginFS(), "files/vanduchat/", dir.path());
  fs::remove(dir.path("dist/index.js"));
  // The package's own build script, with the pinned esbuild and Node 22 first on PATH.
  RunOptions o;
  o.cwd = dir.path();
  o.pathFirst = {fs::path(esbuild.path).parent_path().string(), fs::path(oc.node).parent_path().string()};
  o.env["npm_config_update_notifier"] = "false";
  o.timeout = std::chrono::minutes(2);
  RunResult r = runProgram("npm", {"run", "build", "--silent"}, o);
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string rebuilt = readFile(dir.path("dist/index.js"));
  const std::string committed(embedded::vanduchatPluginFS().readFile("files/vanduchat/dist/index.js"));
  EXPECT_TRUE(rebuilt == committed)
      << "dist/index.js differs from a build of the sources: run `npm run build` in src/embedded/files/vanduchat "
         "with esbuild 0.25.12 and commit the bundle";
  RunResult check = runProgram(oc.node, {"--check", dir.path("dist/index.js")});
  EXPECT_EQ(check.exitCode, 0) << check;
}

class PluginNodeSuite : public ::testing::TestWithParam<std::string> {};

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
  const std::string suite = std::string(VANDU_SOURCE_DIR) + "/tests/chat/plugin/" + GetParam() + ".test.mjs";
  RunResult r = runProgram(oc.node, {"--test", "--test-reporter=spec", suite}, o);
  EXPECT_EQ(r.exitCode, 0) << r;
}

INSTANTIATE_TEST_SUITE_P(Suites, PluginNodeSuite, ::testing::Values("webhook", "client", "usage", "hook", "turn"));

}  // namespace
}  // namespace vandu::chat
