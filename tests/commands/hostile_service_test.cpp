// The operator's side against a service that misbehaves: text from the service reaching a
// terminal, credentials written in the API URL, and the key's source named in a refusal.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "instance_fixtures.hpp"

namespace vandu::instancetest {
namespace {

using bench::RecordedRequest;
using bench::Reply;
using bench::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- text from the service on a terminal ----------------------------------------------------------

using bench::TerminalRun;

// Runs vandu with its standard input, output and error on a pseudo-terminal, with colour off
// (NO_COLOR and --no-color), so that every escape sequence on the screen came from outside. The
// runner's fake programs come first on PATH.
TerminalRun runOnTerminal(bench::CliRunner& cli, const std::string& apiURL, std::vector<std::string> args) {
  std::vector<std::string> argv = {VANDU_BIN, "--no-color"};
  argv.insert(argv.end(), args.begin(), args.end());
  return bench::runOnTerminal(
      argv,
      {"HOME=" + cli.home().path(), "XDG_CONFIG_HOME=" + cli.home().configDir(),
       "XDG_CACHE_HOME=" + cli.home().cacheDir(), "PATH=" + cli.bin().dir() + ":/usr/bin:/bin", "TZ=UTC",
       "LANG=C.UTF-8", "TERM=xterm-256color", "NO_COLOR=1", "VANDU_API_URL=" + apiURL, "VANDU_API_KEY=test-key"},
      std::chrono::seconds(20));
}

// The terminal turns each line break into CR LF; any other CR, any escape or other C0 control
// (BEL …) and any C1 control (U+0080-U+009F, U+009B being a one-character ESC [) came from outside.
void expectNoControlFromOutside(const std::string& screen) {
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  for (std::size_t i = screen.find('\r'); i != std::string::npos; i = screen.find('\r', i + 1)) {
    EXPECT_TRUE(i + 1 < screen.size() && screen[i + 1] == '\n') << "a bare CR at " << i << ": " << screen;
  }
  for (std::size_t i = 0; i < screen.size(); ++i) {
    const auto c = static_cast<unsigned char>(screen[i]);
    EXPECT_FALSE(c < 0x20 && c != '\r' && c != '\n' && c != '\t') << "control " << int(c) << " at " << i << ": " << screen;
    if (c == 0xc2 && i + 1 < screen.size()) {
      const auto next = static_cast<unsigned char>(screen[i + 1]);
      EXPECT_FALSE(next >= 0x80 && next <= 0x9f) << "C1 control at " << i << ": " << screen;
    }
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

// ---- service text in the workspace, billing and app AI commands -----------------------------------

// A text carrying what a hostile service would send: a clipboard write (OSC 52), a screen clear, a
// bell, concealed text (SGR 8) and a C1 control sequence introducer (U+009B).
const std::string kHostileText = "tpl\x1b]52;c;b3duZWQ=\x07\x1b[2J\x1b[8mhid\xc2\x9b" "31mden";
const std::string kCleanedText = "tpl]52;c;b3duZWQ=[2J[8mhid31mden";
const std::string kAppTokens = "/api/v1/instances/inst-1/app_ai_tokens";
constexpr const char* kTrialUser = "33333333-aaaa-bbbb-cccc-000000000003";

nlohmann::json hostileToken(const std::string& token) {
  return {{"id", "tok-1"},          {"app_name", kHostileText},     {"token_prefix", "vaia_" + kHostileText},
          {"public", false},        {"revoked", false},             {"rate_limit_per_hour", 60},
          {"daily_spend_cents", 0}, {"created_at", kHostileText},   {"token", token}};
}

class ServiceTextOnATerminal : public AdminBench {
 protected:
  ServiceTextOnATerminal() {
    api.on("GET", "/api/v1/workspace/updates", 200,
           nlohmann::json{{"files", {{{"name", kHostileText}, {"version", "v2"}, {"content", "x"}, {"size", 1}}}},
                          {"manifest_version", "m1"}});
    api.on("POST", fmt::format("/api/v1/admin/billing/{}/extend_trial", kTrialUser), 200,
           nlohmann::json{{"username", kHostileText},
                          {"old_free_access_until", nullptr},
                          {"new_free_access_until", "2026-03-12T10:00:00Z"},
                          {"days_added", 7}});
    api.on("GET", "/api/v1/instances", 200, nlohmann::json::array({{{"id", "inst-1"}, {"name", "box"}}}));
    api.on("GET", kAppTokens, 200, nlohmann::json{{"tokens", {hostileToken("")}}});
    api.on("POST", kAppTokens + "/tok-1/regenerate", 200, hostileToken("vaia_rotatedsecret123"));
    api.on("POST", kAppTokens, 201, hostileToken("vaia_" + kHostileText));
    cli.bin().add("systemctl");
    cli.home().write("apps/notes/public/index.html", "<html>\n<head>\n</head>\n</html>\n");
  }
};

TEST_F(ServiceTextOnATerminal, WorkspaceBillingAndAppAiShowItCleaned) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exitCode;     // unchecked where the service's answer may also be refused
    std::vector<std::string> shown;  // cleaned texts the screen holds
  };
  const std::vector<Case> cases = {
      {{"workspace", "check"}, 0, {"  " + kCleanedText + "\r\n"}},
      {{"workspace", "update"}, 0, {"  " + kCleanedText + " (new)\r\n"}},
      {{"billing", "extend-trial", kTrialUser, "7"}, 0,
       {"Trial extended for " + kCleanedText + ": none \u2192 Mar 12, 2026 (+7 days)"}},
      {{"app", "ai", "list"}, 0, {kCleanedText + " vaia_" + kCleanedText + " active"}},
      {{"app", "ai", "status"}, 0, {kCleanedText + " vaia_" + kCleanedText + " active"}},
      {{"app", "ai", "regenerate", "notes"}, 0, {"Rotated vaia_" + kCleanedText + " \u2192 vaia_" + kCleanedText}},
      // The minted token itself is the service's text here; a token of this shape may be refused
      // outright, but whatever is printed reaches the screen cleaned.
      {{"app", "ai", "generate", "notes"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TerminalRun run = runOnTerminal(cli, api.url(), c.args);
    if (c.exitCode) {
      EXPECT_EQ(run.exitCode, *c.exitCode) << run.screen;
    }
    for (const auto& text : c.shown) EXPECT_THAT(run.screen, HasSubstr(text));
    expectNoControlFromOutside(run.screen);
  }

  // JSON on a terminal writes the C1 character as an escape, as it does the C0 ones; through a
  // pipe the character stays as the encoder writes it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"app", "ai", "list", "-o", "json"}, {"billing", "extend-trial", kTrialUser, "7", "-o", "json"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TerminalRun json = runOnTerminal(cli, api.url(), args);
    ASSERT_EQ(json.exitCode, 0) << json.screen;
    EXPECT_THAT(json.screen, HasSubstr(R"(tpl\u001b]52;c;b3duZWQ=\u0007\u001b[2J\u001b[8mhid\u009b31mden")"));
    expectNoControlFromOutside(json.screen);
    RunResult piped = cli.run(args);
    ASSERT_EQ(piped.exitCode, 0) << piped;
    EXPECT_THAT(piped.out, HasSubstr("hid\xc2\x9b" "31mden"));
  }
}

// ---- an answer that is not JSON -----------------------------------------------------------------

// A wrong API URL that reaches a web site answers 200 with a page: the command says the answer was
// not JSON and names the URL, instead of the decoder's "invalid character '<'".
class MarkupAnswer : public AdminBench {};

TEST_F(MarkupAnswer, NamesTheURLInsteadOfTheDecodersComplaint) {
  api.on("GET", "/api/v1/instances", bench::Reply::text(200, "<!doctype html><title>Home</title>", "text/html"));
  RunResult r = cli.run({"instance", "list"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("the service's answer from " + api.url() + "/api/v1/instances"));
  EXPECT_THAT(r.err, HasSubstr(" was not JSON but markup such as a web page (HTTP 200); a wrong API URL is the usual "
                               "cause: check --api-url, VANDU_API_URL or the profile's api-url\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("invalid character")));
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
