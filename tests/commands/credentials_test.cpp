// Key lookup failures through the real program: the command fails in client set-up with the
// lookup's text and exit code 1, before any request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "commands/brand_client.hpp"
#include "commands/globals.hpp"
#include "support/bench.hpp"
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

TEST(BrandClientTest, BuildsTheClientOnceFromFlagsOrStoredValues) {
  bench::UserEnv u;
  resetGlobals();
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
  EXPECT_EQ(apiClient->DebugOut, processIO.err) << "the trace stays off standard output under -o json";
  resetGlobals();
}

}  // namespace
}  // namespace vandu::commands
