// The release executable (make release), built once per test run by the Release.Build set-up
// test with version 3.0.0, commit "reltest" and date 2026-01-01T00:00:00Z: it needs nothing but
// glibc 2.31, it runs in a minimal Debian 11 root with nothing but ca-certificates added (help,
// version, help-json, an HTTPS request with a tar.gz to extract, config generate; with no CA
// store at all a request names what to install), and the self-update swaps it in over an older
// executable, after which it runs.
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "commands/update/update.hpp"
#include "output/io.hpp"
#include "output/style.hpp"
#include "skills/skill_tree.hpp"
#include "support/bench.hpp"
#include "support/openclaw_install.hpp"
#include "support/scoped_env.hpp"

namespace vandu::bench {
namespace {

namespace fs = std::filesystem;

const std::string kReleaseExe = VANDU_RELEASE_EXE;
const std::string kVersionLine = "vandu 3.0.0 (reltest, 2026-01-01T00:00:00Z)\n";

// The minimal root, made once per machine in the release cache (debootstrap needs root); the
// Release.Build set-up test has made it already.
const std::string& minimalRoot() {
  static const std::string root = [] {
    RunOptions o;
    o.timeout = std::chrono::minutes(25);
    RunResult r = runProgram(std::string(VANDU_SOURCE_DIR) + "/scripts/release/debian-root.sh", {}, o);
    if (r.exitCode != 0) throw std::runtime_error("make the minimal root: " + r.describe());
    std::string path = r.out;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
  }();
  return root;
}

// A scratch folder inside the minimal root holding a copy of the release executable and a home;
// removed again afterwards. Paths inside are given as the chrooted program sees them.
struct RootScratch {
  std::string root;
  std::string inside;  // e.g. "/tmp/release-AbC123"

  RootScratch() : root(minimalRoot()) {
    std::string tmpl = root + "/tmp/release-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp in the minimal root");
    inside = tmpl.substr(root.size());
    fs::copy_file(kReleaseExe, host("/vandu"));
    fs::create_directories(host("/home"));
  }
  ~RootScratch() {
    std::error_code ec;
    fs::remove_all(root + inside, ec);
  }
  std::string host(const std::string& rel) const { return root + inside + rel; }

  // Runs the release inside the root with an empty environment but for HOME, PATH and `env`.
  // Without `caStore` the root's /etc/ssl is hidden behind an empty folder for this run (a
  // private mount namespace), as on a machine without ca-certificates.
  RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                bool caStore = true) const {
    std::vector<std::string> argv{root, "/usr/bin/env", "-i", "HOME=" + inside + "/home", "PATH=/usr/bin:/bin",
                                  "TZ=UTC"};
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back(inside + "/vandu");
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = "/";
    if (caStore) return runProgram("chroot", argv, o);
    argv.insert(argv.begin(), {"--mount", "--propagation", "private", "sh", "-c",
                               "mount -t tmpfs tmpfs \"$0/etc/ssl\" && exec chroot \"$0\" \"$@\""});
    return runProgram("unshare", argv, o);
  }
};

#define VANDU_REQUIRE_ROOT()                                                              \
  do {                                                                                    \
    if (::geteuid() != 0) GTEST_SKIP() << "the minimal root needs root (debootstrap, chroot)"; \
  } while (0)

TEST(ReleaseExecutable, NeedsNothingButGlibc231) {
  ASSERT_TRUE(fileExists(kReleaseExe)) << "the Release.Build set-up test did not leave " << kReleaseExe;
  RunResult r = runProgram(std::string(VANDU_SOURCE_DIR) + "/scripts/release/check-glibc.sh", {kReleaseExe});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, ::testing::StartsWith("needed: "));
  EXPECT_THAT(r.out, ::testing::HasSubstr("libc.so.6"));
  // Stripped: no symbol table beyond the dynamic one.
  RunResult sections = runProgram("readelf", {"-S", "-W", kReleaseExe});
  ASSERT_EQ(sections.exitCode, 0) << sections;
  EXPECT_THAT(sections.out, ::testing::Not(::testing::HasSubstr(".symtab")));
}

