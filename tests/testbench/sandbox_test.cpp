// The sandbox: a private /tmp with the bench's folders still there, a network with only a
// working loopback, state kept across runs of one Sandbox, and clean-up of what ran inside.
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>

#include "support/bench.hpp"
#include "support/openclaw_install.hpp"
#include "support/scoped_env.hpp"

namespace vandu::bench {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A file directly in the machine's /tmp, removed again at the end of the test.
class TmpMarker {
 public:
  TmpMarker() {
    char name[] = "/tmp/vandu-sandbox-marker.XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    path_ = name;
  }
  ~TmpMarker() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

RunResult shIn(const std::string& script, RunOptions o) { return runProgram("/bin/sh", {"-c", script}, o); }

TEST(Sandbox, HasAPrivateTmpWithTheBenchFoldersKept) {
  VANDU_REQUIRE_SANDBOX();
  TmpMarker marker;
  TempHome home;
  home.write("note.txt", "from the home\n");
  const std::string inside = "/tmp/vandu-sandbox-probe-" + std::to_string(::getpid());

  RunResult r = shIn("test ! -e '" + marker.path() + "' && echo marker-hidden; "
                     "echo made > '" + inside + "' && cat '" + inside + "'; "
                     "cat \"$HOME/note.txt\"; echo written > \"$HOME/back.txt\"",
                     {.home = home.path(), .sandbox = true});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "marker-hidden\nmade\nfrom the home\n");
  EXPECT_FALSE(fileExists(inside)) << "a file made in the sandbox's /tmp leaked out";
  EXPECT_EQ(home.read("back.txt"), "written\n");
  EXPECT_TRUE(fileExists(marker.path()));
}

// A test cache under /tmp (VANDU_TEST_CACHE_DIR or XDG_CACHE_HOME there) stays visible inside, so
// Node 22 from it still starts in a sandbox.
TEST(Sandbox, KeepsATestCacheUnderTmpVisible) {
  VANDU_REQUIRE_SANDBOX();
  char name[] = "/tmp/vandu-cache-probe.XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string root = name;
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{root};
  struct Case {
    const char* variable;
    std::string cache;
  } cases[] = {{"VANDU_TEST_CACHE_DIR", root + "/direct"}, {"XDG_CACHE_HOME", root + "/xdg/vandu-test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ScopedEnv env;
    env.unset("VANDU_TEST_CACHE_DIR");
    env.set(c.variable, c.cache.substr(0, std::string(c.variable) == "XDG_CACHE_HOME" ? c.cache.rfind('/') : std::string::npos));
    ASSERT_EQ(testCacheDir(), c.cache);
    writeFile(c.cache + "/node/bin/node", "#!/bin/sh\necho v22-from-cache\n", 0755);
    RunResult r = shIn("'" + c.cache + "/node/bin/node'", {.sandbox = true});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "v22-from-cache\n");
  }
}

TEST(Sandbox, HasNoNetworkButLoopback) {
  VANDU_REQUIRE_SANDBOX();
  // Interfaces and routes as the kernel lists them: only lo, and no route anywhere.
  RunResult r = shIn("tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '; echo routes:; tail -n +2 /proc/net/route",
                     {.sandbox = true});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "lo\nroutes:\n");

  // The machine's own loopback is out of reach: a server of the test process cannot be reached.
  FakeAPI outside;
  r = runProgram("/bin/bash", {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(outside.port())},
                 {.sandbox = true});
  EXPECT_NE(r.exitCode, 0) << r;
  EXPECT_EQ(outside.requests().size(), 0u);
}

TEST(Sandbox, LoopbackWorksInsideAndTheFakeApiCanListenThere) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  api.on("GET", "/api/v1/me", 200, R"({"role":"admin"})");
  const std::string port = std::to_string(api.port());
  RunResult r = runProgram(
      "/bin/bash",
      {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + port +
                 " && printf 'GET /api/v1/me?x=1 HTTP/1.0\\r\\nHost: t\\r\\n\\r\\n' >&3 && cat <&3"},
      {.inSandbox = &box});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("200 OK"));
  EXPECT_THAT(r.out, HasSubstr(R"({"role":"admin"})"));
  EXPECT_EQ(api.last("GET", "/api/v1/me").param("x"), "1");

  // The test process reaches the sandbox's loopback through httpRequest(…, {.sandbox}).
  EXPECT_EQ(httpRequest("GET", api.url() + "/api/v1/me", "", {.sandbox = &box}).status, 200);
  EXPECT_EQ(httpRequest("GET", api.url() + "/api/v1/me", "", {.timeout = 500ms}).status, 0);
}

