// Command visibility by role and key scope: the private pre-parse, the words that need no
// identity (seen in the fake API's request log), the hiding matrix as the help listings show it,
// and a hidden command that still runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "cli/command.hpp"
#include "commands/root.hpp"
#include "commands/visibility.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using ::testing::ElementsAreArray;

// ---- Pre-parse ------------------------------------------------------------------------------

TEST(PreParse, KnownFlagsUnknownFlagsAndStops) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::string profile, apiKey, apiURL;
  };
  const Case cases[] = {
      {{"version"}, {"version"}, "", "", ""},
      {{"--profile", "support", "instance", "list"}, {"instance", "list"}, "support", "", ""},
      {{"--profile=ops", "--api-key=k", "--api-url", "http://x", "users"}, {"users"}, "ops", "k", "http://x"},
      // Flags between positional words.
      {{"instance", "--api-key", "k2", "list"}, {"instance", "list"}, "", "k2", ""},
      // An unknown flag takes the next word with it unless that word looks like a flag...
      {{"--debug", "version"}, {}, "", "", ""},
      {{"--debug", "--profile", "p", "log", "show"}, {"log", "show"}, "p", "", ""},
      // ...and a flag written with "=" is dropped alone, long or short.
      {{"--debug=true", "version"}, {"version"}, "", "", ""},
      {{"-o=json", "version"}, {"version"}, "", "", ""},
      {{"-o", "json", "instance", "list"}, {"instance", "list"}, "", "", ""},
      // "--" ends the flags.
      {{"instance", "exec", "box", "--", "--profile", "update"}, {"instance", "exec", "box", "--profile", "update"},
       "", "", ""},
      // Help and a known flag without its value stop the parse with what was seen.
      {{"users", "--help", "--profile", "p"}, {"users"}, "", "", ""},
      {{"users", "-h", "list"}, {"users"}, "", "", ""},
      {{"users", "list", "--profile"}, {"users", "list"}, "", "", ""},
      {{"---x", "users"}, {}, "", "", ""},
      // A known flag takes its next word whatever it looks like.
      {{"--api-key", "--weird", "users"}, {"users"}, "", "--weird", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PreParsed p = preParse(c.args);
    EXPECT_THAT(p.positional, ElementsAreArray(c.positional));
    EXPECT_EQ(p.profile, c.profile);
    EXPECT_EQ(p.apiKey, c.apiKey);
    EXPECT_EQ(p.apiURL, c.apiURL);
  }
}

// ---- The hiding rules on the whole tree ---------------------------------------------------------

// The commands the rules look at, as "name" (top level) or "parent child".
const std::vector<std::string> kRuled = {
    "waitlist", "subs", "purchases", "payments", "revenue-history", "users", "api-keys", "provision",
    "billing", "ai-requests", "ai-costs", "budget-analytics", "fleet", "live-status", "engagement-metrics",
    "find", "daily",
    "instance create", "instance rename", "instance exec", "instance ssh", "instance chat-debug",
    "instance chat-messages", "instance config", "instance gateway-logs", "instance inspect",
    "instance test-api", "instance regenerate-caddy",
    "feedback comment", "feedback update-status", "feedback finished",
    "prompts admin-reviews", "prompts admin-update-review", "prompts admin-delete-review"};

struct MatrixRow {
  std::string label;
  meInfo info;
  std::set<std::string> hidden;  // among kRuled; every other ruled command stays visible
};

const std::set<std::string> kInstanceAdmin = {"instance create", "instance rename"};
const std::set<std::string> kInstanceSupport = {
    "instance exec",    "instance ssh",     "instance chat-debug", "instance chat-messages",
    "instance config",  "instance gateway-logs", "instance inspect", "instance test-api",
    "instance regenerate-caddy"};
