// The self-update of the executable, run in-process against the fake API over HTTPS: the version
// query (with the key, then without), the download of vandu-linux-amd64 and the swap through a
// symbolic link; answers cut short (from a raw TLS server that closes early), a release that
// names another version, and two updates at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "commands/root.hpp"
#include "commands/update/update.hpp"
#include "commands/workspace_notice.hpp"
#include "output/io.hpp"
#include "output/style.hpp"
#include "support/bench.hpp"
#include "support/faults.hpp"
#include "support/scoped_env.hpp"
#include "support/test_tls.hpp"

namespace vandu::commands {
namespace {

using bench::FakeAPI;
using bench::Reply;
using bench::TempDir;
using bench::fileExists;
using bench::readFile;
using nlohmann::json;

// A release as the service serves it: a small x86-64 executable, compiled here, whose `version`
// names `version` and which carries a quarter of a megabyte of data, so a cut body is a cut file.
const std::string& releaseFor(const std::string& version) {
  static std::map<std::string, std::string> made;
  static TempDir dir("release");
  if (auto it = made.find(version); it != made.end()) return it->second;
  const std::string src = dir.path("release.c");
  bench::writeFile(src,
                   "#include <stdio.h>\n#include <string.h>\n"
                   "static const char pad[262144] = {1};\n"
                   "int main(int argc, char** argv) {\n"
                   "  if (argc > 1 && strcmp(argv[1], \"version\") == 0) {\n"
                   "    printf(\"vandu %s (abc1234, 2026-01-01)\\n\", VERSION);\n"
                   "    return pad[0] - 1;\n"
                   "  }\n"
                   "  return 0;\n"
                   "}\n");
  const std::string out = dir.path("vandu-" + version);
  auto r = bench::runProgram("cc", {"-O0", "-DVERSION=\"" + version + "\"", "-o", out, src});
  if (r.exitCode != 0) throw std::runtime_error("compile the release: " + r.describe());
  return made[version] = readFile(out);
}
const std::string& releaseBytes() { return releaseFor("2.1.8"); }

// Runs the installed tool's `version`: every update that reports success must leave a file that
// runs and names the version it was updated to.
std::string installedVersionLine(const std::string& path) {
  auto r = bench::runProgram(path, {"version"});
  EXPECT_EQ(r.exitCode, 0) << r;
  return r.out;
}

// Names in `dir` other than `keep…` (left-over temporary files).
std::vector<std::string> strayFiles(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

// An HTTPS server that answers every request in one go on a connection of its own and then closes
// it: the version query with `versionJSON`, the asset with `assetHead` (status line and headers)
// and `assetBody` — which may be cut short while no Content-Length says so.
class RawTLSServer {
 public:
  RawTLSServer(std::string versionJSON, std::string assetHead, std::string assetBody)
      : version_(std::move(versionJSON)), head_(std::move(assetHead)), body_(std::move(assetBody)) {
    const bench::TestCertificates certs = bench::makeTestCertificates();
    caFile_ = dir_.path("ca.pem");
    bench::writeFile(caFile_, certs.caPem);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(certs.certPem.data(), static_cast<int>(certs.certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(certs.keyPem.data(), static_cast<int>(certs.keyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    if (!cert || !key || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
      throw std::runtime_error("raw TLS server: certificate");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw TLS server: listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawTLSServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& caFile() const { return caFile_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        std::string answer;
        if (request.rfind("GET /api/v1/version", 0) == 0) {
          answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(version_.size()) + "\r\nConnection: close\r\n\r\n" + version_;
        } else {
          answer = head_ + body_;
        }
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  TempDir dir_;
  std::string version_, head_, body_, caFile_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct SelfUpdateTest : ::testing::Test {
  FakeAPI api{{.https = true}};
  bench::UserEnv user;
  TempDir bin;
  std::string target = bin.path("vandu-2.1.7");
  std::string link = bin.path("vandu");
  // The run prints to its own IO only: the process-wide one is never installed here.
  std::unique_ptr<output::StringIO> cap = std::make_unique<output::StringIO>();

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

  RunContext ctx(const std::string& running = "2.1.7") {
    return RunContext{.io = cap->io(), .home = user.home.path(), .version = running, .executable = link};
  }
  std::exception_ptr run(bool autoMode = false, const std::string& running = "2.1.7") {
    try {
      selfUpdate(ctx(running), autoMode);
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
  EXPECT_THAT(installedVersionLine(link), ::testing::StartsWith("vandu 2.1.8 "));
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
    cap = std::make_unique<output::StringIO>();
    version({{"cli_version", c.advertised}});
    asset(Reply{200, releaseBytes(), "application/octet-stream", {{"X-CLI-Version", c.served}}});
    ASSERT_EQ(run(), nullptr) << c.advertised;
    EXPECT_THAT(cap->out(), ::testing::HasSubstr(c.line));
    EXPECT_EQ(replaced(), c.installs) << c.advertised;
    if (c.installs) {
      EXPECT_THAT(cap->out(), ::testing::HasSubstr("✓ Updated to 2.1.8\n"));
      EXPECT_THAT(installedVersionLine(link), ::testing::StartsWith("vandu 2.1.8 "));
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
    cap = std::make_unique<output::StringIO>();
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

// Answers that end early or carry another program: the download is refused, the old file stays
// and no temporary file is left beside it.
TEST_F(SelfUpdateTest, ACutOrWrongDownloadIsRefusedAndTheOldFileStays) {
  const std::string whole = releaseBytes();
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    const char* error;
  } cases[] = {
      {"cut short, no length declared", plain + "\r\n", whole.substr(0, whole.size() / 2),
       "download failed: new executable does not run"},
      {"cut short, the length declared", plain + "Content-Length: " + std::to_string(whole.size()) + "\r\n\r\n",
       whole.substr(0, whole.size() / 2), "download failed"},
      {"whole, but another version", plain + "\r\n", releaseFor("2.0.1"),
       "download failed: new executable reports \"vandu 2.0.1 (abc1234, 2026-01-01)\" instead of 2.1.8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTLSServer server(R"({"cli_version":"2.1.8"})", c.head, c.body);
    user.env.set("VANDU_API_URL", server.url());
    user.env.set("SSL_CERT_FILE", server.caFile());
    auto e = run(true);
    ASSERT_NE(e, nullptr);
    EXPECT_THAT(errorText(e), ::testing::StartsWith(c.error));
    EXPECT_EQ(readFile(target), "#!/bin/sh\necho old\n");
    EXPECT_EQ(strayFiles(bin.path(), {"vandu-2.1.7", "vandu", ".vandu-2.1.7.lock"}), std::vector<std::string>{});
  }
}

// Two self-updates at once (the nightly run and magic-fix's): the second waits for the first's
// lock beside the executable and touches nothing meanwhile; then it installs a whole file.
TEST_F(SelfUpdateTest, ASecondUpdateWaitsForTheFirstsLock) {
  version({{"cli_version", "2.1.8"}});
  asset(Reply{200, releaseBytes(), "application/octet-stream"});
  std::optional<base::FileLock> first(base::FileLock::forFile(target));
  std::exception_ptr e;
  std::thread second([&] { e = run(true); });
  const bool waited = bench::waitForLockWaiter(base::FileLock::sidePath(target));
  const std::string during = readFile(target);
  const auto straysDuring = strayFiles(bin.path(), {"vandu-2.1.7", "vandu", ".vandu-2.1.7.lock"});
  first.reset();
  second.join();
  EXPECT_TRUE(waited) << "the update did not wait for the lock";
  EXPECT_EQ(during, "#!/bin/sh\necho old\n");
  EXPECT_EQ(straysDuring, std::vector<std::string>{});
  ASSERT_EQ(e, nullptr) << errorText(e);
  EXPECT_TRUE(replaced());
  EXPECT_THAT(installedVersionLine(link), ::testing::StartsWith("vandu 2.1.8 "));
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
