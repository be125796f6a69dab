// The AI key probe against the fake API: the classification, the request it sends, and time-outs.
#include "host/ai_probe.hpp"

#include "buildinfo.hpp"
#include "host_bench.hpp"

namespace vandu::host {
namespace {

using namespace vandu::host::testing;
using ::testing::StartsWith;

// Points a temporary home's key and URL files at a fake server, runs the probe and checks how the
// answer is sorted into a state, an HTTP code and a detail text. Each round sets the server's
// status first, then forgets the earlier requests, then probes, so the request examined is the one
// just sent. The later tests cover the outcomes without an HTTP answer, where the code stays 0,
// and how the base URL is built from the files.
TEST(ProbeVanduAIAuth, ClassifiesTheAnswer) {
  struct Case {
    int status;
    const char* state;
    const char* detail;
  };
  const Case cases[] = {
      {200, "ok", "vandu AI backend authenticates the instance key (HTTP 200)"},
      {204, "ok", "vandu AI backend authenticates the instance key (HTTP 200)"},
      {401, "unauthorized", "vandu AI backend REJECTED the instance key (HTTP 401)"},
      {403, "unauthorized", "vandu AI backend REJECTED the instance key (HTTP 403)"},
      {503, "unclaimed", "vandu AI backend returned 503 (key valid but claim still in flight)"},
      {500, "unknown", "vandu AI auth_check returned unexpected HTTP 500"},
      {404, "unknown", "vandu AI auth_check returned unexpected HTTP 404"},
  };
  FakeAPI api;
  UserEnv env;
  // The blank before the key and the line break after it must not reach the header, which is
  // expected as "Bearer key-1".
  env.home.write(".vandu/api-key", " key-1\n");
  env.home.write(".vandu/api-url", api.url() + "///\n");  // trailing slashes do not change the path
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A large body: only the first 4 KiB are read.
    api.on("GET", "/api/v1/ai/auth_check", Reply::text(c.status, std::string(100000, 'x')));
    // Drops the requests of earlier rounds, so last() cannot find an old one; the answer set above
    // stays in force.
    api.clear();
    aiAuthResult r = probeVanduAIAuth(env.home.path());
    EXPECT_EQ(r.State, c.state);
    // The real status is kept here even where the detail is fixed text: a 204 gives HTTP 204
    // beside a detail that says 200.
    EXPECT_EQ(r.HTTP, c.status);
    EXPECT_THAT(r.Detail, StartsWith(c.detail));
    auto sent = api.last("GET", "/api/v1/ai/auth_check");
    EXPECT_EQ(sent.path, "/api/v1/ai/auth_check");
    EXPECT_EQ(sent.header("authorization"), "Bearer key-1");
    EXPECT_FALSE(sent.hasHeader("x-api-key"));
  }
}

TEST(ProbeVanduAIAuth, NoKeyNoRequestAndFailuresAreUnknown) {
  FakeAPI api;
  UserEnv env;
  env.home.write(".vandu/api-url", api.url());
  // A key file holding only white space counts as no key, so the probe is skipped before any
  // request is made.
  env.home.write(".vandu/api-key", "   \n");
  aiAuthResult skipped = probeVanduAIAuth(env.home.path());
  EXPECT_EQ(skipped.State, "skipped");
  EXPECT_EQ(skipped.HTTP, 0);
  EXPECT_EQ(skipped.Detail, "no vandu AI credential found (~/.vandu/api-key absent) — not a vandu AI instance?");
  EXPECT_TRUE(api.requests().empty());

  env.home.write(".vandu/api-key", "k");
  Reply slow = Reply::text(200, "late");
  slow.delay = std::chrono::milliseconds(3000);
  api.on("GET", "/api/v1/ai/auth_check", slow);
  // The answer comes after 3000 ms and the probe waits 300. A time-out says nothing about the key,
  // so the state is unknown and not unauthorized.
  aiAuthResult late = probeVanduAIAuth(env.home.path(), std::chrono::milliseconds(300));
  EXPECT_EQ(late.State, "unknown");
  EXPECT_EQ(late.HTTP, 0);
  EXPECT_THAT(late.Detail, StartsWith("probe request failed: "));

  // Port 1 on loopback stands for a backend that refuses the connection; the detail then names the
  // method and the full URL.
  env.home.write(".vandu/api-url", "http://127.0.0.1:1");
  aiAuthResult refused = probeVanduAIAuth(env.home.path());
  EXPECT_EQ(refused.State, "unknown");
  EXPECT_THAT(refused.Detail, StartsWith("probe request failed: Get \"http://127.0.0.1:1/api/v1/ai/auth_check\": "));

  // A URL that cannot be requested at all is a fault of the request, not of the backend.
  env.home.write(".vandu/api-url", "ftp://127.0.0.1:1");
  aiAuthResult unsupported = probeVanduAIAuth(env.home.path());
  EXPECT_EQ(unsupported.State, "unknown");
  EXPECT_EQ(unsupported.HTTP, 0);
  EXPECT_THAT(unsupported.Detail, StartsWith("build request: "));
  EXPECT_THAT(unsupported.Detail, ::testing::HasSubstr("ftp"));
}

TEST(VanduAICredentials, DefaultOriginWithoutAnAPIURL) {
  UserEnv env;
  env.home.write(".vandu/api-key", "k\n");
  AICredentials c = vanduAICredentials(env.home.path());
  EXPECT_EQ(c.BaseURL, std::string(buildinfo::ServiceOrigin) + "/api/v1/ai");
  EXPECT_EQ(c.APIKey, "k");
  // A path in the configured URL is kept and its last slash removed, so the API path is joined
  // with a single slash.
  env.home.write(".vandu/api-url", "https://api.test/base/\n");
  EXPECT_EQ(vanduAICredentials(env.home.path()).BaseURL, "https://api.test/base/api/v1/ai");
}

}  // namespace
}  // namespace vandu::host
