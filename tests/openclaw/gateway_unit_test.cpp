// The gateway unit fixes and auto-update guards: version texts, the port reader, the unit's start
// command and description, the no-auto-update drop-in and the future-stamp reset.
#include "openclaw/gateway_unit.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/bench.hpp"
#include "support/faults.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace vandu::openclaw {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;

TEST(GatewayUnitTest, VersionTexts) {
  struct Case {
    const char* in;
    const char* number;
    const char* normalized;
  } cases[] = {
      {"OpenClaw 2026.5.7 (abc123)", "2026.5.7", "2026.5.7"},
      {"  openclaw v2026.6.1\n", "", "2026.6.1"},
      {"(2026.5.7)", "", "(2026.5.7)"},
      {"OpenClaw (2026.5.7)", "", "(2026.5.7)"},
      {"build 1.2.3)", "1.2.3", "build"},
      {"unknown", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractVersionNumber(c.in), c.number) << c.in;
    EXPECT_EQ(normalizeOpenclawVersion(c.in), c.normalized) << c.in;
  }
  // A field that begins with a digit keeps its inner parentheses only.
  EXPECT_EQ(extractVersionNumber("x 2026.5.7)) y"), "2026.5.7");
}

// The one reader of the gateway's port, for the installer, the repairs, the Caddyfile and the
// app port check alike: a whole number is the port however it is written.
TEST(GatewayUnitTest, ReadGatewayPortAcceptsOnlyPositiveWholeNumbers) {
  TempHome home;
  EXPECT_EQ(readGatewayPort(home.path()), 3000);  // no file
  struct Case {
    const char* json;
    int port;
  } cases[] = {
      {R"({"gateway":{"port":8123}})", 8123}, {R"({"gateway":{"port":0}})", 3000},
      {R"({"gateway":{"port":-5}})", 3000},   {R"({"gateway":{"port":"8123"}})", 3000},
      {R"({"gateway":{"port":8123.5}})", 3000}, {R"({"gateway":{}})", 3000},
      {R"([1])", 3000},                        {"not json", 3000},
      {R"({"gateway":{"port":18790.0}})", 18790}, {R"({"gateway":{"port":1.879e4}})", 18790},
      {R"({"gateway":{"port":3002.9}})", 3000},   {R"({"gateway":{"port":true}})", 3000},
      {R"({"gateway":"x"})", 3000},              {R"({"gateway":{"port":4294967296}})", 3000},
  };
  for (const auto& c : cases) {
    home.write(".openclaw/openclaw.json", c.json);
    EXPECT_EQ(readGatewayPort(home.path()), c.port) << c.json;
  }
}

struct UnitFixture : ::testing::Test {
  UserEnv user;
  std::string unit() const { return user.home.path(".config/systemd/user/openclaw-gateway.service"); }
};

TEST_F(UnitFixture, RewritesEveryStartLineAndTheDescription) {
  writeFile(unit(),
            "[Unit]\r\nDescription=OpenClaw Gateway (v2026.1.1)\r\n\r\n[Service]\r\n"
            "ExecStartPre=/bin/true\r\n  ExecStart=/usr/bin/openclaw gateway\r\nExecStart=/other\r\n"
            "Restart=always\r\n");
  EXPECT_TRUE(EnsureUnitExecStart("/h/lib/node_modules/openclaw", 3100, "OpenClaw 2026.5.7 (x)"));
  EXPECT_EQ(readFile(unit()),
            "[Unit]\r\nDescription=OpenClaw Gateway (v2026.5.7)\n\r\n[Service]\r\n"
            "ExecStartPre=/bin/true\r\n"
            "ExecStart=/usr/bin/node /h/lib/node_modules/openclaw/dist/index.js gateway --port 3100\n"
            "ExecStart=/usr/bin/node /h/lib/node_modules/openclaw/dist/index.js gateway --port 3100\n"
            "Restart=always\r\n");

  // Already right: untouched, false.
  struct stat before {};
  ::stat(unit().c_str(), &before);
  EXPECT_FALSE(EnsureUnitExecStart("/h/lib/node_modules/openclaw", 3100, "2026.5.7"));
  struct stat after {};
  ::stat(unit().c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // An unusable version leaves the description alone but still fixes the start command.
  EXPECT_TRUE(EnsureUnitExecStart("/new", 3000, "unknown"));
  EXPECT_THAT(readFile(unit()), HasSubstr("Description=OpenClaw Gateway (v2026.5.7)\n"));
  EXPECT_THAT(readFile(unit()), HasSubstr("ExecStart=/usr/bin/node /new/dist/index.js gateway --port 3000\n"));
}

TEST_F(UnitFixture, MissingUnitIsAnError) {
  try {
    EnsureUnitExecStart("/x", 3000, "");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("read " + unit() + ": "));
  }
}

// A full disk while the unit is rewritten (a small tmpfs as HOME, filled to the last page): the
// new unit needs more room than the old one had, and the old unit stays whole and runnable.
TEST(GatewayUnitTest, AFullDiskLeavesTheOldUnitWhole) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  mountSmallTmpfs(box, "/tmp/full-home", 64 * 1024);
  const std::string home = box.path("/tmp/full-home");
  ScopedEnv env;
  env.set("HOME", home);
  const std::string unit = home + "/.config/systemd/user/openclaw-gateway.service";
  const std::string old =
      "[Unit]\nDescription=OpenClaw Gateway (v2026.1.1)\n\n[Service]\nExecStart=/usr/bin/openclaw gateway\n\n"
      "[Install]\nWantedBy=default.target\n";
  writeFile(unit, old);
  fillDisk(home);
  const std::string longInstallDir = "/h/" + std::string(6000, 'x');  // the new unit takes two pages
  EXPECT_THROW(EnsureUnitExecStart(longInstallDir, 3100, "OpenClaw 2026.5.7"), Error);
  EXPECT_EQ(readFile(unit), old);
  for (const auto& e : std::filesystem::directory_iterator(home + "/.config/systemd/user")) {
    EXPECT_EQ(e.path().filename().string(), "openclaw-gateway.service") << "a temporary file was left";
  }
}

