// The package with the real Debian Chromium: the shared browser's start, status, idempotence,
// stop, stale state and time-to-live watchdog, and PDF rendering checked with pdfinfo. One
// browser runs at a time in this program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/error.hpp"
#include "browser/browser.hpp"
#include "browser/internal.hpp"
#include "support/ports.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::browser {
namespace {

using bench::ScopedEnv;
using bench::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kChromium = "/usr/bin/chromium";

bool anyProcessFor(const std::string& dir) { return !pidsForUserDataDir(dir).empty(); }

// The folder of the browser's singleton socket, as the profile's SingletonSocket link names it.
std::string singletonSocketDir(const std::string& profile) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(profile + "/SingletonSocket", ec);
  EXPECT_FALSE(ec) << "no SingletonSocket link in " << profile;
  return target.parent_path().string();
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + bench::scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    env.set("XDG_CACHE_HOME", root.path("cache"));
    settings().systemCandidates = {kChromium};
  }
  void TearDown() override {
    Stop(nullptr);
    settings() = saved;
  }
  TempDir root{"chromium"};
  ScopedEnv env;
  Settings saved = settings();
};

TEST_F(Chromium, StartIsIdempotentStatusAndStop) {
  std::vector<std::string> log;
  auto logger = [&](const std::string& m) { log.push_back(m); };
  int port = bench::freeLoopbackPort();
  ManagedState st = Start(Context::background(), port, 0, logger);
  EXPECT_GT(st.PID, 0);
  EXPECT_EQ(st.WatchdogPID, 0);
  EXPECT_EQ(st.Port, port);
  EXPECT_THAT(st.WSEndpoint, HasSubstr("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/"));
  EXPECT_EQ(st.BrowserBin, kChromium);
  EXPECT_EQ(st.UserDataDir, CacheDir() + "/managed-profile");
  EXPECT_EQ(st.RemainingTTL(), std::chrono::seconds(0));
  EXPECT_EQ(log.back(), "started managed chromium (pid " + std::to_string(st.PID) + ", port " + std::to_string(port) +
                            ", ttl 0s)");

  std::string stateFile = CacheDir() + "/managed.json";
  EXPECT_EQ(bench::fileMode(stateFile), 0600);
  std::string text = bench::readFile(stateFile);
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr("{\n  \"pid\": " + std::to_string(st.PID) + ",\n  \"watchdog_pid\": 0,\n"));

  auto status = Status();
  EXPECT_TRUE(status.running);
  ASSERT_TRUE(status.state);
  EXPECT_EQ(status.state->PID, st.PID);

  // The browser's processes are found by the profile they name: the browser itself, and its
  // helpers, whose command lines are rewritten into one title.
  EXPECT_TRUE(waitUntil(
      [&] {
        int helpers = 0;
        for (int pid : pidsForUserDataDir(st.UserDataDir)) {
          const std::string cmdline = bench::readFile("/proc/" + std::to_string(pid) + "/cmdline");
          if (cmdline.find(" --type=") != std::string::npos) ++helpers;
        }
        return helpers > 0;
      },
      std::chrono::seconds(10)));
  const std::vector<int> found = pidsForUserDataDir(st.UserDataDir);
  EXPECT_NE(std::find(found.begin(), found.end(), st.PID), found.end());

  // A second start returns the running browser, whatever port was asked for.
  ManagedState again = Start(Context::background(), port + 1, 60, logger);
  EXPECT_EQ(again.PID, st.PID);
  EXPECT_EQ(again.Port, port);
  EXPECT_EQ(log.back(), "managed browser already running (pid " + std::to_string(st.PID) + ", port " +
                            std::to_string(port) + ")");

  // The browser's singleton-socket folder (under $TMPDIR, named from the profile) goes with it.
  const std::string socketDir = singletonSocketDir(st.UserDataDir);
  EXPECT_THAT(socketDir, HasSubstr("/org.chromium.Chromium."));
  EXPECT_TRUE(bench::fileExists(socketDir));
  EXPECT_TRUE(Stop(logger));
  EXPECT_FALSE(bench::fileExists(socketDir));
  EXPECT_EQ(log.back(), "stopped managed chromium (pid " + std::to_string(st.PID) + ")");
  EXPECT_FALSE(bench::fileExists(stateFile));
  EXPECT_TRUE(waitUntil([&] { return !anyProcessFor(st.UserDataDir); }, std::chrono::seconds(5)));
  EXPECT_FALSE(Status().running);
  EXPECT_FALSE(Stop(logger));  // nothing left to stop
}

TEST_F(Chromium, StaleStateIsDeleted) {
  // A pid that is surely gone: a child that has exited and been reaped.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  ManagedState st{.PID = gone, .Port = 9, .UserDataDir = root.path("no-such-profile"), .StartedAt = 1, .TTLSeconds = 5};
  writeState(st);
  auto s = Status();
  EXPECT_FALSE(s.running);
  ASSERT_TRUE(s.state);
  EXPECT_EQ(s.state->PID, gone);
  EXPECT_FALSE(bench::fileExists(statePath()));
  EXPECT_EQ(s.state->RemainingTTL(), std::chrono::seconds(0));
}

