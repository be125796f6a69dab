// The single-sign-on preflight against a stand-in dashboard server, and the secret fetched from
// the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/client.hpp"
#include "caddy/custom_domains.hpp"
#include "sso/sso.hpp"
#include "sso/sso_backfill.hpp"
#include "sso/sso_health.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::sso {

using caddy::loadCustomDomains;
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Size is judged before mode: the row of 10 bytes with mode 0644 has both faults, and the expected
// detail names only the size. The 31-byte row has the right mode and still fails.
TEST(SSOHealth, SecretFileIsJudgedBySizeThenMode) {
  bench::UserEnv u;
  struct Case {
    std::string content;  // "" with missing: no file
    mode_t mode;
    bool missing;
    bool ok;
    std::string detail;
  };
  const Case cases[] = {
      {"", 0600, true, false, "~/.vandu/sso-secret missing"},
      {std::string(64, 'a'), 0600, false, true, "64 bytes, 0600"},
      {std::string(64, 'a'), 0644, false, false, "perms 644 (expected 0600)"},
      {std::string(10, 'a'), 0644, false, false, "too short (10 bytes)"},
      {std::string(31, 'a'), 0600, false, false, "too short (31 bytes)"},
  };
  // Each row starts with no file, so neither size nor mode can be left over from the row before.
  for (const auto& c : cases) {
    ::unlink(u.home.path(".vandu/sso-secret").c_str());
    if (!c.missing) u.home.write(".vandu/sso-secret", c.content, c.mode);
    ssoHealthCheck got = checkSSOSecretFile();
    EXPECT_EQ(got.Name, "sso_secret_file");
    EXPECT_EQ(got.OK, c.ok) << c.detail;
    EXPECT_EQ(got.Detail, c.detail);
  }
}

TEST(SSOHealth, ProbesTheDashboardRoutesWithoutFollowingRedirects) {
  bench::UserEnv u;
  u.home.write(".vandu/sso-secret", std::string(64, 'a'), 0600);
  bench::FakeAPI dash;
  // The Location gives a client that follows redirects somewhere to go; a request for /login would
  // then show up in the counts below.
  dash.on("GET", "/api/auth/verify",
          bench::Reply{.status = 302, .body = "", .headers = {{"Location", "/login"}}});
  // A plain 200 is the wrong answer here, since the check wants a 302. It is the one failing check
  // of this run and turns the overall result false.
  dash.on("GET", "/api/auth/verify-sso", 200, "{}");
  // A 400 passes, because a route that complains about a missing ticket is at least registered.
  dash.on("GET", "/_sso/consume", bench::Reply::text(400, "missing ticket"));

  ssoHealthResult r = runSSOHealth(dash.url());
  EXPECT_FALSE(r.OK);
  // The text pins the order of the four checks, the field names and the wording of each detail. A
  // failed check does not stop the ones after it: the consume route is still reported after the
  // bad verify-sso answer.
  EXPECT_EQ(base::toJSONText(r),
            R"J({"ok":false,"checks":[{"name":"sso_secret_file","ok":true,"detail":"64 bytes, 0600"},)J"
            R"J({"name":"auth_verify_route","ok":true,"detail":"HTTP 302"},)J"
            R"J({"name":"auth_verify_sso_route","ok":false,"detail":"HTTP 200 (expected 302)"},)J"
            R"J({"name":"sso_consume_route","ok":true,"detail":"HTTP 400 (registered)"}]})J");
  // The redirect is the answer: the login page was never asked for, and the consume route was
  // asked with the method the dashboard serves.
  EXPECT_EQ(dash.count("*", "/login"), 0u);
  EXPECT_EQ(dash.count("GET", "/_sso/consume"), 1u);
  // Four checks make three requests, as the secret file is checked locally.
  EXPECT_EQ(dash.requests().size(), 3u);

  // Registering the route again replaces its reply, so the same server now satisfies all four
  // checks.
  dash.on("GET", "/api/auth/verify-sso", bench::Reply{.status = 302, .headers = {{"Location", "/login"}}});
  EXPECT_TRUE(runSSOHealth(dash.url()).OK);

  // 404 is told apart from the 400 above: it means that the route itself is absent, so the check
  // fails.
  dash.on("GET", "/_sso/consume", 404, R"({"error":"not found"})");
  ssoHealthCheck consume = checkSSOConsumeRoute(dash.url());
  EXPECT_FALSE(consume.OK);
  EXPECT_EQ(consume.Detail, "HTTP 404 (route not registered)");
}

TEST(SSOHealth, ADownServerFailsEveryRouteCheck) {
  bench::UserEnv u;
  std::string origin;
  {
    // The server lives only for this block. Its URL is copied out first, so the checks below call
    // an address where it no longer answers.
    bench::FakeAPI gone;
    origin = gone.url();
  }
  ssoHealthResult r = runSSOHealth(origin);
  EXPECT_FALSE(r.OK);
  // The later loop indexes the list, so a wrong size has to end the test here.
  ASSERT_EQ(r.Checks.size(), 4u);
  EXPECT_EQ(r.Checks[0].Detail, "~/.vandu/sso-secret missing");
  // Entry 0 is the secret file, which this home lacks; entries 1 to 3 are the routes. Only the
  // prefix is compared, because the rest of the text comes from the failed connection.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(r.Checks[i].OK);
    EXPECT_THAT(r.Checks[i].Detail, StartsWith("connection error: ")) << r.Checks[i].Name;
  }
}

