// The operator's side against a service that misbehaves: text from the service reaching a
// terminal, credentials written in the API URL, and the key's source named in a refusal.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "instance_fixtures.hpp"

namespace vandu::instancetest {
namespace {

using bench::RecordedRequest;
using bench::Reply;
using bench::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- text from the service on a terminal ----------------------------------------------------------

struct TerminalRun {
  std::string screen;  // everything the program wrote to the terminal (stdout and stderr)
  int exitCode = -1;
};

// Runs vandu with its standard input, output and error on a pseudo-terminal, with colour off
// (NO_COLOR and --no-color), so that every escape sequence on the screen came from outside.
TerminalRun runOnTerminal(bench::CliRunner& cli, const std::string& apiURL, std::vector<std::string> args) {
  std::vector<std::string> argStore = {VANDU_BIN, "--no-color"};
  argStore.insert(argStore.end(), args.begin(), args.end());
  const std::vector<std::string> envStore = bench::withBenchEnvironment({
      "HOME=" + cli.home().path(), "XDG_CONFIG_HOME=" + cli.home().configDir(),
      "XDG_CACHE_HOME=" + cli.home().cacheDir(), "PATH=/usr/bin:/bin", "TZ=UTC", "LANG=C.UTF-8",
      "TERM=xterm-256color", "NO_COLOR=1", "VANDU_API_URL=" + apiURL, "VANDU_API_KEY=test-key"});
  std::vector<char*> argv, envp;
  for (const auto& a : argStore) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  TerminalRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + bench::scaled(std::chrono::seconds(20));
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program and its terminal are gone
    run.screen.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The terminal turns each line break into CR LF; any other CR, and any escape, came from outside.
void expectNoControlFromOutside(const std::string& screen) {
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  for (std::size_t i = screen.find('\r'); i != std::string::npos; i = screen.find('\r', i + 1)) {
    EXPECT_TRUE(i + 1 < screen.size() && screen[i + 1] == '\n') << "a bare CR at " << i << ": " << screen;
  }
}

const std::string kHostileName = "evil\x1b[31m\rname";
const std::string kCleanedName = "evil[31mname";

nlohmann::json hostileInstance() {
  return {{"id", kID},
          {"name", kHostileName},
          {"status", "running"},
          {"server_name", "host\x1b]0;owned\x07-1"},
          {"domain", "evil.example\x1b[2J"},
          {"owner", "ann\r\x1b[Kmallory"},
          {"created_at", "2026-01-02T03:04:05Z"}};
}

class OutsideTextOnATerminal : public AdminBench {};

TEST_F(OutsideTextOnATerminal, ViewsErrorsAndLogLinesLoseControlCharacters) {
  api.on("GET", "/api/v1/instances", 200, nlohmann::json::array({hostileInstance()}));
  api.on("GET", fmt::format("/api/v1/instances/{}", kID), 200, hostileInstance());
  api.on("GET", fmt::format("/api/v1/instances/{}/logs", kID), 200,
         nlohmann::json::array({{{"created_at", "2026-01-02T03:04:05Z"},
                                 {"log_type", "info"},
                                 {"message", "step\r\x1b[1A\x1b[2Kdone \xc2\x9b" "31m"}}}));
  api.on("POST", fmt::format("/api/v1/instances/{}/start", kID), 500,
         R"({"error":"boom\u001b[31m\rhidden"})");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> shown;  // cleaned texts the screen holds
  };
  const std::vector<Case> cases = {
      {{"instance", "list"}, 0, {kCleanedName, "host]0;owned-1", "evil.example[2J"}},
      {{"instance", "show", kID}, 0, {kCleanedName, "ann[Kmallory", "evil.example[2J"}},
      {{"instance", "logs", kID}, 0, {"step[1A[2Kdone 31m"}},
      {{"instance", "start", kID}, 1, {"HTTP 500: boom[31mhidden"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TerminalRun run = runOnTerminal(cli, api.url(), c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.screen;
    for (const auto& text : c.shown) EXPECT_THAT(run.screen, HasSubstr(text));
    expectNoControlFromOutside(run.screen);
  }

  // JSON output is the service's text as JSON encodes it, on a terminal too.
  TerminalRun json = runOnTerminal(cli, api.url(), {"instance", "show", kID, "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json.screen;
  EXPECT_THAT(json.screen, HasSubstr(R"("name": "evil\u001b[31m\rname")"));

  // The same views through a pipe keep the bytes as they are.
  RunResult piped = cli.run({"instance", "list", "--no-color"});
  ASSERT_EQ(piped.exitCode, 0) << piped;
  EXPECT_THAT(piped.out, HasSubstr(kHostileName));
}

// ---- credentials written in the API URL -----------------------------------------------------------

class CredentialsInTheURL : public AdminBench {};

TEST_F(CredentialsInTheURL, NeverShownInTracesErrorsOrProfiles) {
  api.on("GET", "/api/v1/instances", 200, twoInstances());
  const std::string port = std::to_string(api.port());
  const std::string secretURL = "http://ann:s3cret@127.0.0.1:" + port;
  const std::string shownURL = "http://ann:xxxxx@127.0.0.1:" + port;

  // The trace of --debug.
  RunResult debug = cli.run({"--api-url", secretURL, "--debug", "instance", "list", "--no-color"});
  ASSERT_EQ(debug.exitCode, 0) << debug;
  EXPECT_THAT(debug.out, HasSubstr("→ GET " + shownURL + "/api/v1/instances\n"));
  EXPECT_THAT(debug.out, HasSubstr("← 200 ("));
  // The key still goes as the bearer token; the URL's own credentials are not what authorises.
  EXPECT_EQ(api.last("GET", "/api/v1/instances").header("Authorization"), "Bearer test-key");

  // The error text of a failed connection, and a trace that ends without an answer.
  const std::string deadSecret = "http://ann:s3cret@127.0.0.1:1";
  RunResult refused = cli.run({"--api-url", deadSecret, "--debug", "instance", "list"});
  EXPECT_EQ(refused.exitCode, 1) << refused;
  EXPECT_THAT(refused.err, HasSubstr("Get \"http://ann:xxxxx@127.0.0.1:1/api/v1/instances\": "));
  EXPECT_THAT(refused.out, HasSubstr("→ GET http://ann:xxxxx@127.0.0.1:1/"));

  // A profile that stores such a URL: auth list (text and JSON) and auth status.
  cli.home().write(".config/vandu/config.yaml",
                   "current-profile: main\nprofiles:\n    main:\n        api-url: " + secretURL +
                       "\n        api-key: test-key\n",
                   0600);
  RunResult list = cli.run({"auth", "list", "--no-color"});
  ASSERT_EQ(list.exitCode, 0) << list;
  EXPECT_THAT(list.out, HasSubstr(shownURL));
  RunResult listJSON = cli.run({"auth", "list", "-o", "json"});
  ASSERT_EQ(listJSON.exitCode, 0) << listJSON;
  EXPECT_EQ(listJSON.json()[0]["api_url"], shownURL);
  RunResult status = cli.run({"auth", "status", "--no-color"}, [](bench::RunOptions& o) {
    o.unset = {"VANDU_API_KEY", "VANDU_API_URL"};
  });
  ASSERT_EQ(status.exitCode, 0) << status;
  EXPECT_THAT(status.out, HasSubstr("Authenticated (profile: main, " + shownURL + ")"));

  for (const RunResult* r : {&debug, &refused, &list, &listJSON, &status}) {
    EXPECT_THAT(r->out + r->err, Not(HasSubstr("s3cret"))) << *r;
  }
}

// ---- the key's source in a refusal ------------------------------------------------------------------

class KeySourceInARefusal : public AdminBench {};

TEST_F(KeySourceInARefusal, NamesTheVariableFlagOrFileInsteadOfAProfile) {
  api.on("GET", "/api/v1/instances", 401, R"({"error":"invalid key"})");
  const std::string profileFile =
      "current-profile: main\nprofiles:\n    main:\n        api-key: from-profile\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(bench::RunOptions&)> setup;
    std::string secondLine;
  };
  const std::vector<Case> cases = {
      {"environment", {"instance", "list"}, [](bench::RunOptions&) {},
       "API key from VANDU_API_KEY, not from a profile — check permissions with 'vandu auth status'"},
      {"flag", {"--api-key", "from-flag", "instance", "list"}, [](bench::RunOptions&) {},
       "API key from --api-key, not from a profile — check permissions with 'vandu auth status'"},
      {"key file", {"instance", "list"}, [](bench::RunOptions& o) { o.unset = {"VANDU_API_KEY"}; },
       "API key from ~/.vandu/api-key, not from a profile — check permissions with 'vandu auth status'"},
      {"profile", {"instance", "list"},
       [](bench::RunOptions& o) { o.unset = {"VANDU_API_KEY"}; },
       "Active profile: \"main\" — check permissions with 'vandu auth status' or switch with 'vandu auth "
       "switch <profile>'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench::CliRunner run(api);
    quiet(run);
    if (c.name == "key file") run.home().write(".vandu/api-key", "from-file\n", 0600);
    if (c.name == "profile") run.home().write(".config/vandu/config.yaml", profileFile, 0600);
    RunResult r = run.run(c.args, c.setup);
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_THAT(r.err, HasSubstr("HTTP 401: invalid key\n" + c.secondLine + "\n"));
    if (c.name != "profile") {
      EXPECT_THAT(r.err, Not(HasSubstr("Active profile")));
    }
  }
}

}  // namespace
}  // namespace vandu::instancetest
