// The self-update of the executable, run in-process against the fake API over HTTPS: the version
// query (with the key, then without), the download of vandu-linux-amd64 and the swap through a
// symbolic link.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/error.hpp"
#include "commands/root.hpp"
#include "commands/update/update.hpp"
#include "commands/workspace_notice.hpp"
#include "output/io.hpp"
#include "output/style.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using bench::FakeAPI;
using bench::Reply;
using bench::TempDir;
using bench::fileExists;
using bench::readFile;
using nlohmann::json;

// The release the fake API serves: the built vandu itself (an x86-64 ELF executable).
const std::string& releaseBytes() {
  static const std::string bytes = readFile(VANDU_BIN);
  return bytes;
}

struct SelfUpdateTest : ::testing::Test {
  FakeAPI api{{.https = true}};
  bench::UserEnv user;
  TempDir bin;
  std::string target = bin.path("vandu-2.1.7");
  std::string link = bin.path("vandu");
  std::unique_ptr<output::CapturedIO> cap = std::make_unique<output::CapturedIO>();

  void SetUp() override {
    output::setNoColor(true);
    user.env.set("VANDU_API_URL", api.url());
    user.env.set("SSL_CERT_FILE", api.caFile());
    user.env.set("VANDU_API_KEY", "instance-key");
    // The installed tool: a small script standing in for the old version, reached by a link.
    bench::writeFile(target, "#!/bin/sh\necho old\n", 0755);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  }
  void TearDown() override { output::setNoColor(false); }

  void version(const json& body) { api.on("GET", "/api/v1/version", 200, body); }
  void asset(Reply r) { api.on("GET", "/cli/vandu-linux-amd64", std::move(r)); }

