// Writers of the instance's files under faults made real: another writer holding the file's lock
// (the command must wait for it and read its inputs only then), a full disk (a small tmpfs as
// HOME inside a sandbox), a file the command cannot read (run as another user) and files that
// are not JSON objects. Each time the file ends either old or new, and nothing is lost.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "support/bench.hpp"
#include "support/faults.hpp"
#include "support/sandbox.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using nlohmann::json;

// The identity files `config generate` reads.
void writeIdentity(const std::string& home, const std::string& token) {
  writeFile(home + "/.vandu/domain", "abc.inst.example.net\n");
  writeFile(home + "/.vandu/api-key", "K\n");
  writeFile(home + "/.vandu/gateway-token", token + "\n");
}

std::string gatewayToken(const std::string& openclawJson) {
  return json::parse(readFile(openclawJson))["gateway"]["auth"]["token"].get<std::string>();
}

// Names in `dir` that start with `prefix`.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// ---- config generate -----------------------------------------------------------------------------

// A claim changes the gateway token while `config generate` waits for openclaw.json's lock: the
// file must end with the claim's token, which it can only if the inputs are read under the lock.
TEST(FileSafety, ConfigGenerateReadsItsInputsUnderTheLock) {
  FakeAPI api;
  CliRunner cli(api);
  const std::string home = cli.home().path();
  writeIdentity(home, "old-token");
  ASSERT_EQ(cli.run({"config", "generate"}).exitCode, 0);
  const std::string file = home + "/.openclaw/openclaw.json";
  ASSERT_EQ(gatewayToken(file), "old-token");

  std::optional<base::FileLock> held(base::FileLock::forFile(file));
  RunResult r;
  std::thread run([&] { r = cli.run({"config", "generate"}); });
  ASSERT_TRUE(waitForLockWaiter(base::FileLock::sidePath(file))) << "config generate never waited for the lock";
  // What a claim does under the lock: the new token in the identity file and in openclaw.json.
  writeFile(home + "/.vandu/gateway-token", "claimed-token\n");
  json doc = json::parse(readFile(file));
  doc["gateway"]["auth"]["token"] = "claimed-token";
  base::atomicWrite(file, doc.dump(2), 0600);
  held.reset();
  run.join();
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(gatewayToken(file), "claimed-token");
}

// Forms that are not a JSON object carry nothing into the new file: each is kept as a copy (0600,
// the backups' naming) before it is replaced, and the command says where.
TEST(FileSafety, AnUnparseableOpenclawJsonIsKeptBeforeItIsReplaced) {
  const std::vector<std::string> forms = {
      "{\n  // JSON5 comment\n  channels: {telegram: {enabled: true,},},\n}\n",
      R"({"channels":{"telegram":{"enabled":true,"botToken":"12)",
      "null",
      R"(["not", "an", "object"])",
      "",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    FakeAPI api;
    CliRunner cli(api);
    const std::string home = cli.home().path();
    writeIdentity(home, "T");
    writeFile(home + "/.openclaw/openclaw.json", form, 0644);
    RunResult r = cli.run({"config", "generate"});
    ASSERT_EQ(r.exitCode, 0) << r;
    const std::vector<std::string> copies = namesStartingWith(home + "/.openclaw", "openclaw.json.backup.");
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = home + "/.openclaw/" + copies[0];
    EXPECT_EQ(readFile(copy), form);
    EXPECT_EQ(fileMode(copy), 0600u);
    EXPECT_THAT(r.out + r.err, HasSubstr("openclaw.json was not a JSON object and was replaced; its old content is in " + copy));
    EXPECT_EQ(gatewayToken(home + "/.openclaw/openclaw.json"), "T");
    // A second run has nothing more to keep.
    RunResult again = cli.run({"config", "generate"});
    EXPECT_EQ(again.exitCode, 0) << again;
    EXPECT_EQ(namesStartingWith(home + "/.openclaw", "openclaw.json.backup.").size(), 1u);
  }
}

// A file the command cannot read (it belongs to root, the command runs as nobody) is not a
// missing file: the command fails and writes nothing.
TEST(FileSafety, AnUnreadableOpenclawJsonFailsTheCommandAndIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  TempDir dir("unreadable");
  const std::string home = dir.path("home");
  writeIdentity(home, "T");
  const std::string file = home + "/.openclaw/openclaw.json";
  const std::string owners = R"({"channels":{"telegram":{"enabled":true,"botToken":"123:abc"}}})";
  writeFile(file, owners, 0600);  // root's
  // nobody may walk to the home and owns everything in it but the file.
  for (std::string p = dir.path(); p.size() > 1; p = std::filesystem::path(p).parent_path().string()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0111);
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    if (e.path() != file) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
  }
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);

  RunOptions o;
  o.home = home;
  RunResult r = runProgram("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", VANDU_BIN, "config", "generate"}, o);
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("read openclaw.json: open " + file + ": permission denied"));
  EXPECT_EQ(readFile(file), owners);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the file was replaced";
  EXPECT_TRUE(namesStartingWith(home + "/.openclaw", "openclaw.json.backup.").empty());
}

// ---- setup transcription -------------------------------------------------------------------------

struct TranscriptionFiles {
  Sandbox box;
  FakeAPI api{FakeAPI::Options{.sandbox = &box}};
  CliRunner cli{api};
  TranscriptionFiles() {
    cli.options().inSandbox = &box;
    cli.options().env["NO_COLOR"] = "1";
    cli.bin().add("systemctl");
  }
  static void seed(const std::string& home, const std::string& openclawJson) {
    writeFile(home + "/.openclaw/openclaw.json", openclawJson, 0640);
    writeFile(home + "/.openclaw/agents/main/agent/models.json",
              R"({"models": {"providers": {"vandu": {"apiKey": "vk-local-123"}}}})");
  }
};