TEST(Sandbox, KeepsStateAcrossRunsAndShowsItsFilesToTheTest) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  writeFile(box.path("/tmp/openclaw/seed.json"), "{}", 0600);
  ASSERT_EQ(shIn("cat /tmp/openclaw/seed.json > /tmp/chat-relay.log", {.inSandbox = &box}).exitCode, 0);
  RunResult r = shIn("cat /tmp/chat-relay.log; stat -c %a /tmp/openclaw/seed.json", {.inSandbox = &box});
  EXPECT_EQ(r.out, "{}600\n");
  EXPECT_EQ(readFile(box.path("/tmp/chat-relay.log")), "{}");
  EXPECT_FALSE(fileExists("/tmp/openclaw/seed.json") && readFile("/tmp/openclaw/seed.json") == "{}" &&
               fileExists("/tmp/chat-relay.log") && readFile("/tmp/chat-relay.log") == "{}")
      << "sandbox files showed up in the machine's /tmp";

  // Two sandboxes do not share a /tmp.
  Sandbox other;
  EXPECT_NE(shIn("cat /tmp/chat-relay.log", {.inSandbox = &other}).exitCode, 0);
}

TEST(Sandbox, EndsWhatRanInsideWhenItGoes) {
  VANDU_REQUIRE_SANDBOX();
  pid_t daemon = 0;
  {
    Sandbox box;
    // setsid takes the sleep out of the run's process group, like a daemon would.
    RunResult r = shIn("setsid sleep infinity </dev/null >/dev/null 2>&1 & echo $!", {.inSandbox = &box});
    ASSERT_EQ(r.exitCode, 0) << r;
    daemon = std::stoi(r.out);
    EXPECT_EQ(::kill(daemon, 0), 0);
  }
  auto gone = [&] {
    return ::kill(daemon, 0) != 0 || readFile("/proc/" + std::to_string(daemon) + "/stat").find(" Z ") != std::string::npos;
  };
  EXPECT_TRUE(pollUntil(gone, 2s)) << "process " << daemon << " outlived its sandbox";
  if (!gone()) ::kill(daemon, SIGKILL);
}

// A ufw in one of the standard program folders, where vandu looks for the host firewall before
// its PATH, is hidden from every child, sandboxed or not, while the rest of the folder stays and a
// fake ufw first on PATH is found. The "machine" here is a forked copy of the test process with a
// private /usr/local/sbin that holds a ufw; the real machine's, if it has one, is checked too.
TEST(Sandbox, ChildrenFindNoUfwOfTheMachineButTheirOwnFake) {
  VANDU_REQUIRE_SANDBOX();
  if (!std::filesystem::is_directory("/usr/local/sbin")) GTEST_SKIP() << "this machine has no /usr/local/sbin";
  FakeBin bin;
  bin.add("ufw");
  const std::string script =
      "command -v ufw || echo none; ls -A /usr/local/sbin; "
      "for f in /usr/sbin/ufw /sbin/ufw /usr/bin/ufw /bin/ufw; do [ ! -e $f ] || echo $f; done";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("machine-sbin", "/usr/local/sbin", "tmpfs", 0, "mode=0755") != 0) {
        throw std::runtime_error("private /usr/local/sbin");
      }
      writeFile("/usr/local/sbin/ufw", "#!/bin/sh\necho the machine ufw\n", 0755);
      writeFile("/usr/local/sbin/other-tool", "#!/bin/sh\n", 0755);
      out += "plain:" + shIn(script, {}).out;
      out += "fake:" + shIn(script, {.pathFirst = {bin.dir()}}).out;
      Sandbox box;
      out += "sandbox:" + shIn(script, {.inSandbox = &box}).out;
      out += "sandbox fake:" + shIn(script, {.pathFirst = {bin.dir()}, .inSandbox = &box}).out;
    } catch (const std::exception& e) {
      out = std::string("failed: ") + e.what();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string fake = bin.program("ufw").path();
  EXPECT_EQ(got, "plain:none\nother-tool\nfake:" + fake + "\nother-tool\nsandbox:none\nother-tool\nsandbox fake:" + fake +
                     "\nother-tool\n");
}

TEST(Sandbox, LauncherScriptRunsACommandByItself) {
  VANDU_REQUIRE_SANDBOX();
  RunResult r = runProgram("/bin/sh", {sandboxScript(), "--", "sh", "-c", "ls -A /tmp | wc -l; echo \"$1\"", "sh", "a b"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "0\na b\n");
  EXPECT_NE(runProgram("/bin/sh", {sandboxScript()}).exitCode, 0);
}

}  // namespace
}  // namespace vandu::bench