TEST(ReleaseExecutable, RunsInAMinimalDebianRoot) {
  VANDU_REQUIRE_ROOT();
  RootScratch box;

  // Help and help-json match the development build's (the version aside).
  RunResult help = box.run({"--help"});
  ASSERT_EQ(help.exitCode, 0) << help;
  RunResult devHelp = runVandu({"--help"});
  EXPECT_EQ(help.out, devHelp.out);

  RunResult version = box.run({"version"});
  ASSERT_EQ(version.exitCode, 0) << version;
  EXPECT_EQ(version.out, kVersionLine);

  RunResult helpJson = box.run({"help-json"});
  ASSERT_EQ(helpJson.exitCode, 0) << helpJson;
  auto released = nlohmann::json::parse(helpJson.out);
  EXPECT_EQ(released["version"], "3.0.0");
  released["version"] = "dev";
  EXPECT_EQ(released, nlohmann::json::parse(runVandu({"help-json"}).out));

  // config generate on a scratch home writes what the development build writes.
  TempHome devHome;
  for (const std::string& home : {box.host("/home"), devHome.path()}) {
    writeFile(home + "/.vandu/api-key", "vdk_releasetest\n");
    writeFile(home + "/.vandu/domain", "box.instances.vandu.example\n");
    writeFile(home + "/.vandu/gateway-token", "gw-release-test\n");
  }
  RunResult gen = box.run({"config", "generate"});
  ASSERT_EQ(gen.exitCode, 0) << gen;
  RunOptions devOpts;
  devOpts.home = devHome.path();
  RunResult devGen = runVandu({"config", "generate"}, devOpts);
  ASSERT_EQ(devGen.exitCode, 0) << devGen;
  EXPECT_EQ(gen.out, devGen.out);
  EXPECT_EQ(readFile(box.host("/home/.openclaw/openclaw.json")), readFile(devHome.path(".openclaw/openclaw.json")));
}

TEST(ReleaseExecutable, FetchesOverHttpsAndExtractsATarGzInTheMinimalRoot) {
  VANDU_REQUIRE_ROOT();
  RootScratch box;
  FakeAPI api{{.https = true}};
  TempDir work;
  writeFile(work.path("rel/hello/SKILL.md"), "---\nname: hello\ndescription: x\n---\nsay hello\n");
  RunResult tar = runProgram("tar", {"-czf", work.path("s.tgz"), "-C", work.path("rel"), "hello"});
  ASSERT_EQ(tar.exitCode, 0) << tar;
  const std::string tgz = readFile(work.path("s.tgz"));
  api.on("GET", "/skills/manifest.json", 200,
         nlohmann::json{{"schema", 1},
                        {"version", "2.0.0"},
                        {"tarball", "s.tgz"},
                        {"tarball_sha256", base::sha256Hex(tgz)},
                        {"skills", {{{"name", "hello"}, {"sha256", skills::hashOnDiskSkill(work.path("rel/hello"))}}}}});
  api.on("GET", "/skills/s.tgz", Reply{200, tgz, "application/gzip"});
  fs::copy_file(api.caFile(), box.host("/ca.pem"));

  // Without the test CA the root's own store is used, and the server is not trusted.
  RunResult untrusted = box.run({"skills", "sync"}, {{"VANDU_API_URL", api.url()}});
  EXPECT_THAT(untrusted.out, ::testing::HasSubstr("Remote skill sync failed")) << untrusted;
  EXPECT_THAT(untrusted.out, ::testing::HasSubstr("SSL certificate problem")) << untrusted;
  EXPECT_THAT(untrusted.out + untrusted.err, ::testing::Not(::testing::HasSubstr("install the ca-certificates package")));
  EXPECT_EQ(api.count("GET", "/skills/s.tgz"), 0u);

  RunResult r = box.run({"skills", "sync"}, {{"VANDU_API_URL", api.url()}, {"SSL_CERT_FILE", box.inside + "/ca.pem"}});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Installed 1 skill(s) from remote release\n");
  EXPECT_EQ(readFile(box.host("/home/.openclaw/skills/hello/SKILL.md")),
            "---\nname: hello\ndescription: x\n---\nsay hello\n");
}

