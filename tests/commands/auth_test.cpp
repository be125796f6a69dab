// The authentication commands through the real program: login (flags, piped answers, a
// terminal without echo), profiles read back by a second process, logout, auth switch, auth
// list and auth status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <functional>
#include <thread>

#include "auth/config.hpp"
#include "buildinfo.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RecordedRequest;
using bench::Reply;
using bench::RunOptions;
using bench::RunResult;
using ::testing::EndsWith;
using ::testing::HasSubstr;

const std::string kGoodKey = "good-key-0123456789";
const std::string kOtherKey = "other-key-abcdefghij";
const std::string kOrigin = buildinfo::ServiceOrigin;

// A fake service that knows two keys; the identity record of the first one has its keys out of
// order (they come back sorted).
void serveIdentity(FakeAPI& api) {
  api.on("GET", "/api/v1/me", [](const RecordedRequest& req) {
    std::string auth = req.header("Authorization");
    if (auth == "Bearer " + kGoodKey) {
      return Reply::text(200, R"({"user":{"username":"ann","role":"admin"},"api_key":{"permission":"admin"}})",
                         "application/json");
    }
    if (auth == "Bearer " + kOtherKey) {
      return Reply::text(200, R"({"user":{"username":"bob"}})", "application/json");
    }
    return Reply::json(401, {{"error", "invalid key"}});
  });
}

const std::string kAnnRecord =
    "{\n  \"api_key\": {\n    \"permission\": \"admin\"\n  },\n  \"user\": {\n    \"role\": \"admin\",\n"
    "    \"username\": \"ann\"\n  }\n}\n";

// A runner whose commands find no key in the environment, only in config.yaml. VANDU_API_URL
// stays pointed at the fake API, so no request ever leaves the machine (it decides the URL of
// requests, not what the commands show or store).
struct AuthBench {
  FakeAPI api;
  CliRunner cli{api};
  AuthBench() {
    serveIdentity(api);
    cli.options().unset = {"VANDU_API_KEY"};
  }
  std::string configFile() { return cli.home().path(".config/vandu/config.yaml"); }
  void writeConfig(const std::string& text) { cli.home().write(".config/vandu/config.yaml", text, 0600); }
  auth::Config config() { return auth::decodeConfig(bench::readFile(configFile())); }
};

// ---- login --------------------------------------------------------------------------------------