// The service's answer decides what is written; every refusal leaves the old secret in place.
TEST(SSOSecretSync, WritesOnlyAUsableSecret) {
  bench::UserEnv u;
  // The log path is a global shared with other tests, so it is saved here and put back at the end.
  const std::string savedLog = ssoLogPath;
  ssoLogPath = u.home.path("sso.log");
  const std::string secret64(64, 'c');
  struct Case {
    bench::Reply reply;
    std::string error;  // "" when written
    bool changed = false;
  };
  // An error field wins over a usable secret in the same 200 answer, as the "rotating" row shows.
  // A secret of 31 characters counts as none. With "changed" false the secret is still written;
  // the flag only becomes the return value.
  const Case cases[] = {
      {bench::Reply::json(200, {{"secret", secret64}, {"changed", true}}), "", true},
      {bench::Reply::json(200, {{"secret", secret64}, {"changed", false}}), "", false},
      {bench::Reply::json(200, {{"secret", secret64}, {"error", "rotating"}}), "backend error: rotating"},
      {bench::Reply::json(200, {{"secret", std::string(31, 'c')}, {"changed", true}}), "backend returned no secret"},
      {bench::Reply::json(500, {{"error", "boom"}}), "backend: HTTP 500: boom"},
      {bench::Reply::text(200, "not json"), "malformed response: "},
      // A page of markup (a wrong API URL) is refused by the client itself, naming the URL.
      {bench::Reply::text(200, "<html>", "text/html"), "backend: the service's answer from "},
  };
  for (const auto& c : cases) {
    // The old secret is planted again for each row, so a refusal can be seen to leave it and an
    // accepted answer to replace it.
    u.home.write(".vandu/sso-secret", "old\n", 0600);
    bench::FakeAPI api;
    api.on("POST", "/api/v1/my/instance/sync_sso_secret", c.reply);
    auto client = api::NewClient(api.url(), "inst-key");
    try {
      bool changed = syncSSOSecret(*client);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(changed, c.changed);
      EXPECT_EQ(u.home.read(".vandu/sso-secret"), secret64 + "\n");
    } catch (const std::exception& e) {
      // An empty prefix matches any text, so the next line is needed to catch a throw in a row
      // that expects success.
      EXPECT_THAT(e.what(), StartsWith(c.error));
      EXPECT_NE(c.error, "");
      EXPECT_EQ(u.home.read(".vandu/sso-secret"), "old\n");
    }
    // The request is checked whatever the outcome was, since it does not depend on the reply.
    auto sent = api.last("POST", "/api/v1/my/instance/sync_sso_secret");
    EXPECT_EQ(sent.body, "{}");
    EXPECT_EQ(sent.header("Authorization"), "Bearer inst-key");
  }
  EXPECT_THAT(u.home.read("sso.log"), ::testing::Not(HasSubstr(secret64)));
  ssoLogPath = savedLog;
}

TEST(CustomDomainsRegistry, ReadsEntriesInFileOrder) {
  bench::UserEnv u;
  EXPECT_TRUE(loadCustomDomains(u.home.path()).empty());
  // A file of nothing but white space counts as an empty registry, like a missing one, and is no
  // parse error.
  u.home.write(".vandu/custom-domains.json", " \n\t");
  EXPECT_TRUE(loadCustomDomains(u.home.path()).empty());
  // The domains stand in reverse alphabetical order, so sorting would show. The unknown field
  // "extra" is ignored, and the second entry may lack created_at.
  u.home.write(".vandu/custom-domains.json",
               R"([{"domain":"b.example","app_slug":"","port":3081,"public":false,"include_www":true,"created_at":"2026-01-02T03:04:05Z","extra":1},
                   {"domain":"a.example","app_slug":"shop","port":4100,"public":true,"include_www":false}])");
  auto entries = loadCustomDomains(u.home.path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].hostnames(), (std::vector<std::string>{"b.example", "www.b.example"}));
  EXPECT_EQ(entries[0].CreatedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(entries[1].hostnames(), (std::vector<std::string>{"a.example"}));
  EXPECT_EQ(entries[1].AppSlug, "shop");
  EXPECT_EQ(entries[1].Port, 4100);
  EXPECT_TRUE(entries[1].Public);
  // An absent created_at is left out when the entry is written back, while a false include_www is
  // still printed.
  EXPECT_EQ(base::toJSONText(entries[1]),
            R"({"domain":"a.example","app_slug":"shop","port":4100,"public":true,"include_www":false})");

  // This is valid JSON but not an array, so loading throws instead of returning an empty list.
  u.home.write(".vandu/custom-domains.json", R"({"domain":"x"})");
  try {
    loadCustomDomains(u.home.path());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), StartsWith("parse custom-domains registry: "));
  }
}

}  // namespace
}  // namespace vandu::sso