const std::set<std::string> kMoney = {"subs", "purchases", "payments", "revenue-history"};
const std::set<std::string> kOps = {"budget-analytics", "fleet", "live-status", "engagement-metrics", "find"};
const std::set<std::string> kFeedbackAdmin = {"feedback comment", "feedback update-status", "feedback finished"};
const std::set<std::string> kPromptAdmin = {"prompts admin-reviews", "prompts admin-update-review",
                                            "prompts admin-delete-review"};

std::set<std::string> unite(std::initializer_list<std::set<std::string>> sets) {
  std::set<std::string> out;
  for (const auto& s : sets) out.insert(s.begin(), s.end());
  return out;
}

std::vector<MatrixRow> matrix() {
  return {
      {"read key of a user",
       {"read", {}, "user"},
       unite({{"waitlist", "users", "api-keys", "provision", "billing", "daily"}, kMoney, kOps, kInstanceAdmin,
              kInstanceSupport, kFeedbackAdmin, kPromptAdmin})},
      {"manage key of support staff",
       {"manage", {}, "support"},
       unite({{"waitlist", "users", "api-keys", "provision", "billing"}, kInstanceAdmin, kPromptAdmin})},
      {"read key of an administrator with the waitlist scope",
       {"read", {"waitlist"}, "admin"},
       unite({{"users", "api-keys", "provision", "billing", "daily"}, kMoney, kOps, kInstanceAdmin, kInstanceSupport,
              kPromptAdmin})},
      {"admin key with the users scope only",
       {"admin", {"users"}, "user"},
       unite({{"waitlist", "provision", "billing", "ai-requests", "ai-costs"}, kMoney, kOps, kInstanceAdmin,
              kInstanceSupport})},
      {"admin key with every scope, plain user",
       {"admin", {"*"}, "user"},
       kMoney},
      {"admin key with every scope, administrator", {"admin", {"*"}, "admin"}, {}},
      {"admin key with the instances scope, support staff",
       {"admin", {"instances"}, "support"},
       {"users", "waitlist"}},
      {"admin key with the waitlist scope, administrator",
       {"admin", {"waitlist"}, "admin"},
       unite({{"users", "provision", "billing", "ai-requests", "ai-costs"}, kOps, kInstanceAdmin, kInstanceSupport})},
  };
}

cli::Command* findPath(cli::Command& root, const std::string& path) {
  std::istringstream words(path);
  std::string w;
  cli::Command* at = &root;
  while (words >> w) {
    at = at->findChild(w);
    if (!at) return nullptr;
  }
  return at;
}

TEST(AdminVisibility, MatrixOnTheWholeTree) {
  for (const auto& row : matrix()) {
    SCOPED_TRACE(row.label);
    auto root = NewRootCmd();
    applyAdminVisibility(row.info, *root);
    for (const auto& path : kRuled) {
      cli::Command* cmd = findPath(*root, path);
      ASSERT_NE(cmd, nullptr) << path;
      EXPECT_EQ(cmd->hidden, row.hidden.count(path) == 1) << path;
    }
    // Nothing outside the rules is touched; constructors' own marks stay.
    EXPECT_FALSE(findPath(*root, "instance list")->hidden);
    EXPECT_FALSE(findPath(*root, "auth")->hidden);
    EXPECT_FALSE(findPath(*root, "feedback list")->hidden);
    EXPECT_TRUE(findPath(*root, "instance fix")->hidden);
  }
}

TEST(AdminVisibility, AHiddenCommandTypedInFullStillRuns) {
  auto root = NewRootCmd();
  applyAdminVisibility({"read", {}, "user"}, *root);
  cli::Command* list = findPath(*root, "users list");
  ASSERT_TRUE(findPath(*root, "users")->hidden);
  cli::Args ran;
  bool didRun = false;
  list->run = [&](cli::Command&, const cli::Args& args) {
    didRun = true;
    ran = args;
  };
  root->persistentPreRun = nullptr;  // no client set-up in this in-process run
  root->persistentPostRun = nullptr;
  std::ostringstream out, err;
  std::istringstream in;
  root->setIO(base::IO(out, err, in));
  EXPECT_EQ(root->execute({"users", "list", "extra"}), nullptr);
  EXPECT_TRUE(didRun);
  EXPECT_THAT(ran, ElementsAreArray({"extra"}));
  EXPECT_EQ(out.str(), "");
}

