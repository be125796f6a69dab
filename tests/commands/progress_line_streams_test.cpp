// The progress line goes by standard error's terminal alone: with standard output redirected to a
// file the terminal on standard error still shows it, and with standard error redirected nothing
// of it reaches the file or the terminal on standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs `vandu instance list` through a shell that redirects one of its streams (`redirect` is
// "1>" or "2>") to `file`, the others on a pseudo-terminal; returns what the terminal showed and
// the exit code.
std::pair<std::string, int> listWithOneStreamRedirected(CliRunner& cli, const std::string& apiURL,
                                                        const std::string& redirect, const std::string& file) {
  const std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" instance list " + redirect + "\"$1\"", VANDU_BIN,
                                         file};
  const std::vector<std::string> env = {
      "HOME=" + cli.home().path(), "XDG_CONFIG_HOME=" + cli.home().configDir(),
      "XDG_CACHE_HOME=" + cli.home().cacheDir(), "PATH=" + cli.bin().dir() + ":/usr/bin:/bin", "TZ=UTC",
      "LANG=C.UTF-8", "TERM=xterm-256color", "VANDU_API_URL=" + apiURL, "VANDU_API_KEY=test-key"};
  bench::TerminalRun run = bench::runOnTerminal(argv, env, std::chrono::seconds(30), cli.home().path());
  return {run.screen, run.exitCode};
}

TEST(ProgressLineStreams, FollowsStandardErrorsTerminalNotStandardOutputs) {
  FakeAPI api;
  CliRunner cli(api);
  api.on("GET", "/api/v1/me", 200, R"({"user":{"role":"admin"},"api_key":{"permission":"full","scopes":["*"]}})");
  const nlohmann::json instances = nlohmann::json::array(
      {{{"id", "0a1b2c3d-0000-0000-0000-000000000001"}, {"name", "box"}, {"status", "running"}}});
  api.on("GET", "/api/v1/instances",
         Reply{.status = 200, .body = instances.dump(), .delay = std::chrono::milliseconds(2500)});
  bench::TempDir files{"progress-streams"};

  // Standard output to a file: the terminal on standard error shows the line (plain, as colour
  // follows standard output), the file holds only the listing.
  const std::string outFile = files.path("out.txt");
  auto [errScreen, errCode] = listWithOneStreamRedirected(cli, api.url(), "1>", outFile);
  EXPECT_EQ(errCode, 0) << errScreen;
  EXPECT_THAT(errScreen, HasSubstr("Fetching instances 1s")) << errScreen;
  EXPECT_THAT(errScreen, Not(HasSubstr("box"))) << errScreen;
  const std::string listed = bench::readFile(outFile);
  EXPECT_THAT(listed, HasSubstr("box"));
  EXPECT_THAT(listed, Not(HasSubstr("Fetching"))) << listed;

  // Standard error to a file: no line anywhere, the terminal shows the listing.
  const std::string errFile = files.path("err.txt");
  auto [outScreen, outCode] = listWithOneStreamRedirected(cli, api.url(), "2>", errFile);
  EXPECT_EQ(outCode, 0) << outScreen;
  EXPECT_THAT(outScreen, HasSubstr("box")) << outScreen;
  EXPECT_THAT(outScreen, Not(HasSubstr("Fetching"))) << outScreen;
  const std::string errText = bench::readFile(errFile);
  EXPECT_THAT(errText, Not(HasSubstr("Fetching"))) << errText;
}

}  // namespace
}  // namespace vandu::commands
