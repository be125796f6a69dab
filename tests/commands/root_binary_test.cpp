// The built executable: help without hooks, parser errors on standard error with exit 1 before
// any hook or request, and a help start-up that creates no thread and reads no file of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/bench.hpp"
#include "support/spawn.hpp"

namespace vandu::bench {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Requests other than the identity lookup that runs before parsing (which hides commands by
// role and is not a hook).
std::vector<RecordedRequest> hookRequests(const FakeAPI& api) {
  std::vector<RecordedRequest> out;
  for (const auto& r : api.requests()) {
    if (!(r.method == "GET" && r.path == "/api/v1/me")) out.push_back(r);
  }
  return out;
}

TEST(RootBinary, HelpExitsZeroWithoutHooks) {
  FakeAPI api;
  CliRunner cli(api);
  RunResult bare = cli.run({});
  EXPECT_EQ(bare.exitCode, 0) << bare;
  EXPECT_THAT(bare.out, StartsWith("Manage OpenClaw instances, users, and infrastructure from the command line.\n"));
  EXPECT_THAT(bare.out, HasSubstr("\nAvailable Commands:\n"));
  EXPECT_THAT(bare.out, HasSubstr("\nUse \"vandu [command] --help\" for more information about a command.\n"));
  EXPECT_EQ(bare.err, "");

  RunResult flag = cli.run({"--help"});
  EXPECT_EQ(flag.exitCode, 0) << flag;
  EXPECT_EQ(flag.out, bare.out);
  EXPECT_EQ(flag.err, "");

  RunResult group = cli.run({"instance"});
  EXPECT_EQ(group.exitCode, 0) << group;
  EXPECT_THAT(group.out, StartsWith("Manage instances\n\nUsage:\n  vandu instance [command]\n"));
  EXPECT_THAT(group.out, HasSubstr("\nRemote Access (works on ANY instance, requires an approval via browser):\n"));
  EXPECT_EQ(group.err, "");

  RunResult leaf = cli.run({"instance", "list", "--help"});
  EXPECT_EQ(leaf.exitCode, 0) << leaf;
  EXPECT_THAT(leaf.out, HasSubstr("Usage:\n  vandu instance list [flags]\n"));

  // No client was set up (it would warn about the plain-HTTP fake) and nothing was asked.
  EXPECT_TRUE(hookRequests(api).empty());
}

TEST(RootBinary, ParserErrorsExitOneWithTheTextAloneBeforeAnyHook) {
  FakeAPI api;
  CliRunner cli(api);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"vandu\"\n"},
      {{"instance", "show"}, "accepts 1 arg(s), received 0\n"},
      {{"instance", "rename", "a"}, "accepts 2 arg(s), received 1\n"},
      {{"instance", "exec", "box"}, "requires at least 2 arg(s), only received 1\n"},
      {{"instance", "list", "--no-such-flag"}, "unknown flag: --no-such-flag\n"},
  };
  for (const auto& c : cases) {
    RunResult r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, c.err) << r;
  }
  EXPECT_TRUE(hookRequests(api).empty());

  // The same command with the right count does reach the pre-run, which warns about the
  // plain-HTTP base URL while it sets up the client (the fake API has no instance list: 404).
  RunResult ok = cli.run({"instance", "show", "box"});
  EXPECT_EQ(ok.exitCode, 3) << ok;
  EXPECT_THAT(ok.err, StartsWith("WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n"));
}

// Runs `vandu args` under strace and returns the trace (one system call per line); a run that
// fails is a test failure (nothing is returned then).
std::optional<std::string> traceVandu(const std::vector<std::string>& args, const TempHome& home) {
  TempDir dir("strace");
  std::string traceFile = dir.path("trace.txt");
  std::vector<std::string> straceArgs = {"-f", "-qq", "-e", "trace=%file,clone,clone3,fork,vfork", "-o", traceFile,
                                         VANDU_BIN};
  straceArgs.insert(straceArgs.end(), args.begin(), args.end());
  RunOptions opts;
  opts.home = home.path();
  RunResult r = runProgram("strace", straceArgs, opts);
  if (r.exitCode != 0) {
    ADD_FAILURE() << "vandu failed under strace:" << r;
    return std::nullopt;
  }
  std::ifstream in(traceFile);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RootBinary, HelpStartsWithoutThreadsOrFileReads) {
  if (std::string why = bench::straceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempHome home;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"instance", "--help"}, {}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto trace = traceVandu(args, home);
    if (!trace) continue;
    std::istringstream lines(*trace);
    std::string line;
    int execs = 0;
    while (std::getline(lines, line)) {
      // The call's name follows the process id ("1234 clone3(…"); a path may hold such a word.
      const auto nameStart = line.find(' ') == std::string::npos ? 0 : line.find(' ') + 1;
      const std::string call = line.substr(nameStart, line.find('(', nameStart) - nameStart);
      EXPECT_THAT(call, Not(AnyOf("clone", "clone3", "fork", "vfork"))) << line;
      if (line.find("execve(") != std::string::npos) ++execs;
      auto q = line.find('"');
      if (q == std::string::npos || line.find("execve(") != std::string::npos) continue;
      std::string path = line.substr(q + 1, line.find('"', q + 1) - q - 1);
      // Only the dynamic loader's work (shared libraries and its cache) and the start-up
      // configuration probes of system libraries; nothing of the user's.
      bool loader = path.find(".so") != std::string::npos || path.rfind("/etc/ld.so", 0) == 0;
      bool libraryProbe = path.rfind("/etc/gnutls/", 0) == 0;
#if defined(__SANITIZE_ADDRESS__)
      // A sanitizer build's runtime reads the process's own maps and settings at start, and makes
      // the folder of its report file (each folder of the path, from the root down).
      libraryProbe = libraryProbe || path.rfind("/proc/", 0) == 0 ||
                     (line.find("mkdir(") != std::string::npos && bench::detail::sanitizerLogDir().rfind(path, 0) == 0);
#endif
      // The identity pre-check that hides commands by role looks for a key (none here, so it
      // sends nothing and starts no thread): the key file and the profile file only.
      bool keyLookup = path == home.path(".vandu/api-key") || path == home.path(".config/vandu/config.yaml");
      EXPECT_TRUE(loader || libraryProbe || keyLookup || path.empty()) << line;
      if (!keyLookup) {
        EXPECT_EQ(path.find(home.path()), std::string::npos) << line;
      }
    }
    EXPECT_EQ(execs, 1);
  }
}

}  // namespace
}  // namespace vandu::bench
