// The shared install of Node 22 and the pinned OpenClaw: the programs run and are the pinned
// versions, and a second request reuses the same install.
#include "support/bench.hpp"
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
  EXPECT_EQ(oc.root.find(VANDU_SOURCE_DIR), std::string::npos) << "the cache lies outside the repository";
}

}  // namespace
}  // namespace vandu::bench
