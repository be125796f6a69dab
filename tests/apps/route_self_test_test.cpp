// The self-test of a new app's route against a scripted front: which answers pass, how long a
// failing answer is tried again (on a clock that only pretends to sleep), what is reported, and
// whether the run counts it as passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/scaffold_app.hpp"
#include "support/bench.hpp"
#include "support/fake_clock.hpp"

namespace vandu::apps {
namespace {

using bench::Reply;

struct SelfTestLog {
  std::vector<std::string> lines;  // each call, marked by its kind ("ok: …", "warn: …")
  StepLog log() {
    return {.line = [this](const std::string& t) { lines.push_back("line: " + t); },
            .success = [this](const std::string& t) { lines.push_back("ok: " + t); },
            .warn = [this](const std::string& t) { lines.push_back("warn: " + t); },
            .output = [this](const std::string& t) { lines.push_back("output: " + t); }};
  }
};

TEST(RouteSelfTest, PassesOnAnAnswerTheRouteCanGiveAndWaitsOutTheRest) {
  struct Case {
    const char* name;
    std::vector<Reply> answers;  // in turn; the last one repeats
    std::vector<std::string> report;
    std::size_t tries;
  };
  // The reports that begin "ok:" are the passes.
  const std::vector<Case> cases = {
      {"at once", {Reply::text(200, "app")}, {"ok: Self-test passed: Caddy returned HTTP 200"}, 1},
      {"a 204", {Reply::text(204, "")}, {"ok: Self-test passed: Caddy returned HTTP 204"}, 1},
      {"the sign-in redirect, followed to the login page",
       {Reply{.status = 302, .headers = {{"Location", "/login/?return=/apps/notes/"}}}},
       {"ok: Self-test passed: Caddy returned HTTP 200"},
       1},
      {"502 while the app starts, then 200",
       {Reply::text(502, "bad gateway"), Reply::text(502, "bad gateway"), Reply::text(200, "app")},
       {"ok: Self-test passed: Caddy returned HTTP 200"},
       3},
      {"502 for good",
       {Reply::text(502, "bad gateway")},
       {"warn: Self-test FAILED: Caddy returned HTTP 502 for {url}",
        "warn:   Caddy or the app is not serving the route yet: check the app's service and its logs."},
       11},
      {"500 for good",
       {Reply::text(500, "boom")},
       {"warn: Self-test FAILED: Caddy returned HTTP 500 for {url}",
        "warn:   Caddy or the app is not serving the route yet: check the app's service and its logs."},
       11},
      // Caddy's own answer to a request that no site takes is no pass, also after an app's answer
      // failed first; an app's 204 (above) or a 200 with a body is.
      {"Caddy's own empty 200 for good",
       {Reply::text(502, "bad gateway"), Reply::text(200, "")},
       {"warn: Self-test FAILED: Caddy answered {url} itself with an empty HTTP 200 (no site or route of its "
        "configuration takes that request), so it never reached the app",
        "warn:   No site of the Caddyfile takes requests for 127.0.0.1:3080: give the front's site an address that "
        "takes them (such as :3080)."},
       11},
      {"404 for good",
       {Reply::text(404, "no route")},
       {"warn: Self-test FAILED: Caddy returned 404 for {url}",
        "warn:   The Caddyfile route was added but Caddy is not serving it.",
        "warn:   Try: systemctl --user restart caddy.service"},
       11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench::FakeAPI front;
    front.onSequence("GET", "/apps/notes/", c.answers);
    front.on("GET", "/login/", Reply::text(200, "login page"));
    const std::string url = front.url() + "/apps/notes/";
    bench::FakeClock clock;
    SelfTestLog log;
    const bool passed = routeSelfTest(log.log(), url, clock.clock());
    EXPECT_EQ(passed, c.report.front().starts_with("ok: "));
    std::vector<std::string> want;
    for (std::string line : c.report) {
      if (const auto at = line.find("{url}"); at != std::string::npos) line.replace(at, 5, url);
      want.push_back(line);
    }
    EXPECT_EQ(log.lines, want);
    EXPECT_EQ(front.count("GET", "/apps/notes/"), c.tries);
    // Half a second between tries, for five seconds at most.
    EXPECT_EQ(clock.sleeps, std::vector<long>(c.tries - 1, 500));
  }

  // No answer at all is reported once, without waiting.
  bench::FakeClock clock;
  SelfTestLog log;
  EXPECT_FALSE(routeSelfTest(log.log(), "http://127.0.0.1:1/apps/notes/", clock.clock()));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0], ::testing::StartsWith("warn: Self-test: could not reach Caddy at http://127.0.0.1:1/apps/notes/: "));
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
}  // namespace vandu::apps