TEST(ReleaseExecutable, WithNoCaStoreARequestNamesWhatToInstall) {
  VANDU_REQUIRE_ROOT();
  RootScratch box;
  FakeAPI api{{.https = true}};
  api.on("GET", "/skills/manifest.json", 200, nlohmann::json{{"schema", 1}, {"version", "2.0.0"}});
  const std::string hint = "install the ca-certificates package, or set SSL_CERT_FILE to a PEM bundle";

  // skills sync reports the failed remote and falls back to its embedded bundle.
  RunResult bare = box.run({"skills", "sync"}, {{"VANDU_API_URL", api.url()}}, /*caStore=*/false);
  EXPECT_THAT(bare.out, ::testing::HasSubstr("Remote skill sync failed")) << bare;
  EXPECT_THAT(bare.out, ::testing::HasSubstr(hint)) << bare;
  EXPECT_EQ(api.count("GET", "/skills/manifest.json"), 0u);
  // The root's own store was hidden only for that run.
  ASSERT_TRUE(fileExists(box.root + "/etc/ssl/certs/ca-certificates.crt"));

  // A bundle named by SSL_CERT_FILE is used even where the machine has none.
  fs::copy_file(api.caFile(), box.host("/ca.pem"));
  RunResult named = box.run({"skills", "sync"}, {{"VANDU_API_URL", api.url()}, {"SSL_CERT_FILE", box.inside + "/ca.pem"}},
                            /*caStore=*/false);
  EXPECT_THAT(named.out + named.err, ::testing::Not(::testing::HasSubstr(hint))) << named;
  EXPECT_GE(api.count("GET", "/skills/manifest.json"), 1u);
}

TEST(ReleaseExecutable, SelfUpdateSwapsItInAndItRuns) {
  ASSERT_TRUE(fileExists(kReleaseExe));
  FakeAPI api{{.https = true}};
  UserEnv user;
  user.env.set("VANDU_API_URL", api.url());
  user.env.set("SSL_CERT_FILE", api.caFile());
  user.env.set("VANDU_API_KEY", "instance-key");
  TempDir bin;
  // The installed tool: the development build standing in for version 2.9.9.
  const std::string installed = bin.path("vandu");
  fs::copy_file(VANDU_BIN, installed);
  const std::string release = readFile(kReleaseExe);
  api.on("GET", "/api/v1/version", 200, nlohmann::json{{"cli_version", "3.0.0"}});
  api.on("GET", "/cli/vandu-linux-amd64", Reply{200, release, "application/octet-stream", {{"X-CLI-Version", "3.0.0"}}});

  output::setNoColor(true);
  {
    output::StringIO cap;
    commands::RunContext ctx{.io = cap.io(), .home = user.home.path(), .version = "2.9.9", .executable = installed};
    EXPECT_NO_THROW(commands::selfUpdate(ctx, false));
    EXPECT_EQ(cap.out(), "Current: 2.9.9\nLatest:  3.0.0\nDownloading update...\n✓ Updated to 3.0.0\n");
  }
  output::setNoColor(false);
  EXPECT_EQ(readFile(installed), release);
  EXPECT_EQ(fileMode(installed), 0755u);
  RunResult v = runProgram(installed, {"version"});
  ASSERT_EQ(v.exitCode, 0) << v;
  EXPECT_EQ(v.out, kVersionLine);
}

}  // namespace
}  // namespace vandu::bench