TEST_F(Chromium, WatchdogEndsTheBrowserAfterItsTimeToLive) {
  // Two seconds to live on an idle machine: long enough to see the browser running first, also
  // where starting it and looking take longer.
  const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(bench::scaled(std::chrono::seconds(2)) +
                                                                     std::chrono::milliseconds(999));
  ManagedState st = Start(Context::background(), bench::freeLoopbackPort(), static_cast<int>(ttl.count()), nullptr);
  EXPECT_GT(st.WatchdogPID, 0);
  EXPECT_LE(st.RemainingTTL(), ttl);
  EXPECT_TRUE(Status().running);
  const std::string socketDir = singletonSocketDir(st.UserDataDir);
  EXPECT_TRUE(bench::fileExists(socketDir)) << socketDir;
  // Status turns false once the watchdog's signals have ended the browser (and this process, its
  // parent here, has reaped it).
  EXPECT_TRUE(waitUntil([&] { return !Status().running; }, std::chrono::seconds(15)));  // scaled, as the time to live
  EXPECT_FALSE(anyProcessFor(st.UserDataDir));
  EXPECT_FALSE(bench::fileExists(statePath()));
  EXPECT_FALSE(bench::fileExists(socketDir)) << "the killed browser's singleton-socket folder was left";
}

// ---- PDF ------------------------------------------------------------------------------------

// A TCP server on loopback that accepts connections and never answers.
struct SilentServer {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::vector<int> clients;
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 16);
  }
  ~SilentServer() { ::close(fd); }
};

TEST_F(Chromium, RendersAnA4PageWithBackgrounds) {
  ScopedEnv tmp;
  TempDir work;
  tmp.set("TMPDIR", work.path());
  bench::writeFile(work.path("page.html"),
                   "<!doctype html><html><head><style>@page { size: A4; margin: 0 }"
                   " body { background: #c03030; color: white; font: 40px sans-serif }</style></head>"
                   "<body><h1>Invoice 42</h1></body></html>");
  auto result = RenderPDF(Context::background(), "chromium", "file://" + work.path("page.html"), bench::scaled(std::chrono::seconds(60)));
  EXPECT_EQ(result.BrowserBin, "chromium");
  ASSERT_GE(result.Bytes.size(), 4u);
  EXPECT_EQ(result.Bytes.substr(0, 4), "%PDF");
  bench::writeFile(work.path("out.pdf"), result.Bytes);
  auto info = bench::runProgram("pdfinfo", {work.path("out.pdf")});
  ASSERT_EQ(info.exitCode, 0) << info;
  EXPECT_THAT(info.out, HasSubstr("(A4)"));
  EXPECT_THAT(info.out, MatchesRegex("(.|\n)*Pages: +1\n(.|\n)*"));
  // The picture of the page carries the red background.
  auto ppm = bench::runProgram("pdftoppm", {"-r", "10", "-singlefile", work.path("out.pdf"), work.path("page")});
  ASSERT_EQ(ppm.exitCode, 0) << ppm;
  std::string image = bench::readFile(work.path("page.ppm"));
  ASSERT_GT(image.size(), 100u);
  unsigned char r = image[image.size() - 3], g = image[image.size() - 2], b = image[image.size() - 1];
  EXPECT_GT(r, 150);
  EXPECT_LT(g, 100);
  EXPECT_LT(b, 100);
  // Only the page and the PDF files remain: the temporary profile is gone.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(work.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out.pdf", "page.html", "page.ppm"}));
}

// The names left in `dir`, for a failure message.
std::string leftNames(const std::string& dir) {
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names += " " + e.path().filename().string();
  return "left:" + names;
}

TEST_F(Chromium, RenderTimesOutAndFailsCleanly) {
  ScopedEnv tmp;
  TempDir work;
  tmp.set("TMPDIR", work.path());
  SilentServer silent;
  auto start = std::chrono::steady_clock::now();
  try {
    RenderPDF(Context::background(), kChromium, "http://127.0.0.1:" + std::to_string(silent.port) + "/slow",
              std::chrono::seconds(5));
    FAIL() << "rendered";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "render timed out after 5s");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, bench::scaled(std::chrono::seconds(15)));
  EXPECT_TRUE(std::filesystem::is_empty(work.path())) << leftNames(work.path());

  // A page that cannot be loaded at all: the navigation's own error.
  int closed = bench::freeLoopbackPort();
  try {
    // The browser must start and navigate within the limit: 30 s on an idle machine.
    RenderPDF(Context::background(), kChromium, "http://127.0.0.1:" + std::to_string(closed) + "/",
              bench::scaled(std::chrono::seconds(30)));
    FAIL() << "rendered";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "render failed: page load error net::ERR_CONNECTION_REFUSED");
  }
  EXPECT_TRUE(std::filesystem::is_empty(work.path())) << leftNames(work.path());
}

}  // namespace
}  // namespace vandu::browser