TEST(Login, StoresAProfileThatASecondProcessReadsBack) {
  AuthBench b;
  b.writeConfig("current-profile: default\nprofiles:\n    default:\n        api-url: " + b.api.url() +
                "\n        api-key: " + kOtherKey + "\n");

  RunResult login = b.cli.run({"login", "support", "--key", kGoodKey, "--api-url", b.api.url() + "//"});
  ASSERT_EQ(login.exitCode, 0) << login;
  EXPECT_EQ(login.out, "Verifying...\n✓ Logged in (profile: support)\n" + kAnnRecord);
  EXPECT_EQ(login.err, "\nYou have 2 profiles. Switch with: vandu auth switch <profile>\n");
  EXPECT_EQ(b.api.last("GET", "/api/v1/me").header("Authorization"), "Bearer " + kGoodKey);
  auth::Config cfg = b.config();
  EXPECT_EQ(cfg.CurrentProfileName, "support");
  EXPECT_EQ(cfg.Profiles.at("support").APIURL, b.api.url());
  EXPECT_EQ(cfg.Profiles.at("support").APIKey, kGoodKey);
  EXPECT_EQ(cfg.Profiles.at("default").APIKey, kOtherKey);
  EXPECT_EQ(bench::fileMode(b.configFile()), 0600);

  // A second process uses the stored profile: the key and URL go to the service.
  b.api.clear();
  RunResult status = b.cli.run({"auth", "status"});
  ASSERT_EQ(status.exitCode, 0) << status;
  EXPECT_EQ(status.out, "✓ Authenticated (profile: support, " + b.api.url() + ")\n" + kAnnRecord);
  EXPECT_THAT(status.err, HasSubstr("\n2 profiles configured. Run 'vandu auth list' to see all.\n"));
  EXPECT_EQ(b.api.last("GET", "/api/v1/me").header("Authorization"), "Bearer " + kGoodKey);

  RunResult json = b.cli.run({"auth", "status", "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_EQ(json.out, kAnnRecord);

  RunResult list = b.cli.run({"auth", "ls", "--no-color"});
  ASSERT_EQ(list.exitCode, 0) << list;
  const std::string url = b.api.url();
  const std::string pad(url.size() - 7, ' ');
  EXPECT_EQ(list.out, "   PROFILE  API URL" + pad + "  API KEY      \n"
                      "   default  " + url + "  othe...ghij  \n"
                      "*  support  " + url + "  good...6789  \n");
}

TEST(Login, PromptsReadPipedAnswers) {
  AuthBench b;
  RunResult r = b.cli.runWithInput({"login"}, b.api.url() + "/ \n  " + kGoodKey + "  \n");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "API URL (default: " + kOrigin + "): API key: Verifying...\n✓ Logged in (profile: default)\n" +
                       kAnnRecord);
  EXPECT_EQ(r.err, "");
  auth::Config cfg = b.config();
  EXPECT_EQ(cfg.CurrentProfileName, "default");
  EXPECT_EQ(cfg.Profiles.at("default").APIURL, b.api.url());
  EXPECT_EQ(cfg.Profiles.at("default").APIKey, kGoodKey);
}

TEST(Login, Failures) {
  AuthBench b;
  const std::string before = "current-profile: main\nprofiles:\n    main:\n        api-url: " + b.api.url() +
                             "\n        api-key: " + kOtherKey + "\n";
  b.writeConfig(before);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string lastLine;
  };
  const std::vector<Case> cases = {
      {{"login"}, b.api.url() + "\n" + kGoodKey, "read input: EOF"},
      {{"login"}, "", "read input: EOF"},
      {{"login", "--api-url", b.api.url()}, "   \n", "API key cannot be empty"},
      {{"login", "--api-url", b.api.url(), "--key", "wrong-key"}, "", "invalid credentials"},
      {{"auth", "login", "a", "b"}, "", "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = b.cli.runWithInput(c.args, c.input);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, EndsWith(c.lastLine + "\n"));
    EXPECT_EQ(bench::readFile(b.configFile()), before);
  }
  RunResult refused = b.cli.run({"login", "--api-url", b.api.url(), "--key", "wrong-key"});
  EXPECT_EQ(refused.err.substr(0, refused.err.find('\n')), "✗ Authentication failed: HTTP 401: invalid key");

  // A profile file that cannot be parsed is left alone: replacing it would lose every profile.
  const std::string broken = "current-profile: main\nprofiles: [unclosed\n";
  b.writeConfig(broken);
  RunResult r = b.cli.run({"login", "x", "--api-url", b.api.url(), "--key", kGoodKey});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("save config: "));
  EXPECT_EQ(bench::readFile(b.configFile()), broken);
}

// The global --api-key, listed under the help's global flags, is the key to log in with (login's
// own --key wins when both are given): no prompt, and the key is checked and stored.
TEST(Login, TakesTheGlobalAPIKey) {
  AuthBench probe;
  const std::string url = probe.api.url();
  const std::vector<std::vector<std::string>> cases = {
      {"login", "--api-url", url, "--api-key", kGoodKey},
      {"--api-key", kGoodKey, "auth", "login", "--api-url", url},
      {"login", "--api-url", url, "--key", kGoodKey, "--api-key", kOtherKey},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    probe.api.clear();
    std::filesystem::remove(probe.configFile());
    RunResult r = probe.cli.run(args);  // standard input is empty: a prompt would fail
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "Verifying...\n✓ Logged in (profile: default)\n" + kAnnRecord);
    EXPECT_EQ(probe.api.last("GET", "/api/v1/me").header("Authorization"), "Bearer " + kGoodKey);
    EXPECT_EQ(probe.config().Profiles.at("default").APIKey, kGoodKey);
  }
}

