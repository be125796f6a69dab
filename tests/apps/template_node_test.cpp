// The rendered template as the customer gets it: its dependencies (from the bench's shared npm
// cache), its own `npm test` (jest) under Node 22, the server started on a port of its own, and
// started there again after it stopped with connections open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/app_template.hpp"
#include "apps/scaffold.hpp"
#include "host/tcp_ports.hpp"
#include "support/ports.hpp"
#include "support/bench.hpp"
#include "support/sandbox.hpp"
#include "support/openclaw_install.hpp"
#include "support/spawn.hpp"

namespace vandu::apps {
namespace {

using bench::RunOptions;
using bench::RunResult;
using ::testing::HasSubstr;

// What npm and Node need from the test's own environment to reach the registry (trusted
// certificates and proxies); the bench starts children from a minimal environment.
std::map<std::string, std::string> registryEnvironment() {
  std::map<std::string, std::string> env;
  for (const char* name : {"NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "npm_config_registry"}) {
    if (const char* v = std::getenv(name); v && *v) env[name] = v;
  }
  env["npm_config_cache"] = bench::testCacheDir() + "/npm";
  return env;
}

const std::string kTemplatePackages = std::string(VANDU_SOURCE_DIR) + "/tests/apps/template_packages";

// The dependency sections of a package.json.
nlohmann::json dependenciesOf(const std::string& packageJson) {
  auto doc = nlohmann::json::parse(packageJson);
  return {{"dependencies", doc.value("dependencies", nlohmann::json::object())},
          {"devDependencies", doc.value("devDependencies", nlohmann::json::object())}};
}

// The template's packages come from the bench's shared cache, installed once per machine from a
// lockfile kept beside this test; the rendered app gets them as its node_modules.
class RenderedApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& install = bench::openclawInstall();
    if (!install.available()) {
      skipReason_ = new std::string(install.skipReason);
      return;
    }
    nodeBin_ = new std::string(install.node.substr(0, install.node.rfind('/')));
    dir_ = new bench::TempDir("bee-log");
    writeScaffoldFiles(dir_->path(), AppTemplateFiles({"bee-log", "Bee Log", 3085, 3185, "pw"}), false);
    // The pinned set must be the one the template asks for.
    if (dependenciesOf(bench::readFile(dir_->path("package.json"))) !=
        dependenciesOf(bench::readFile(kTemplatePackages + "/package.json"))) {
      failure_ = new std::string(
          "the template's dependencies differ from tests/apps/template_packages/package.json: update it and run "
          "`npm install --package-lock-only` there");
      return;
    }
    try {
      const auto& packages = bench::npmPackagesOnce("app-template", kTemplatePackages);
      if (!packages.available()) {
        skipReason_ = new std::string(packages.skipReason);
        return;
      }
      std::filesystem::create_directory_symlink(packages.nodeModules(), dir_->path("node_modules"));
    } catch (const std::exception& e) {
      failure_ = new std::string(e.what());
      return;
    }
    if (std::string other = bench::notNode22(options(std::chrono::seconds(30))); !other.empty()) {
      failure_ = new std::string(other);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (failure_) FAIL() << *failure_;
    if (skipReason_) GTEST_SKIP() << *skipReason_;
  }

  static RunOptions options(std::chrono::milliseconds timeout) {
    RunOptions o;
    o.home = dir_->path();
    o.pathFirst = {*nodeBin_};
    o.cwd = dir_->path();
    o.timeout = timeout;
    o.env = registryEnvironment();
    o.env["CI"] = "true";
    return o;
  }
  static RunResult run(const std::string& prog, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
    return bench::runProgram(prog, args, options(timeout));
  }

  static inline std::string* skipReason_ = nullptr;
  static inline std::string* failure_ = nullptr;
  static inline std::string* nodeBin_ = nullptr;
  static inline bench::TempDir* dir_ = nullptr;
};

TEST_F(RenderedApp, OwnTestsPassAndCatchAbsoluteApiPaths) {
  auto r = run("npm", {"test"});
  ASSERT_EQ(r.exitCode, 0) << r;

  std::string appJs = dir_->path("public/app.js");
  std::string original = bench::readFile(appJs);
  struct Case {
    std::string line;
    bool passes;
  };
  const Case cases[] = {
      {"fetch('/api/items');\n", false},
      {"fetch(\"/api/items\").then(r => r.json());\n", false},
      {"fetch('api/items');\n", true},
      {"// fetch('/api/items') in a comment\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    bench::writeFile(appJs, original + c.line);
    auto t = run("npx", {"jest", "tests/smoke.test.js"});
    EXPECT_EQ(t.exitCode == 0, c.passes) << t;
    if (!c.passes) {
      EXPECT_THAT(t.out + t.err, HasSubstr("app.js:"));
    }
  }
  bench::writeFile(appJs, original);
}

TEST_F(RenderedApp, ServerAnswersWithAndWithoutThePrefix) {
  int port = bench::freeLoopbackPort();
  auto server = bench::detail::spawn({.program = *nodeBin_ + "/node",
                                     .argv = {"node", "server.js"},
                                     .env = {"PATH=" + *nodeBin_ + ":/usr/bin:/bin", "PORT=" + std::to_string(port),
                                             "HOME=" + dir_->path()},
                                     .cwd = dir_->path(),
                                     .netns = "",
                                     .mntns = "",
                                     .stdinMode = bench::detail::StdinMode::DevNull});
  struct Kill {
    pid_t pid;
    ~Kill() {
      ::kill(-pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } kill{server.pid};
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  bench::HttpResult health;
  bench::pollUntil([&] { return (health = bench::httpRequest("GET", base + "/api/health")).status != 0; },
                   std::chrono::seconds(10), std::chrono::milliseconds(100));
  ASSERT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(nlohmann::json::parse(health.body)["status"], "ok");

  struct Case {
    std::string path;
    int status;
    std::string bodyHas;
  };
  const Case cases[] = {
      {"/apps/bee-log/api/health", 200, "\"status\":\"ok\""},
      {"/apps/bee-log/", 200, "<base href=\"/apps/bee-log/\">"},
      // The bare prefix is the root folder: the static handler adds the slash.
      {"/apps/bee-log", 301, "Redirecting to /apps/bee-log/"},
      {"/api/nothing", 404, "{\"error\":\"Not found\"}"},
      {"/apps/bee-log/api/nothing", 404, "{\"error\":\"Not found\"}"},
      {"/anything/else", 200, "<title>Bee Log</title>"},
      {"/app.js", 200, "Router.route"},
  };
  for (const auto& c : cases) {
    auto r = bench::httpRequest("GET", base + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_THAT(r.body, HasSubstr(c.bodyHas)) << c.path;
  }

  // The error beacon keeps the reports as JSON lines and gives them back.
  auto post = bench::httpRequest("POST", base + "/apps/bee-log/api/__errors", R"({"kind":"error","message":"boom"})",
                                 {.headers = {{"Content-Type", "application/json"}}});
  EXPECT_EQ(post.status, 204);
  auto errors = bench::httpRequest("GET", base + "/api/__errors");
  ASSERT_EQ(errors.status, 200);
  auto doc = nlohmann::json::parse(errors.body);
  ASSERT_EQ(doc["errors"].size(), 1u);
  EXPECT_EQ(doc["errors"][0]["message"], "boom");
}

// The app served its page over keep-alive connections, as Caddy keeps them, and was stopped as
// `systemctl --user stop` stops it: its side of each connection closed first, and the kernel holds
// them in TIME_WAIT on its port for a minute. Node listens with SO_REUSEADDR, so the port is the
// app's at once: app create, run again for the app, keeps the port its unit records, and the app
// starts there again and answers.
TEST_F(RenderedApp, ItsOwnClosedConnectionsLeaveItsPortToItsNextStart) {
  VANDU_REQUIRE_SANDBOX();
  bench::Sandbox box;
  const int port = 3085;
  const auto startServer = [&] {
    return bench::detail::spawn({.program = *nodeBin_ + "/node",
                                 .argv = {"node", "server.js"},
                                 .env = {"PATH=" + *nodeBin_ + ":/usr/bin:/bin", "PORT=" + std::to_string(port),
                                         "HOME=" + dir_->path()},
                                 .cwd = dir_->path(),
                                 .netns = box.netnsPath(),
                                 .mntns = "",
                                 .stdinMode = bench::detail::StdinMode::DevNull});
  };
  const auto stop = [](pid_t pid) {
    ::kill(-pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  const auto answers = [&] {
    bench::HttpResult r;
    bench::pollUntil([&] { return (r = bench::httpRequest("GET", health, "", {.sandbox = &box})).status != 0; },
                     std::chrono::seconds(10), std::chrono::milliseconds(100));
    return r.status;
  };

  bench::detail::Spawned first = startServer();
  ASSERT_EQ(answers(), 200);
  // Three connections kept open after their answer.
  std::vector<int> clients;
  box.inNetwork([&] {
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      clients.push_back(fd);
      const std::string ask = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(::write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
      std::string got;
      char buf[1024];
      while (got.find("\"ok\"") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0) << "no answer: " << got;
        got.append(buf, static_cast<size_t>(n));
      }
      EXPECT_THAT(got, HasSubstr("Connection: keep-alive"));
    }
  });
  stop(first.pid);
  // Each client reads the end the app's side sent, and closes.
  box.inNetwork([&] {
    char buf[1024];
    for (const int fd : clients) {
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
    ASSERT_TRUE(bench::pollUntil([&] { return bench::timeWaitsOn(port) >= 3; }, std::chrono::seconds(10)))
        << bench::timeWaitsOn(port) << " connections in TIME_WAIT on the port";
  });

  // The unit records the port; the app's folder is there: the claim is the adopting create's.
  bench::TempHome home;
  home.write(".config/systemd/user/bee-log.service", appUnitText("bee-log", dir_->path(), port));
  box.inNetwork([&] {
    if (const auto use = host::tcpPortUse(port)) ADD_FAILURE() << "port " << port << " is " << use->what;
    try {
      const PortClaim claim = claimAppPort(home.path(), "bee-log", dir_->path(), 0, host::tcpPortUse);
      EXPECT_EQ(claim.port(), port);
      EXPECT_TRUE(claim.fromUnit());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    // The closed connections were there throughout.
    EXPECT_GE(bench::timeWaitsOn(port), 3);
  });

  bench::detail::Spawned again = startServer();
  EXPECT_EQ(answers(), 200) << "the app could not listen on its port again";
  stop(again.pid);
}

}  // namespace
}  // namespace vandu::apps
