// The progress line of long work: on a terminal's standard error a line with the step and the
// time taken (bytes for a download) while a slow service, a download or npm keeps the command
// silent, or while a child such as the Lighthouse audit is; in pipes nothing beyond the command's
// usual output.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser.hpp"
#include "commands/browser/browser_binary.hpp"
#include "output/output.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::Reply;
using bench::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs vandu as `cli` would (its options' environment on top), but with standard input, output
// and error on a pseudo-terminal; returns everything shown on it and the exit code.
std::pair<std::string, int> runOnTerminal(CliRunner& cli, const std::string& apiURL, std::vector<std::string> args,
                                          bool color) {
  std::vector<std::string> argv = {VANDU_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {
      "HOME=" + cli.home().path(), "XDG_CONFIG_HOME=" + cli.home().configDir(),
      "XDG_CACHE_HOME=" + cli.home().cacheDir(), "PATH=" + cli.bin().dir() + ":/usr/bin:/bin", "TZ=UTC",
      "LANG=C.UTF-8", "TERM=xterm-256color", "VANDU_API_URL=" + apiURL, "VANDU_API_KEY=test-key"};
  if (!color) env.push_back("NO_COLOR=1");
  for (const auto& [name, value] : cli.options().env) env.push_back(name + "=" + value);
  bench::TerminalRun run = bench::runOnTerminal(argv, env, std::chrono::seconds(30), cli.home().path());
  return {run.screen, run.exitCode};
}

constexpr const char* kSpinnerFrame = "\xe2\xa0\x8b";  // the first frame, drawn first

// How long the slow service or child stays silent: the line, drawn after its one-second delay,
// shows "1s" for a second and then "2s" for half a second on an idle machine, for longer where
// its thread may be late to draw.
std::chrono::milliseconds silentStretch() {
  return std::chrono::seconds(2) + bench::scaled(std::chrono::milliseconds(500));
}
// The same in seconds, for `sleep` in a fake program's script.
std::string silentSeconds() { return fmt::format("{:.3f}", silentStretch().count() / 1000.0); }

const nlohmann::json kInstances = nlohmann::json::array(
    {{{"id", "0a1b2c3d-0000-0000-0000-000000000001"}, {"name", "box"}, {"status", "running"}}});

TEST(ProgressLine, InstanceListAgainstASlowService) {
  FakeAPI api;
  CliRunner cli(api);
  api.on("GET", "/api/v1/me", 200, R"({"user":{"role":"admin"},"api_key":{"permission":"full","scopes":["*"]}})");
  api.on("GET", "/api/v1/instances", Reply{.status = 200, .body = kInstances.dump(), .delay = silentStretch()});

  // On a terminal: the spinner's frame, the step and the time while the service is silent; the
  // line is erased before the table.
  auto [screen, code] = runOnTerminal(cli, api.url(), {"instance", "list"}, true);
  EXPECT_EQ(code, 0) << screen;
  EXPECT_THAT(screen, HasSubstr("\x1b[37m" + std::string(kSpinnerFrame) + "\x1b[0m Fetching instances 1s")) << screen;
  EXPECT_THAT(screen, HasSubstr("\r\x1b[2K")) << screen;
  EXPECT_LT(screen.find("Fetching instances"), screen.find("box")) << screen;

  // Without colour the line is drawn and erased without escape sequences.
  auto [plain, plainCode] = runOnTerminal(cli, api.url(), {"instance", "list"}, false);
  EXPECT_EQ(plainCode, 0) << plain;
  EXPECT_THAT(plain, HasSubstr("Fetching instances 2s")) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;

  // In pipes: the same bytes as from a quick service.
  RunResult slow = cli.run({"instance", "list"});
  api.on("GET", "/api/v1/instances", 200, kInstances);
  RunResult quick = cli.run({"instance", "list"});
  EXPECT_EQ(slow.exitCode, 0) << slow;
  EXPECT_EQ(slow.out, quick.out);
  EXPECT_EQ(slow.err, quick.err);
  EXPECT_THAT(slow.out, Not(HasSubstr("Fetching")));
}

// `bundle install` waits while the service installs the bundle's apps: the same line on a
// terminal, nothing in pipes.
TEST(ProgressLine, BundleInstallWhileTheServiceInstalls) {
  FakeAPI api;
  CliRunner cli(api);
  const std::string answer = R"({"apps_installed":["crm","notes"]})";
  api.on("POST", "/api/v1/my/bundles/install",
         Reply{.status = 200, .body = answer, .delay = silentStretch()});
  auto [screen, code] = runOnTerminal(cli, api.url(), {"bundle", "install", "crm"}, false);
  EXPECT_EQ(code, 0) << screen;
  EXPECT_THAT(screen, HasSubstr("Installing crm 1s")) << screen;
  EXPECT_LT(screen.find("Installing crm"), screen.find("Installed crm")) << screen;

  RunResult slow = cli.run({"bundle", "install", "crm"});
  api.on("POST", "/api/v1/my/bundles/install", 200, answer);
  RunResult quick = cli.run({"bundle", "install", "crm"});
  EXPECT_EQ(slow.exitCode, 0) << slow;
  EXPECT_EQ(slow.out, quick.out);
  EXPECT_EQ(slow.err, quick.err);
  EXPECT_THAT(slow.err, Not(HasSubstr("Installing")));
}

// npm: `root -g` names the home's global tree; `ci` is silent for a while, then stages an
// OpenClaw whose version is not the pin, so the update ends right after the silent stretch.
std::string slowNpm() {
  return R"SH(
if [ "$1" = root ]; then echo "$HOME/.npm-global/lib/node_modules"; exit 0; fi
[ "$1" = ci ] || exit 1
sleep )SH" + silentSeconds() + R"SH(
mkdir -p node_modules/openclaw
echo '{"name":"openclaw","bin":{"openclaw":"openclaw.mjs"}}' > node_modules/openclaw/package.json
printf '#!/bin/sh\necho "OpenClaw 2026.6.0 (x)"\n' > node_modules/openclaw/openclaw.mjs
chmod 0755 node_modules/openclaw/openclaw.mjs
)SH";
}

TEST(ProgressLine, OpenClawUpdateThroughTheSilentNpmStretch) {
  FakeAPI api;
  CliRunner cli(api);
  cli.bin().addScript("npm", slowNpm());
  cli.home().write(".npm-global/lib/node_modules/dep/x", "old");
  cli.home().write(".openclaw/openclaw.json", R"({"gateway":{"port":1}})");

  auto [screen, code] = runOnTerminal(cli, api.url(), {"openclaw", "update", "--no-color"}, false);
  EXPECT_EQ(code, 1) << screen;
  // The notice names the real duration; the progress line names the step and the time.
  EXPECT_THAT(screen, HasSubstr("~4-5 min. Don't interrupt.")) << screen;
  EXPECT_THAT(screen, HasSubstr(std::string(kSpinnerFrame) + " Installing pinned OpenClaw 2026.5.7 from npm registry (npm ci)... 1s"))
      << screen;
  EXPECT_THAT(screen, HasSubstr("refusing to install")) << screen;

  // In pipes: the bullet once on standard output, no progress line anywhere.
  RunResult r = cli.run({"openclaw", "update", "--no-color"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.out, HasSubstr("  • Installing pinned OpenClaw 2026.5.7 from npm registry (npm ci)...\n"));
  for (const std::string& stream : {r.out, r.err}) {
    EXPECT_THAT(stream, Not(HasSubstr(kSpinnerFrame)));
    EXPECT_THAT(stream, Not(HasSubstr("\r")));
  }
}

// `lighthouse`: the audit script is silent while the browser loads the page. On a terminal the
// line stands meanwhile and the script's own lines come above it, each on its stream, in order;
// in pipes its output passes through untouched, and a failing audit is named either way.
TEST(ProgressLine, LighthouseWhileTheAuditIsSilent) {
  FakeAPI api;
  CliRunner cli(api);
  // Each run makes its report folder in the temporary folder.
  bench::TempDir tmp("lighthouse-tmp");
  cli.options().env["TMPDIR"] = tmp.path();
  cli.home().write(".openclaw/skills/vandu-lighthouse/scripts/audit.js", "// the audit\n");
  cli.bin().addScript("node",
                      "echo 'launching chromium' >&2\nsleep " + silentSeconds() + "\nprintf '{\"performance\":91}\\n'\n"
                      "printf 'report written' >&2\nexit 0");

  auto [screen, code] = runOnTerminal(cli, api.url(), {"lighthouse", "example.com"}, false);
  EXPECT_EQ(code, 0) << screen;
  const std::size_t line = screen.find(std::string(kSpinnerFrame) + " Auditing example.com 1s");
  ASSERT_NE(line, std::string::npos) << screen;
  EXPECT_LT(screen.find("launching chromium"), line) << screen;
  EXPECT_GT(screen.find("{\"performance\":91}"), line) << screen;
  EXPECT_GT(screen.find("report written"), screen.find("{\"performance\":91}")) << screen;

  RunResult r = cli.run({"lighthouse", "example.com"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "{\"performance\":91}\n");
  EXPECT_EQ(r.err, "launching chromium\nreport written");

  cli.bin().addScript("node", "sleep 1.5\necho '[vandu-lighthouse] Error: no page' >&2\nexit 3");
  auto [failed, failedCode] = runOnTerminal(cli, api.url(), {"lighthouse", "example.com"}, false);
  EXPECT_EQ(failedCode, 1) << failed;
  EXPECT_THAT(failed, HasSubstr("[vandu-lighthouse] Error: no page")) << failed;
  EXPECT_THAT(failed, HasSubstr("exit status 3")) << failed;
}

// A slow download: the index answers at once, the build after a pause; its body is no zip, so
// the call ends with the extraction's error once the download is done.
TEST(ProgressLine, BrowserDownloadShowsStepBytesAndTime) {
  FakeAPI cft{{.https = true}};
  const std::string host = "127.0.0.1:" + std::to_string(cft.port());
  bench::TempDir cache;
  bench::ScopedEnv env;
  env.set("SSL_CERT_FILE", cft.caFile());
  env.set("XDG_CACHE_HOME", cache.path());
  browser::Settings saved = browser::settings();
  browser::settings().systemCandidates = {};
  browser::settings().chromeForTestingOrigin = cft.url();
  browser::settings().chromeDownloadHost = host;
  cft.on("GET", "/chrome-for-testing/last-known-good-versions-with-downloads.json", 200,
         nlohmann::json{{"channels",
                         {{"Stable",
                           {{"version", "131.0.1"},
                            {"downloads",
                             {{"chrome", {{{"platform", "linux64"}, {"url", cft.url() + "/chrome.zip"}}}}}}}}}}});
  cft.on("GET", "/chrome.zip",
         Reply{.status = 200, .body = std::string(3'000'000, 'z'), .contentType = "application/zip",
               .delay = std::chrono::seconds(1) + bench::scaled(std::chrono::milliseconds(600))});

  // The browser package reports the bytes as they arrive.
  std::vector<std::string> steps;
  browser::Context c = browser::Context::withTimeout(std::chrono::seconds(20));
  c.onStep = [&](const std::string& s) { steps.push_back(s); };
  EXPECT_THROW(browser::Ensure(c, nullptr), std::exception);
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.front(), "Downloading Chrome 131.0.1");
  EXPECT_EQ(steps[steps.size() - 2], "Downloading Chrome 131.0.1: 3.0 MB");
  EXPECT_EQ(steps.back(), "Extracting Chrome 131.0.1");

  // A terminal's standard error shows the step with the time; a pipe only the messages.
  const std::string message = "no chromium found — downloading Chrome 131.0.1 to " + cache.path() +
                              "/vandu/browser (first run only, ~150MB)…\n";
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    output::StringIO cap("", {.out = terminal, .err = terminal});
    RunContext ctx{.io = cap.io()};
    EXPECT_THROW(browserBinary(ctx, "", std::chrono::seconds(20)), std::exception);
    EXPECT_EQ(cap.out(), "");
    if (terminal) {
      EXPECT_THAT(cap.err(), HasSubstr(message));
      EXPECT_THAT(cap.err(), HasSubstr(std::string(kSpinnerFrame) + " Downloading Chrome 131.0.1 1s"));
      EXPECT_LT(cap.err().find(message), cap.err().find("Downloading Chrome 131.0.1 1s"));
    } else {
      EXPECT_EQ(cap.err(), message);
    }
  }
  browser::settings() = saved;
}

}  // namespace
}  // namespace vandu::commands
