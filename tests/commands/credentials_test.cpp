// Key lookup failures through the real program: the command fails in client set-up with the
// lookup's text and exit code 1, before any request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "commands/brand_client.hpp"
#include "commands/globals.hpp"
#include "output/io.hpp"
#include "run_fixture.hpp"
#include "support/bench.hpp"

#include <cstdio>
#include <map>
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;

TEST(CredentialLookupProcessTest, MissingForcedProfileFailsWithoutAnyRequest) {
  FakeAPI api;
  CliRunner cli(api);
  cli.options().unset.push_back("VANDU_API_KEY");
  cli.home().write(".vandu/api-key", "file-key\n");
  cli.home().write(".config/vandu/config.yaml",
                   "current-profile: main\nprofiles:\n    main:\n        api-url: " + api.url() +
                       "\n        api-key: main-key\n",
                   0600);
  auto r = cli.run({"--profile", "nope", "instance", "list"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::EndsWith("profile \"nope\" not found or has no API key\n")) << r;
  EXPECT_TRUE(api.requests().empty());
}

TEST(CredentialLookupProcessTest, NoKeyAnywhere) {
  FakeAPI api;
  CliRunner cli(api);
  cli.options().unset.push_back("VANDU_API_KEY");
  auto r = cli.run({"instance", "list"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         "no API key found. Set VANDU_API_KEY, run 'vandu auth login', or place key "
                         "in ~/.vandu/api-key\n"));
  EXPECT_TRUE(api.requests().empty());
}

// The key and URL that reach the service, seen by the fake API through `health` (GET /up).
TEST(CredentialLookupProcessTest, LookupOrderAsSentToTheService) {
  FakeAPI api;
  api.on("GET", "/up", 200, "{}");
  api.on("GET", "//up", 200, "{}");
  CliRunner cli(api);
  cli.home().write(".config/vandu/config.yaml",
                   "current-profile: main\nprofiles:\n    main:\n        api-url: " + api.url() +
                       "//\n        api-key: main-key\n    support:\n        api-url: " +
                       api.url() + "\n        api-key: support-key\n",
                   0600);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool keyFile;
    std::string wantAuth;
    std::string wantPath;
  };
  const std::vector<Case> cases = {
      {{"health"}, {}, false, "Bearer main-key", "/up"},
      {{"health"}, {}, true, "Bearer file-key", "/up"},
      {{"--profile", "support", "health"}, {}, true, "Bearer support-key", "/up"},
      {{"--profile", "support", "health"}, {{"VANDU_API_KEY", " env-key"}}, true, "Bearer  env-key", "/up"},
      {{"--api-key", "flag-key", "health"}, {{"VANDU_API_KEY", "env-key"}}, true, "Bearer flag-key", "/up"},
      {{"health"}, {{"VANDU_API_URL", api.url() + "//"}}, false, "Bearer main-key", "/up"},
      {{"--api-url", api.url() + "/", "health"}, {}, false, "Bearer main-key", "//up"},
  };
  for (const auto& c : cases) {
    if (c.keyFile) cli.home().write(".vandu/api-key", "  file-key\n");
    else std::remove(cli.home().path(".vandu/api-key").c_str());
    api.clear();
    auto r = cli.run(c.args, [&](bench::RunOptions& o) {
      o.apiKey.reset();  // only what the case sets
      o.apiUrl.reset();
      for (const auto& [k, v] : c.env) o.env[k] = v;
    });
    ASSERT_EQ(r.exitCode, 0) << r;
    // The background checks may send requests of their own; the command's is the one to "/up".
    auto reqs = api.requests();
    std::erase_if(reqs, [](const bench::RecordedRequest& q) { return !q.path.ends_with("/up"); });
    ASSERT_FALSE(reqs.empty());
    auto sent = reqs.back();
    EXPECT_EQ(sent.header("Authorization"), c.wantAuth) << c.args.front() << r;
    EXPECT_EQ(sent.path, c.wantPath) << c.args.front();
  }
}

// Exit codes and the last stderr line of a failed request, through the real program.
TEST(CredentialLookupProcessTest, FailedRequestsExitCodes) {
  FakeAPI api;
  CliRunner cli(api);
  struct Case {
    int status;
    std::string body;
    std::string lastLine;
    int code;
  };
  // The key comes from VANDU_API_KEY, so the refusal names that source, not a profile.
  const std::string profile =
      "API key from VANDU_API_KEY, not from a profile — check permissions with 'vandu auth status'";
  const std::string html = "<html>" + std::string(300, 'h') + "</html>";
  const std::vector<Case> cases = {
      {401, R"({"error":"bad key"})", profile, 2},
      {403, R"({"error":"forbidden"})", profile, 2},
      {404, R"({"error":"not found"})", "health check failed: HTTP 404: not found", 3},
      {422, R"({"error":"invalid"})", "health check failed: HTTP 422: invalid", 4},
      {500, html, "health check failed: HTTP 500: " + html.substr(0, 200) + "...", 1},
  };
  for (const auto& c : cases) {
    api.on("GET", "/up", bench::Reply::text(c.status, c.body));
    auto r = cli.run({"health"});
    EXPECT_EQ(r.exitCode, c.code) << r;
    EXPECT_THAT(r.err, ::testing::EndsWith(c.lastLine + "\n")) << r;
    EXPECT_EQ(r.out, "") << r;
  }
}

// Under -o json the --debug trace must stay off standard output.
// Enable once initClient sends the trace to standard error under -o json.
TEST(CredentialLookupProcessTest, DebugTraceGoesToStandardErrorUnderJSON) {
  FakeAPI api;
  api.on("GET", "/up", 200, "{}");
  CliRunner cli(api);
  auto r = cli.run({"--debug", "-o", "json", "health"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_NO_THROW(r.json()) << r;
  EXPECT_THAT(r.err, ::testing::HasSubstr("→ GET " + api.url() + "/up\n← 200 (2 bytes)\n"));
}

TEST(BrandClientTest, BuildsTheClientOnceFromFlagsOrStoredValues) {
  bench::UserEnv u;
  testfix::ProcessStateReset fresh;
  u.env.set("VANDU_API_URL", "https://stored.example/");
  initBrandClient();  // no key anywhere: built anyway, with an empty key
  ASSERT_TRUE(apiClient);
  EXPECT_EQ(apiClient->BaseURL, "https://stored.example");
  EXPECT_EQ(apiClient->APIKey, "");
  EXPECT_FALSE(apiClient->Debug);

  auto first = apiClient;
  flagAPIKey = "flag-key";
  initBrandClient();
  EXPECT_EQ(apiClient, first) << "an existing client is kept";

  resetGlobals();
  flagAPIURL = "http://flag.example/";
  flagAPIKey = "flag-key";
  flagDebug = true;
  flagOutput = "json";
  initBrandClient();
  EXPECT_EQ(apiClient->BaseURL, "http://flag.example/") << "--api-url is used unchanged";
  EXPECT_EQ(apiClient->APIKey, "flag-key");
  EXPECT_TRUE(apiClient->Debug);
  EXPECT_EQ(apiClient->DebugOut, &output::io().err()) << "the trace stays off standard output under -o json";
}

}  // namespace
}  // namespace vandu::commands
