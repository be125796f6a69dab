// `config generate` end to end: the golden document from the identity files, the untouched
// second run, --trusted-proxy for one run only, input errors, and the real OpenClaw release
// accepting what was written (and refusing a broken file, so the check can fail).
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildinfo.hpp"
#include "support/bench.hpp"
#include "support/openclaw_install.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using nlohmann::json;

struct Instance {
  FakeAPI api;
  mutable CliRunner cli{api};
  Instance() {
    cli.home().write(".vandu/domain", "abc.inst.example.net\n");
    cli.home().write(".vandu/api-key", "K\n");
    cli.home().write(".vandu/gateway-token", "T\n");
  }
  std::string file() const { return cli.home().path(".openclaw/openclaw.json"); }
  RunResult generate(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"config", "generate"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli.run(args);
  }
};

std::string goldenFresh() {
  std::string text = bench::readFile(std::string(VANDU_SOURCE_DIR) + "/tests/openclaw/golden/fresh.json");
  const std::string origin = buildinfo::ServiceOrigin;
  const std::string www = origin.substr(0, origin.find("://") + 3) + "www." + origin.substr(origin.find("://") + 3);
  for (auto [from, to] : {std::pair<std::string, std::string>{"@WWW_ORIGIN@", www}, {"@ORIGIN@", origin}}) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from)) text.replace(pos, from.size(), to);
  }
  return text;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st;
}

TEST(ConfigGenerate, WritesTheDocumentOnceAndThenLeavesItAlone) {
  Instance in;
  RunResult r = in.generate({"ignored", "positional"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "✓ openclaw.json generated\n");
  EXPECT_EQ(bench::readFile(in.file()), goldenFresh());
  EXPECT_EQ(bench::fileMode(in.file()), 0600);

  timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, in.file().c_str(), old, 0), 0);
  struct stat before = statOf(in.file());
  RunResult again = in.generate();
  ASSERT_EQ(again.exitCode, 0) << again;
  EXPECT_EQ(again.out, "✓ openclaw.json generated\n");
  struct stat after = statOf(in.file());
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // It neither restarts anything nor calls the service beyond the start-up checks.
  for (const auto& req : in.api.requests()) EXPECT_NE(req.method, "POST") << req.path;
}

TEST(ConfigGenerate, TrustedProxyFlagIsForOneRunOnly) {
  Instance in;
  in.cli.home().write(".vandu/trusted-proxy", "10.0.0.5\n");
  RunResult r = in.generate({"--trusted-proxy", "192.0.2.44"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(json::parse(bench::readFile(in.file()))["gateway"]["trustedProxies"], json({"192.0.2.44"}));
  EXPECT_EQ(in.cli.home().read(".vandu/trusted-proxy"), "10.0.0.5\n");
  ASSERT_EQ(in.generate().exitCode, 0);
  EXPECT_EQ(json::parse(bench::readFile(in.file()))["gateway"]["trustedProxies"], json({"10.0.0.5"}));
}

TEST(ConfigGenerate, InputErrors) {
  struct Case {
    std::string remove;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {".vandu/domain", "missing ~/.vandu/domain\n"},
           {".vandu/gateway-token",
            "missing ~/.vandu/gateway-token (and no gateway.auth.token in ~/.openclaw/openclaw.json to recover "
            "from)\n"}}) {
    Instance in;
    ASSERT_EQ(::unlink(in.cli.home().path(c.remove).c_str()), 0);
    RunResult r = in.generate();
    EXPECT_EQ(r.exitCode, 1) << r;
    // The error alone ends standard error (the fake API's plain http draws a warning before it).
    EXPECT_THAT(r.err, ::testing::EndsWith("\n" + c.error));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(bench::fileExists(in.file()));
  }
}

// OpenClaw's own validator on the written file: accepted as generated (fresh, and carrying a
// customer's Telegram channel, plugin and owners), refused once a value is broken.
TEST(ConfigGenerate, ThePinnedOpenClawAcceptsTheFile) {
  VANDU_REQUIRE_OPENCLAW(oc);
  struct Case {
    std::string name;
    std::string current;  // openclaw.json before the run ("" for none)
    std::string breakWith;  // a JSON patch merged after the run ("" for none)
    bool valid;
  };
  const std::vector<Case> cases = {
      {"fresh", "", "", true},
      {"carried channel, plugin and owners",
       R"({"channels":{"telegram":{"enabled":true,"botToken":"123456:ABCdef"}},
           "plugins":{"allow":["vanduchat","brave"],"entries":{"brave":{"enabled":true}}},
           "commands":{"ownerAllowFrom":["telegram:42"]},"meta":{"lastTouchedVersion":"2026.5.7"}})",
       "", true},
      {"broken port", "", R"({"gateway":{"port":"not a port"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instance in;
    if (!c.current.empty()) in.cli.home().write(".openclaw/openclaw.json", c.current, 0600);
    ASSERT_EQ(in.generate().exitCode, 0);
    if (!c.breakWith.empty()) {
      json doc = json::parse(bench::readFile(in.file()));
      doc.merge_patch(json::parse(c.breakWith));
      bench::writeFile(in.file(), doc.dump(2), 0600);
    }
    // No network inside the sandbox: validation must not need any. The install stays visible
    // there also when the test cache lies under /tmp.
    std::unique_ptr<bench::Sandbox> box;
    if (!bench::Sandbox::unavailableReason()) box = std::make_unique<bench::Sandbox>(bench::Sandbox::Options{.keep = {oc.root}});
    bench::RunOptions o;
    o.home = in.cli.home().path();
    o.timeout = std::chrono::minutes(2);
    o.inSandbox = box.get();
    RunResult v = bench::runOpenclaw(oc, {"config", "validate", "--json"}, o);
    ASSERT_FALSE(v.timedOut) << v;
    json answer;
    try {
      answer = json::parse(v.out);
    } catch (const std::exception&) {
      FAIL() << "openclaw config validate gave no JSON:" << v;
    }
    EXPECT_EQ(answer["valid"], c.valid) << v;
    EXPECT_EQ(v.exitCode == 0, c.valid) << v;
  }
}

}  // namespace
}  // namespace vandu::commands