// A wrong API URL that reaches a web page answers 200 with HTML: the error says the answer was not
// JSON and names the URL, and nothing is stored.
TEST(Login, AnAnswerThatIsNotJSONNamesTheURL) {
  AuthBench b;
  FakeAPI web;
  web.on("GET", "/api/v1/me", bench::Reply::text(200, "\n<!DOCTYPE html>\n<html><body>Welcome</body></html>", "text/html"));
  RunResult r = b.cli.run({"login", "--api-url", web.url(), "--key", kGoodKey});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err, "cannot verify the key: the service's answer from " + web.url() +
                       "/api/v1/me was not JSON but markup such as a web page (HTTP 200); a wrong API URL is the "
                       "usual cause: check --api-url, VANDU_API_URL or the profile's api-url\n");
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Logged in")));
  EXPECT_FALSE(b.cli.home().exists(".config/vandu/config.yaml"));
}

// When no answer comes (an untrusted certificate, nothing listening), the key was never judged:
// the failure is named as it is, never as refused credentials, and nothing is stored.
TEST(Login, NoAnswerIsReportedAsWhatFailed) {
  AuthBench b;
  FakeAPI tls({.https = true});  // its test CA is not trusted by this run
  serveIdentity(tls);
  struct Case {
    std::string url;
    std::string cause;
  };
  const Case cases[] = {
      {tls.url(), "SSL certificate problem"},
      {"http://127.0.0.1:1", "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RunResult r = b.cli.run({"login", "--api-url", c.url, "--key", kGoodKey});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, ::testing::StartsWith("cannot verify the key: request failed: Get \"" + c.url +
                                             "/api/v1/me\": "));
    EXPECT_THAT(r.err, HasSubstr(c.cause));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("invalid credentials")));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Authentication failed")));
    EXPECT_FALSE(b.cli.home().exists(".config/vandu/config.yaml"));
  }
  EXPECT_EQ(tls.count("GET", "/api/v1/me"), 0u);  // refused at the handshake
}

TEST(Login, ForcedProfileAndReplacedProfile) {
  AuthBench b;
  b.writeConfig("current-profile: main\nprofiles:\n    main:\n        api-key: " + kOtherKey +
                "\n    support:\n        api-url: https://old.example\n        api-key: old\n"
                "        telegram-token: \"123:abc\"\n");
  RunResult r = b.cli.run({"--profile", "support", "login", "--key", kGoodKey, "--api-url", b.api.url()});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("✓ Logged in (profile: support)\n"));
  auth::Config cfg = b.config();
  EXPECT_EQ(cfg.CurrentProfileName, "main");
  EXPECT_EQ(cfg.Profiles.at("support").APIKey, kGoodKey);
  EXPECT_EQ(cfg.Profiles.at("support").APIURL, b.api.url());
  EXPECT_EQ(cfg.Profiles.at("support").TelegramToken, "");
  // The global --api-url is not touched by login's own flag: no client warning, one request.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("WARNING")));
}