// ---- Through the real program ---------------------------------------------------------------

// The command names a help text lists under its command blocks.
std::set<std::string> listedCommands(const std::string& help) {
  static const std::set<std::string> notCommands = {"Usage:", "Aliases:", "Examples:", "Flags:", "Global Flags:"};
  std::set<std::string> out;
  std::istringstream lines(help);
  std::string line, section;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ' && line.back() == ':') {
      section = line;
      continue;
    }
    if (section.empty() || notCommands.count(section) || line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ' ||
        line[2] == '-') {
      continue;
    }
    std::istringstream words(line);
    std::string name;
    words >> name;
    out.insert(name);
  }
  return out;
}

std::string meAnswer(const meInfo& info) {
  nlohmann::json j = {{"user", {{"role", info.Role}, {"id", "u1"}, {"username", "someone"}}},
                      {"api_key", {{"permission", info.Permission}, {"scopes", info.Scopes}}}};
  return j.dump();
}

TEST(VisibilityProcess, MatrixAsTheHelpListingsShowIt) {
  for (const auto& row : matrix()) {
    SCOPED_TRACE(row.label);
    FakeAPI api;
    api.on("GET", "/api/v1/me", 200, meAnswer(row.info));
    CliRunner cli(api);
    RunResult top = cli.run({"--help"});
    ASSERT_EQ(top.exitCode, 0) << top;
    RunResult inst = cli.run({"instance", "--help"});
    ASSERT_EQ(inst.exitCode, 0) << inst;
    std::set<std::string> topListed = listedCommands(top.out);
    std::set<std::string> instListed = listedCommands(inst.out);
    ASSERT_TRUE(topListed.count("auth") && topListed.count("version")) << top;
    ASSERT_TRUE(instListed.count("list") && instListed.count("show")) << inst;
    for (const auto& path : kRuled) {
      bool wantListed = row.hidden.count(path) == 0;
      if (path.rfind("instance ", 0) == 0) {
        EXPECT_EQ(instListed.count(path.substr(9)) == 1, wantListed) << path;
      } else if (path.find(' ') == std::string::npos) {
        EXPECT_EQ(topListed.count(path) == 1, wantListed) << path;
      }
    }
    // The instance list is the same with the key that the other runs used: one lookup each.
    EXPECT_EQ(api.count("GET", "/api/v1/me"), 2u);
    EXPECT_EQ(api.last("GET", "/api/v1/me").header("Authorization"), "Bearer test-key");
  }
}

// The service, not the listing, decides: a hidden command typed in full reaches it.
TEST(VisibilityProcess, AHiddenCommandTypedInFullStillRuns) {
  FakeAPI api;
  api.on("GET", "/api/v1/me", 200, meAnswer({"read", {}, "user"}));
  api.on("POST", "/api/v1/instances/*/exec", 200, R"({"stdout":"hi\n","stderr":"","exit_code":0})");
  CliRunner cli(api);
  RunResult help = cli.run({"instance", "--help"});
  ASSERT_EQ(help.exitCode, 0) << help;
  ASSERT_FALSE(listedCommands(help.out).count("exec")) << help;

  const std::string id = "11111111-2222-3333-4444-555555555555";
  RunResult r = cli.run({"instance", "exec", id, "--", "echo", "hi"});
  EXPECT_EQ(api.count("POST", "/api/v1/instances/" + id + "/exec"), 1u) << r;
  EXPECT_EQ(api.last("POST", "/api/v1/instances/" + id + "/exec").json()["command"], "echo hi");
}