// A migration run holds openclaw.json's lock while transcription is enabled: the edit waits and
// then starts from the migrated file, so neither change is lost.
TEST(FileSafety, TranscriptionWaitsForTheLockAndKeepsTheOtherWritersChange) {
  VANDU_REQUIRE_SANDBOX();
  TranscriptionFiles t;
  const std::string home = t.cli.home().path();
  TranscriptionFiles::seed(home, R"({"alpha": 1})");
  const std::string file = home + "/.openclaw/openclaw.json";

  std::optional<base::FileLock> held(base::FileLock::forFile(file));
  RunResult r;
  std::thread run([&] { r = t.cli.run({"setup", "transcription", "enable"}); });
  const bool waited = waitForLockWaiter(base::FileLock::sidePath(file));
  // The other writer's change, made while it holds the lock.
  base::atomicWrite(file, R"({"alpha": 1, "migrated": true})", 0640, {.keepExistingMode = true});
  held.reset();
  run.join();
  EXPECT_TRUE(waited) << "the edit did not wait for the lock";
  ASSERT_EQ(r.exitCode, 0) << r;
  json doc = json::parse(readFile(file));
  EXPECT_EQ(doc["migrated"], true);
  EXPECT_EQ(doc["tools"]["media"]["audio"]["enabled"], true);
  EXPECT_EQ(fileMode(file), 0640u) << "the mode is kept";
  EXPECT_TRUE(namesStartingWith(home + "/.openclaw", ".openclaw.json.tmp-").empty());
}

// A full disk (a small tmpfs as HOME, filled to the last page) while transcription is enabled or
// disabled: the edit fails and openclaw.json keeps its old bytes, never a cut file.
TEST(FileSafety, TranscriptionOnAFullDiskLeavesTheOldFile) {
  VANDU_REQUIRE_SANDBOX();
  TranscriptionFiles t;
  mountSmallTmpfs(t.box, "/tmp/full-home", 96 * 1024);
  const std::string home = t.box.path("/tmp/full-home");
  // Two pages of settings with audio configured: enabling writes a longer file, disabling a
  // shorter one, and both need a page of their own beside the old file.
  json doc = {{"notes", std::string(7600, 'n')},
              {"tools", {{"media", {{"audio", {{"enabled", true}, {"models", json::array()}}}}}}}};
  const std::string before = doc.dump(2);
  TranscriptionFiles::seed(home, before);
  writeFile(home + "/.openclaw/agents/main/agent/auth-profiles.json", R"({"profiles": {}})", 0600);
  fillDisk(home);
  for (const char* action : {"enable", "disable"}) {
    SCOPED_TRACE(action);
    RunResult r = t.cli.run({"setup", "transcription", action}, [](RunOptions& o) { o.home = "/tmp/full-home"; });
    EXPECT_NE(r.exitCode, 0) << r;
    EXPECT_EQ(readFile(home + "/.openclaw/openclaw.json"), before);
    EXPECT_TRUE(namesStartingWith(home + "/.openclaw", ".openclaw.json.tmp-").empty());
  }
}

// ---- domain add ----------------------------------------------------------------------------------

// While another run holds the custom-domain registry's lock, `domain add` touches neither the
// Caddyfile nor the registry; afterwards both name the domain.
TEST(FileSafety, DomainAddEditsTheCaddyfileOnlyUnderTheRegistryLock) {
  VANDU_REQUIRE_SANDBOX();
  if (::access("/usr/bin/caddy", X_OK) != 0) GTEST_SKIP() << "caddy is not installed (scripts/install-deps.sh installs it)";
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI dashboard({.sandbox = &box, .port = 3080});
  dashboard.on("GET", "/", Reply::text(302, ""));
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  cli.bin().addScript("caddy", "if [ \"$1\" = validate ]; then exec /usr/bin/caddy \"$@\"; fi\nexit 0\n");
  cli.bin().add("sudo");
  cli.bin().add("systemctl");
  const std::string caddyfile = "{\n\tadmin off\n}\n:3080 {\n\treverse_proxy 127.0.0.1:3081\n}\n";
  cli.home().write("Caddyfile", caddyfile);
  const std::string registry = cli.home().path(".vandu/custom-domains.json");
  std::filesystem::create_directories(cli.home().path(".vandu"));

  std::optional<base::FileLock> held(base::FileLock::forFile(registry));
  RunResult r;
  std::thread run([&] { r = cli.run({"domain", "add", "shop.example.test", "--public", "--skip-dns-check"}); });
  const bool waited = waitForLockWaiter(base::FileLock::sidePath(registry));
  const std::string whileHeld = cli.home().read("Caddyfile");
  held.reset();
  run.join();
  EXPECT_TRUE(waited) << "domain add never waited for the registry lock";
  EXPECT_EQ(whileHeld, caddyfile) << "the Caddyfile changed while another run held the registry";
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(cli.home().read("Caddyfile"), HasSubstr("# vandu-custom-domain: shop.example.test\n"));
  EXPECT_THAT(cli.home().read(".vandu/custom-domains.json"), HasSubstr("\"domain\": \"shop.example.test\""));
}

}  // namespace
}  // namespace vandu::commands