// On a terminal the key is read without echo and a line break takes its place.
TEST(Login, KeyIsNotEchoedOnATerminal) {
  AuthBench b;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slaveName = ptsname(master);

  std::vector<std::string> env = bench::withBenchEnvironment(
      {"HOME=" + b.cli.home().path(), "XDG_CONFIG_HOME=" + b.cli.home().configDir(),
       "XDG_CACHE_HOME=" + b.cli.home().cacheDir(), "PATH=/usr/bin:/bin", "TERM=xterm", "LANG=C.UTF-8", "NO_COLOR=1"});
  std::vector<std::string> args = {VANDU_BIN, "login", "tty", "--api-url", b.api.url()};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    int slave = open(slaveName.c_str(), O_RDWR);
    if (slave < 0) _exit(126);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  std::string seen;
  auto readFor = [&](std::chrono::milliseconds limit, const std::string& until) {
    auto end = std::chrono::steady_clock::now() + bench::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (!until.empty() && seen.find(until) != std::string::npos) return true;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return until.empty();  // the child has gone
      seen.append(buf, static_cast<size_t>(n));
    }
    return until.empty();
  };
  ASSERT_TRUE(readFor(std::chrono::seconds(10), "API key: ")) << seen;
  // Type only once the program has switched echo off.
  termios t{};
  bench::pollUntil([&] { return tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO); }, std::chrono::seconds(2));
  EXPECT_FALSE(t.c_lflag & ECHO);
  std::string typed = kGoodKey + "\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  readFor(std::chrono::seconds(10), "");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(seen.find(kGoodKey), std::string::npos) << seen;
  EXPECT_THAT(seen, HasSubstr("API key: \r\nVerifying...\r\n✓ Logged in (profile: tty)\r\n"));
  EXPECT_EQ(b.config().Profiles.at("tty").APIKey, kGoodKey);
}

// Ctrl-C while the key is typed ends the program with the signal, and the terminal has its echo
// back: a shell that does not repair the terminal would otherwise stay without echo.
TEST(Login, InterruptAtTheKeyPromptRestoresEcho) {
  AuthBench b;
  const std::vector<std::string> argStore = {VANDU_BIN, "login", "tty", "--api-url", b.api.url()};
  const std::vector<std::string> envStore = bench::withBenchEnvironment(
      {"HOME=" + b.cli.home().path(), "XDG_CONFIG_HOME=" + b.cli.home().configDir(),
       "XDG_CACHE_HOME=" + b.cli.home().cacheDir(), "PATH=/usr/bin:/bin", "TERM=xterm", "LANG=C.UTF-8", "NO_COLOR=1"});
  std::vector<char*> argv, envp;
  for (const auto& a : argStore) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ctrl-C must reach the program even when the test runs from a shell that ignores or blocks
    // it (a background job): the ignored disposition and the mask would pass through exec.
    signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + bench::scaled(std::chrono::seconds(10));
  while (seen.find("API key: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(seen.find("API key: "), std::string::npos) << seen;
  termios t{};
  bench::pollUntil([&] { return tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO); }, std::chrono::seconds(2));
  ASSERT_FALSE(t.c_lflag & ECHO) << "the prompt never switched echo off";

  // Half a key, then the interrupt character: the terminal sends SIGINT to the program.
  const std::string typed = "half-a-key\x03";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  int status = 0;
  pid_t ended = 0;
  const bool interrupted = bench::pollUntil([&] { return (ended = waitpid(pid, &status, WNOHANG)) != 0; },
                                            std::chrono::seconds(10));
  if (!interrupted) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(master);
    FAIL() << "the program did not end after Ctrl-C";
  }
  ASSERT_EQ(ended, pid);
  ASSERT_EQ(tcgetattr(master, &t), 0);
  close(master);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(t.c_lflag & ECHO) << "echo is still off after the interrupt";
  EXPECT_FALSE(b.cli.home().exists(".config/vandu/config.yaml"));
}

// ---- logout -------------------------------------------------------------------------------------