  UpdateEnv env(const std::string& running = "2.1.7") {
    UpdateEnv e;
    e.home = user.home.path();
    e.version = running;
    e.executable = link;
    return e;
  }
  std::exception_ptr run(bool autoMode = false, const std::string& running = "2.1.7") {
    try {
      selfUpdate(autoMode, env(running));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  bool replaced() const { return readFile(target) == releaseBytes(); }
};

TEST_F(SelfUpdateTest, DownloadsTheNewerReleaseAndReplacesTheLinkTarget) {
  version({{"cli_version", "2.1.8"}});
  asset(Reply{200, releaseBytes(), "application/octet-stream"});
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(cap->out(), "Current: 2.1.7\nLatest:  2.1.8\nDownloading update...\n✓ Updated to 2.1.8\n");
  // The link stays, its target is the new file (0755), and no temporary file is left.
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(replaced());
  EXPECT_EQ(bench::fileMode(target), 0755u);
  EXPECT_FALSE(fileExists(target + ".tmp"));
  // The download is a plain request: no key, no other header of the client.
  const auto sent = api.last("GET", "/cli/vandu-linux-amd64");
  EXPECT_FALSE(sent.hasHeader("authorization"));
  EXPECT_EQ(api.last("GET", "/api/v1/version").header("authorization"), "Bearer instance-key");
  // The copy now runs as the new version.
  auto r = bench::runProgram(link, {"version"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, ::testing::HasSubstr("dev"));
}

TEST_F(SelfUpdateTest, ServedVersionHeaderDecidesWhatIsInstalled) {
  struct Case {
    const char* advertised;
    const char* served;
    bool installs;
    const char* line;
  } cases[] = {
      {"2.1.8", "2.1.7", false,
       "! Server advertised 2.1.8 but served 2.1.7 (already installed) — release may not be published yet\n"},
      {"2.1.9", "2.1.8", true, "Note: latest release is 2.1.8 (advertised 2.1.9) — installing available version\n"},
  };
  for (const auto& c : cases) {
    bench::writeFile(target, "#!/bin/sh\necho old\n", 0755);
    cap = nullptr;
    cap = std::make_unique<output::CapturedIO>();
    version({{"cli_version", c.advertised}});
    asset(Reply{200, releaseBytes(), "application/octet-stream", {{"X-CLI-Version", c.served}}});
    ASSERT_EQ(run(), nullptr) << c.advertised;
    EXPECT_THAT(cap->out(), ::testing::HasSubstr(c.line));
    EXPECT_EQ(replaced(), c.installs) << c.advertised;
    if (c.installs) {
      EXPECT_THAT(cap->out(), ::testing::HasSubstr("✓ Updated to 2.1.8\n"));
    }
  }
}

TEST_F(SelfUpdateTest, NothingIsDownloadedWhenNotNewer) {
  struct Case {
    const char* service;
    const char* running;
    const char* out;
  } cases[] = {
      {"2.1.7", "2.1.7", "✓ Already up to date (2.1.7)\n"},
      {"v2.1.9", "2.1.7", "✓ Already up to date (2.1.7)\n"},  // a leading letter never counts as newer
      {"2.1.9", "2.1", "✓ Already up to date (2.1)\n"},       // nor does a tool version that does not parse
      {"2.1.9", "dev", "! Running a dev build — use ldflags to set version, or download a release binary.\n"},
      {"", "2.1.7", "! Server does not report CLI version. Cannot check for updates.\n"},
  };
  asset(Reply{200, releaseBytes(), "application/octet-stream"});
  for (const auto& c : cases) {
    cap = nullptr;
    cap = std::make_unique<output::CapturedIO>();
    version(json{{"cli_version", c.service}});
    ASSERT_EQ(run(false, c.running), nullptr) << c.service;
    EXPECT_EQ(cap->out(), c.out) << c.service;
  }
  EXPECT_EQ(api.count("GET", "/cli/vandu-linux-amd64"), 0u);
  EXPECT_FALSE(replaced());
}

TEST_F(SelfUpdateTest, AMissingAssetOrABrokenDownloadLeavesTheOldFile) {
  version({{"cli_version", "2.1.8"}});
  asset(Reply::json(404, {{"error", "not found"}}));
  auto e = run(true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errorText(e), "download failed: HTTP 404 (binary vandu-linux-amd64 may not be available)");
  EXPECT_EQ(exitCodeForError(e), 1);
  EXPECT_EQ(cap->out(), "");  // auto mode prints nothing
  // An error page served with 200 is not an executable.
  asset(Reply{200, "<html>maintenance</html>", "text/html"});
  e = run();
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(errorText(e), ::testing::StartsWith("download failed: downloaded file is not an ELF executable"));
  EXPECT_EQ(readFile(target), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fileExists(target + ".tmp"));
}

TEST_F(SelfUpdateTest, AFailedKeyedQueryIsAskedAgainWithoutTheKey) {
  api.on("GET", "/api/v1/version", [](const bench::RecordedRequest& r) {
    if (r.header("authorization") == "Bearer instance-key") return Reply::json(401, {{"error", "invalid key"}});
    return Reply::json(200, {{"cli_version", "2.1.7"}});
  });
  ASSERT_EQ(run(), nullptr);
  const auto asked = api.find("GET", "/api/v1/version");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[1].header("authorization"), "Bearer instance-key");
  EXPECT_EQ(cap->out(), "✓ Already up to date (2.1.7)\n");

  // Both fail: the run's error keeps the API status for the exit code.
  api.on("GET", "/api/v1/version", 401, R"({"error":"invalid key"})");
  auto e = run();
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(errorText(e), ::testing::StartsWith("failed to check for updates: "));
  EXPECT_EQ(exitCodeForError(e), 2);
}

TEST_F(SelfUpdateTest, PlainHTTPIsRefusedBeforeAnyDownload) {
  FakeAPI plain;
  plain.on("GET", "/api/v1/version", 200, json{{"cli_version", "2.1.8"}});
  plain.on("GET", "/cli/vandu-linux-amd64", Reply{200, releaseBytes(), "application/octet-stream"});
  user.env.set("VANDU_API_URL", plain.url());
  auto e = run();
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(errorText(e), ::testing::HasSubstr("only over HTTPS"));
  EXPECT_EQ(plain.count("GET", "/cli/vandu-linux-amd64"), 0u);
  EXPECT_FALSE(replaced());
}

TEST_F(SelfUpdateTest, AManualUpdateCountsWaitingWorkspaceTemplates) {
  version({{"cli_version", "2.1.8"}});
  asset(Reply{200, releaseBytes(), "application/octet-stream"});
  user.home.write(".openclaw/workspace/.workspace-versions.json", R"({"versions":{"AGENTS.md":"1","SOUL.md":"2"}})");
  api.on("GET", "/api/v1/workspace/updates", 200,
         json{{"files",
               {{{"name", "AGENTS.md"}, {"version", "1"}}, {{"name", "SOUL.md"}, {"version", "3"}},
                {{"name", "TOOLS.md"}, {"version", "1"}}}},
              {"manifest_version", "9"}});
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(cap->err(), "\n🔔 2 workspace file(s) have updates available. Run `vandu workspace update` to review.\n");
  auto cache = loadWorkspaceCheckCache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->UpdateCount, 2);
}

}  // namespace
}  // namespace vandu::commands