TEST(VisibilityProcess, UnknownCallerHidesNothing) {
  struct Case {
    std::string label;
    std::function<void(FakeAPI&, CliRunner&)> setUp;
    size_t meRequests;
  };
  const Case cases[] = {
      {"401 from the service",
       [](FakeAPI& api, CliRunner&) { api.on("GET", "/api/v1/me", 401, R"({"error":"bad key"})"); }, 1},
      {"an answer without role or permission",
       [](FakeAPI& api, CliRunner&) { api.on("GET", "/api/v1/me", 200, R"({"user":{},"api_key":{"scopes":["*"]}})"); },
       1},
      {"not JSON", [](FakeAPI& api, CliRunner&) { api.on("GET", "/api/v1/me", bench::Reply::text(200, "<html>")); }, 1},
      {"no key anywhere",
       [](FakeAPI& api, CliRunner& cli) {
         api.on("GET", "/api/v1/me", 200, meAnswer({"read", {}, "user"}));
         cli.options().unset.push_back("VANDU_API_KEY");
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeAPI api;
    CliRunner cli(api);
    c.setUp(api, cli);
    RunResult top = cli.run({"--help"});
    ASSERT_EQ(top.exitCode, 0) << top;
    EXPECT_EQ(top.err, "");
    std::set<std::string> listed = listedCommands(top.out);
    for (const char* name : {"users", "waitlist", "subs", "fleet", "daily", "provision", "api-keys"}) {
      EXPECT_TRUE(listed.count(name)) << name;
    }
    EXPECT_EQ(api.count("GET", "/api/v1/me"), c.meRequests);
  }
}

TEST(VisibilityProcess, FlagsOfThePreParseChooseKeyURLAndProfile) {
  FakeAPI api;
  FakeAPI other;
  api.on("GET", "/api/v1/me", 200, meAnswer({"read", {}, "user"}));
  other.on("GET", "/api/v1/me", 200, meAnswer({"admin", {"*"}, "admin"}));
  CliRunner cli(api);
  cli.options().unset.push_back("VANDU_API_KEY");
  cli.options().unset.push_back("VANDU_API_URL");
  cli.home().write(".config/vandu/config.yaml",
                   "current-profile: main\nprofiles:\n    main:\n        api-url: " + api.url() +
                       "\n        api-key: main-key\n    ops:\n        api-url: " + other.url() +
                       "\n        api-key: ops-key\n",
                   0600);

  // --profile picks the profile's key and URL.
  RunResult r = cli.run({"--profile", "ops", "--help"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(listedCommands(r.out).count("users"));
  EXPECT_EQ(other.last("GET", "/api/v1/me").header("Authorization"), "Bearer ops-key");
  EXPECT_EQ(api.count("GET", "/api/v1/me"), 0u);

  // --api-key and --api-url win over the profile.
  other.clear();
  r = cli.run({"--api-url", api.url(), "--api-key=flag-key", "--profile", "ops", "--help"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_FALSE(listedCommands(r.out).count("users"));
  EXPECT_EQ(api.last("GET", "/api/v1/me").header("Authorization"), "Bearer flag-key");
  EXPECT_EQ(other.count("GET", "/api/v1/me"), 0u);
}

// The look-up runs beside the command: the step returns while the service still holds its answer,
// and the first listing waits for that answer and hides what it says. (A step that waited for the
// answer would have given up after its own bound and hidden nothing.)
TEST(IdentityLookup, RunsBesideTheCommandAndTheListingWaitsForIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  FakeAPI api;
  api.on("GET", "/api/v1/me", [&](const bench::RecordedRequest&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, bench::scaled(std::chrono::seconds(60)), [&] { return released; });
    return bench::Reply::text(200, meAnswer({"read", {}, "user"}), "application/json");
  });
  // Released however the test ends, before the server stops.
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } guard{release};

  auto root = NewRootCmd();
  applyPreParseVisibility(*root, {"--api-key", "k1", "--api-url", api.url(), "users", "list"});
  ASSERT_TRUE(api.waitFor("GET", "/api/v1/me", 1, bench::scaled(std::chrono::seconds(20))));
  EXPECT_EQ(api.last("GET", "/api/v1/me").header("Authorization"), "Bearer k1");
  // Nothing is hidden until a listing asks.
  EXPECT_FALSE(root->findChild("users")->hidden);
  release();
  EXPECT_FALSE(root->findChild("users")->isAvailable());
  EXPECT_TRUE(root->findChild("api-keys")->hidden);
  EXPECT_TRUE(root->findChild("instance")->isAvailable());
  finishIdentityCheck();
  EXPECT_EQ(api.count("GET", "/api/v1/me"), 1u);
}

// A help listing of a whole run waits for a late answer. The delay only makes the answer late: it
// stays far inside the look-up's own 2 s bound, so the answer always arrives in time for a listing
// that waits, while one that does not wait lists before it.
TEST(VisibilityProcess, TheListingWaitsForALateAnswer) {
  FakeAPI api;
  bench::Reply late = bench::Reply::text(200, meAnswer({"read", {}, "user"}), "application/json");
  late.delay = std::chrono::milliseconds(400);
  api.on("GET", "/api/v1/me", late);
  CliRunner cli(api);
  RunResult top = cli.run({"--help"});
  ASSERT_EQ(top.exitCode, 0) << top;
  std::set<std::string> listed = listedCommands(top.out);
  ASSERT_TRUE(listed.count("instance")) << top;
  for (const char* name : {"users", "api-keys", "provision", "billing", "fleet"}) EXPECT_FALSE(listed.count(name)) << name;
}

// The request log: the words that need no identity send no GET /api/v1/me, anywhere on the line;
// every other command line sends exactly one.
TEST(VisibilityProcess, NoIdentityWordsSkipTheLookup) {
  FakeAPI api;
  api.on("GET", "/api/v1/me", 200, meAnswer({"admin", {"*"}, "admin"}));
  api.on("GET", "/api/v1/version", 200, R"({"revision":"abc"})");
  CliRunner cli(api);

  const std::vector<std::string> words = {"version", "completion", "login",     "logout",    "brand",
                                          "docs",    "help-json",  "magic-fix", "log",       "update",
                                          "skills",  "doc",        "lighthouse", "llms-txt", "browser",
                                          "pdf",     "deck",       "zip",       "sso"};
  ASSERT_EQ(words.size(), noMeCheckCmds.size());
  for (const auto& w : words) {
    EXPECT_TRUE(noMeCheckCmds.contains(w)) << w;
    api.clear();
    RunResult r = cli.run({w, "--help"});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(api.count("GET", "/api/v1/me"), 0u) << w;
  }

  struct Case {
    std::vector<std::string> args;
    size_t me;
    bool succeeds = true;
  };
  const Case cases[] = {
      // Commands that really run.
      {{"version"}, 0},
      {{"docs"}, 0},
      {{"help-json"}, 0},
      {{"completion", "bash"}, 0},
      // The dashboard's ticket check runs on every sign-in and must not wait for the service.
      {{"sso", "sweep"}, 0},
      // A no-identity word anywhere counts, also as a command's own argument (the exec itself
      // fails against this fake service, which does not matter here).
      {{"log", "show", "--help"}, 0},
      {{"instance", "exec", "box", "--", "update"}, 0, false},
      {{"--debug=true", "version"}, 0},
      // The pre-parse takes "version" for the value of --debug or --no-color, which it does not
      // know to be switches.
      {{"--debug", "version"}, 1},
      {{"--no-color", "version"}, 1},
      {{"--help"}, 1},
      {{"help"}, 1},
      {{"instance", "--help"}, 1},
      {{"auth", "list"}, 1},
      {{"instance", "list", "--help"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    api.clear();
    RunResult r = cli.run(c.args);
    if (c.succeeds) {
      EXPECT_EQ(r.exitCode, 0) << r;
    }
    EXPECT_EQ(api.count("GET", "/api/v1/me"), c.me);
  }
}

}  // namespace
}  // namespace vandu::commands