TEST(Logout, RemovesOnlyItsProfile) {
  AuthBench b;
  const std::string three = "current-profile: beta\nprofiles:\n    alpha:\n        api-key: a\n"
                            "    beta:\n        api-key: b\n    gamma:\n        api-key: c\n";
  struct Case {
    std::vector<std::string> args;
    std::string success;
    std::string current;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      // Not the active profile: the current one stays.
      {{"logout", "gamma"}, "✓ Logged out (profile: gamma)\n", "beta", {"alpha", "beta"}},
      // The active profile: the first remaining one takes over.
      {{"auth", "logout"}, "✓ Logged out (profile: beta)\n", "alpha", {"alpha", "gamma"}},
      // Forced by --profile only: the stored current profile still exists and stays.
      {{"--profile", "alpha", "logout"}, "✓ Logged out (profile: alpha)\n", "beta", {"beta", "gamma"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    b.writeConfig(three);
    RunResult r = b.cli.run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.success);
    auth::Config cfg = b.config();
    EXPECT_EQ(cfg.CurrentProfileName, c.current);
    std::vector<std::string> left;
    for (const auto& [name, p] : cfg.Profiles) left.push_back(name);
    EXPECT_EQ(left, c.left);
  }
  EXPECT_EQ(b.api.count("GET", "/api/v1/me"), 0u);

  // The only profile: an empty current profile and no profiles.
  b.writeConfig("current-profile: solo\nprofiles:\n    solo:\n        api-key: s\n");
  RunResult r = b.cli.run({"logout"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(bench::readFile(b.configFile()), "current-profile: \"\"\nprofiles: {}\n");
}

TEST(Logout, NothingToRemoveIsAWarningOnly) {
  AuthBench b;
  RunResult none = b.cli.run({"logout"});
  EXPECT_EQ(none.exitCode, 0) << none;
  EXPECT_EQ(none.out, "! No config file found\n");
  EXPECT_FALSE(b.cli.home().exists(".config/vandu/config.yaml"));

  b.writeConfig("current-profile: main\nprofiles:\n    main:\n        api-key: m\n");
  RunResult missing = b.cli.run({"auth", "logout", "ghost"});
  EXPECT_EQ(missing.exitCode, 0) << missing;
  EXPECT_EQ(missing.out, "! Profile \"ghost\" not found\n");
  EXPECT_EQ(b.config().Profiles.size(), 1u);
}

// A config.yaml that exists but cannot be used is named with its problem: it is never taken for a
// missing file, and logout fails instead of reporting success while the key stays on disk.
TEST(Logout, UnusableConfigFileIsAnErrorNamingTheFile) {
  struct Case {
    std::string name;
    std::function<void(AuthBench&)> make;
    std::string problem;
  };
  std::vector<Case> cases = {
      {"invalid YAML", [](AuthBench& b) { b.writeConfig("current-profile: main\nprofiles: [unclosed\n"); },
       "invalid config: "},
      {"a folder", [](AuthBench& b) { bench::makeDirs(b.configFile()); }, "is a directory"},
      {"a link to itself",
       [](AuthBench& b) {
         bench::makeDirs(b.cli.home().configDir() + "/vandu");
         ASSERT_EQ(symlink("config.yaml", b.configFile().c_str()), 0);
       },
       "too many levels of symbolic links"},
  };
  if (geteuid() != 0) {  // the superuser reads any file whatever its mode
    cases.push_back({"unreadable",
                     [](AuthBench& b) {
                       b.writeConfig("current-profile: main\nprofiles:\n    main:\n        api-key: m\n");
                       ASSERT_EQ(chmod(b.configFile().c_str(), 0), 0);
                     },
                     "permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthBench b;
    c.make(b);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"logout"}, {"logout", "main"}, {"auth", "list"}, {"auth", "ls", "-o", "json"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      RunResult r = b.cli.run(args);
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, ::testing::StartsWith("cannot use " + b.configFile() + ": "));
      EXPECT_THAT(r.err, HasSubstr(c.problem));
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("No config file found")));
    }
  }
  // The invalid file is left as it was, so the key it holds is still on disk.
  AuthBench b;
  const std::string broken = "current-profile: main\nprofiles:\n    main:\n        api-key: " + kGoodKey + "\n  bad\n";
  b.writeConfig(broken);
  EXPECT_EQ(b.cli.run({"logout"}).exitCode, 1);
  EXPECT_EQ(bench::readFile(b.configFile()), broken);
}

// ---- auth switch --------------------------------------------------------------------------------

TEST(AuthSwitch, SwitchesAlreadyOnAndUnknown) {
  AuthBench b;
  b.writeConfig("profiles:\n    default:\n        api-key: d\n    support:\n        api-key: s\n");
  RunResult same = b.cli.run({"auth", "switch", "default"});
  ASSERT_EQ(same.exitCode, 0) << same;
  EXPECT_EQ(same.out, "✓ Already on profile: default\n");
  EXPECT_EQ(b.config().CurrentProfileName, "default");  // saved all the same

  RunResult sw = b.cli.run({"auth", "switch", "support"});
  ASSERT_EQ(sw.exitCode, 0) << sw;
  EXPECT_EQ(sw.out, "✓ Switched from default → support\n");
  EXPECT_EQ(b.config().CurrentProfileName, "support");

  RunResult unknown = b.cli.run({"auth", "switch", "nope"});
  EXPECT_EQ(unknown.exitCode, 1) << unknown;
  EXPECT_EQ(unknown.err, "profile \"nope\" not found. Available: default, support\n");

  b.writeConfig("profiles: [broken\n");
  RunResult broken = b.cli.run({"auth", "switch", "support"});
  EXPECT_EQ(broken.exitCode, 1) << broken;
  EXPECT_THAT(broken.err, ::testing::StartsWith("load config: "));

  RunResult count = b.cli.run({"auth", "switch"});
  EXPECT_EQ(count.exitCode, 1);
  EXPECT_EQ(count.err, "accepts 1 arg(s), received 0\n");
}

// `auth switch a` and `logout a` at the same time: whichever runs second sees the other's result,
// so current-profile never names a profile that is gone (every later command would find no key).
TEST(AuthSwitch, RacingLogoutNeverLeavesCurrentProfileDangling) {
  AuthBench b;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    b.writeConfig("current-profile: b\nprofiles:\n    a:\n        api-key: ka\n    b:\n        api-key: kb\n");
    RunResult sw, out;
    std::thread t([&] { sw = b.cli.run({"auth", "switch", "a"}); });
    out = b.cli.run({"logout", "a"});
    t.join();
    EXPECT_EQ(out.exitCode, 0) << out;
    EXPECT_EQ(out.out, "✓ Logged out (profile: a)\n");
    auth::Config cfg = b.config();
    EXPECT_EQ(cfg.Profiles.count("a"), 0u);
    EXPECT_TRUE(cfg.Profiles.count(cfg.CurrentProfileName)) << "current-profile: " << cfg.CurrentProfileName;
    if (sw.exitCode == 0) {
      // The switch came first; the logout then moved current-profile off the removed profile.
      EXPECT_EQ(sw.out, "✓ Switched from b → a\n");
    } else {
      EXPECT_EQ(sw.err, "profile \"a\" not found. Available: b\n") << sw;
    }
  }
}