TEST(GatewayUnitTest, NoAutoUpdateDropinIsExactAndRewrittenWhenItDiffers) {
  TempHome home;
  std::vector<std::string> log;
  LogFunc logf = [&](const std::string& l) { log.push_back(l); };
  const std::string path = home.path(".config/systemd/user/openclaw-gateway.service.d/vandu-no-auto-update.conf");

  EXPECT_TRUE(EnsureNoAutoUpdateDropin(home.path(), logf));
  const std::string bytes = readFile(path);
  EXPECT_EQ(bytes.size(), 374u);
  EXPECT_EQ(bytes,
            "# Managed by vandu — do not edit.\n"
            "# Disables OpenClaw's native auto-updater so the gateway can only ever run the\n"
            "# vandu-managed fork tarball. Without this, the startup auto-updater can\n"
            "# `npm i -g openclaw@latest` (UPSTREAM npm), which stamps\n"
            "# meta.lastTouchedVersion with a newer version and crash-loops the pinned fork.\n"
            "[Service]\n"
            "Environment=OPENCLAW_NO_AUTO_UPDATE=1\n");
  EXPECT_EQ(fileMode(path), 0644u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("installed systemd drop-in OPENCLAW_NO_AUTO_UPDATE=1"));

  EXPECT_FALSE(EnsureNoAutoUpdateDropin(home.path(), logf));
  writeFile(path, bytes + "\n");
  EXPECT_TRUE(EnsureNoAutoUpdateDropin(home.path(), logf));
  EXPECT_EQ(readFile(path), bytes);
}

TEST(GatewayUnitTest, ResetFutureConfigStamp) {
  struct Case {
    std::string config;
    std::string installed;
    bool reset;
    std::string after;  // expected file when reset
  } cases[] = {
      {R"({"meta":{"lastTouchedVersion":"2026.6.1","lastTouchedAt":"t"},"a":"<b>"})", "OpenClaw 2026.5.7 (abc)", true,
       "{\n  \"a\": \"\\u003cb\\u003e\"\n}"},
      {R"({"meta":{"lastTouchedVersion":"2026.6.1","lastTouchedAt":"t","x":1}})", "2026.5.7", true,
       "{\n  \"meta\": {\n    \"x\": 1\n  }\n}"},
      {R"({"meta":{"lastTouchedVersion":"2026.5.7"}})", "2026.5.7", false, ""},
      {R"({"meta":{"lastTouchedVersion":"2026.4.0"}})", "2026.5.7", false, ""},
      {R"({"meta":{"lastTouchedVersion":"unknown"}})", "2026.5.7", false, ""},
      {R"({"meta":{"lastTouchedVersion":2027}})", "2026.5.7", false, ""},
      {R"({"meta":{"lastTouchedVersion":"2026.6.1"}})", "2026.5", false, ""},
      {R"({"meta":{"lastTouchedVersion":"2026.6.1"}})", "unknown", false, ""},
  };
  for (const auto& c : cases) {
    TempHome home;
    const std::string path = home.path(".openclaw/openclaw.json");
    home.write(".openclaw/openclaw.json", c.config);
    std::vector<std::string> log;
    EXPECT_EQ(ResetFutureConfigStamp(path, c.installed, [&](const std::string& l) { log.push_back(l); }), c.reset)
        << c.config;
    EXPECT_EQ(readFile(path), c.reset ? c.after : c.config) << c.config;
    EXPECT_EQ(log.size(), c.reset ? 1u : 0u);
    if (c.reset) {
      EXPECT_EQ(log[0], "reset poisoned config stamp: meta.lastTouchedVersion was 2026.6.1, installed binary is "
                        "2026.5.7 — cleared so the pinned fork can boot");
    }
  }
  TempHome home;
  EXPECT_FALSE(ResetFutureConfigStamp(home.path(".openclaw/openclaw.json"), "2026.5.7", {}));
  home.write(".openclaw/openclaw.json", "[1]");
  try {
    ResetFutureConfigStamp(home.path(".openclaw/openclaw.json"), "2026.5.7", {});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("parse config: "));
  }
}

TEST(GatewayUnitTest, RemoveStaleUpstreamOpenclawOnlyRemovesAFolder) {
  TempDir dir;
  std::vector<std::string> log;
  LogFunc logf = [&](const std::string& l) { log.push_back(l); };
  writeFile(dir.path("file"), "x");
  EXPECT_FALSE(RemoveStaleUpstreamOpenclaw(logf, dir.path("file")));
  EXPECT_FALSE(RemoveStaleUpstreamOpenclaw(logf, dir.path("missing")));
  EXPECT_TRUE(log.empty());
  writeFile(dir.path("openclaw/dist/index.js"), "x");
  EXPECT_TRUE(RemoveStaleUpstreamOpenclaw(logf, dir.path("openclaw")));
  EXPECT_NE(::access(dir.path("openclaw").c_str(), F_OK), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"Removing stale upstream openclaw install at " + dir.path("openclaw") + "..."}));
}

}  // namespace
}  // namespace vandu::openclaw