// ---- auth list ----------------------------------------------------------------------------------

TEST(AuthList, MaskingDefaultsAndJSON) {
  AuthBench b;
  RunResult none = b.cli.run({"auth", "list"});
  EXPECT_EQ(none.exitCode, 0) << none;
  EXPECT_EQ(none.out, "! No config file found. Run 'vandu auth login' to create one.\n");

  b.writeConfig("current-profile: x\nprofiles: {}\n");
  RunResult empty = b.cli.run({"auth", "list"});
  EXPECT_EQ(empty.exitCode, 0) << empty;
  EXPECT_EQ(empty.out, "! No profiles configured. Run 'vandu auth login' to add one.\n");

  b.writeConfig("current-profile: short\nprofiles:\n    short:\n        api-key: abcdefghijkl\n"
                "    long:\n        api-url: https://a.example\n        api-key: abcdefghijklm\n");
  RunResult text = b.cli.run({"auth", "list"});
  ASSERT_EQ(text.exitCode, 0) << text;
  EXPECT_THAT(text.out, HasSubstr("   long     https://a.example" + std::string(kOrigin.size() - 17, ' ') +
                                  "  abcd...jklm  \n"));
  EXPECT_THAT(text.out, HasSubstr("*  short    " + kOrigin + "  ****         \n"));

  RunResult json = b.cli.run({"auth", "list", "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_EQ(json.out,
            "[\n"
            "  {\n    \"name\": \"long\",\n    \"api_url\": \"https://a.example\",\n"
            "    \"api_key\": \"abcd...jklm\",\n    \"active\": false\n  },\n"
            "  {\n    \"name\": \"short\",\n    \"api_url\": \"\",\n    \"api_key\": \"****\",\n"
            "    \"active\": true\n  }\n"
            "]\n");
}

// ---- auth status --------------------------------------------------------------------------------

// A key the service refuses ends with the refusal's exit code, not with success.
TEST(AuthStatus, RefusedKeyExitsWithTheRefusalsCode) {
  AuthBench b;
  b.writeConfig("current-profile: main\nprofiles:\n    main:\n        api-url: " + b.api.url() +
                "\n        api-key: revoked\n");
  RunResult r = b.cli.run({"auth", "status"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("✗ Authentication failed: HTTP 401: invalid key\nActive profile: \"main\""));
  EXPECT_THAT(r.err, EndsWith("\nauthentication failed\n"));

  b.api.on("GET", "/api/v1/me", 500, R"({"error":"down"})");
  RunResult down = b.cli.run({"auth", "status"});
  EXPECT_EQ(down.exitCode, 1) << down;
  EXPECT_THAT(down.err, HasSubstr("✗ Authentication failed: HTTP 500: down\n"));

  // Without any key the pre-run fails with the key lookup's error.
  b.writeConfig("profiles: {}\n");
  RunResult noKey = b.cli.run({"auth", "status"});
  EXPECT_EQ(noKey.exitCode, 1) << noKey;
  EXPECT_THAT(noKey.err, HasSubstr("no API key found."));
}

// Through --api-key and no profile file: "default" is shown, with the URL asked.
TEST(AuthStatus, WithoutAProfileFile) {
  AuthBench b;
  RunResult r = b.cli.run({"--api-key", kGoodKey, "--api-url", b.api.url(), "auth", "status"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ Authenticated (profile: default, " + b.api.url() + ")\n" + kAnnRecord);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("profiles configured")));
}

// The URL shown is the one the status was checked against: --api-url or VANDU_API_URL when they
// name another than the profile's, the profile's as stored when it is the one asked.
TEST(AuthStatus, NamesTheURLItAsked) {
  AuthBench b;
  struct Case {
    std::string storedURL;
    std::vector<std::string> args;
    bool envURL;  // VANDU_API_URL points at the service
    std::string shown;
  };
  const std::string asked = b.api.url();
  const Case cases[] = {
      {"https://stored.example", {"--api-url", asked, "auth", "status"}, false, asked},
      {"https://stored.example", {"auth", "status"}, true, asked},
      {asked + "/", {"auth", "status"}, false, asked + "/"},
  };
  for (const Case& c : cases) {
    b.writeConfig("current-profile: main\nprofiles:\n    main:\n        api-url: " + c.storedURL +
                  "\n        api-key: " + kGoodKey + "\n");
    b.api.clear();
    RunResult r = b.cli.run(c.args, [&](bench::RunOptions& o) {
      if (!c.envURL) o.unset.push_back("VANDU_API_URL");
    });
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, "✓ Authenticated (profile: main, " + c.shown + ")\n" + kAnnRecord) << c.storedURL;
    EXPECT_GE(b.api.count("GET", "/api/v1/me"), 1u);
  }
}

}  // namespace
}  // namespace vandu::commands
