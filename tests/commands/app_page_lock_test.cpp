// Every writer of an app's page (`geo enrich`, `app refresh-lib`, `app ai generate` and
// `regenerate`) reads, changes and writes it back under the app's one page lock: a writer that
// finds the lock held waits, and then keeps what the holder wrote.
#include <future>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/page_lock.hpp"
#include "base/fs.hpp"
#include "buildinfo.hpp"
#include "support/bench.hpp"
#include "support/faults.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using ::testing::HasSubstr;

const std::string kPageTokens = "/api/v1/instances/inst-1/app_ai_tokens";
const std::string kLockedPage =
    "<!DOCTYPE html>\n<html>\n<head>\n  <title>Notes | Crumb</title>\n  <script src=\"vandu-ai.js\" defer></script>\n"
    "</head>\n<body><h1>Notes</h1></body>\n</html>\n";
// What another writer adds while it holds the lock.
const std::string kOtherWrite = "<p>written by the lock holder</p>";

nlohmann::json pageToken(const std::string& id, const std::string& secret) {
  const std::string prefix = buildinfo::AppAiTokenPrefix;
  return {{"id", id},          {"app_name", "notes"},   {"token_prefix", prefix + secret.substr(0, 3)},
          {"public", false},   {"revoked", false},      {"rate_limit_per_hour", 60},
          {"created_at", "2026-12-14T10:00:00Z"}, {"token", prefix + secret}};
}

struct PageLockFixture {
  FakeAPI api;
  CliRunner cli{api};
  PageLockFixture() {
    api.on("GET", "/api/v1/instances", 200, nlohmann::json::array({{{"id", "inst-1"}, {"name", "box"}}}));
    api.on("POST", kPageTokens, 201, pageToken("tok-1", "firstfirst123"));
    api.on("GET", kPageTokens, 200, nlohmann::json{{"tokens", {pageToken("tok-1", "firstfirst123")}}});
    api.on("POST", kPageTokens + "/tok-1/regenerate", 200, pageToken("tok-2", "secondsecond456"));
    cli.bin().add("systemctl");
    cli.home().write("apps/notes/public/index.html", kLockedPage);
    cli.home().write("apps/notes/public/vandu-ai.js", "// the frozen copy\n");
  }
  std::string page() { return cli.home().read("apps/notes/public/index.html"); }
  // The holder's own read-modify-write of the page.
  void writeAsHolder() {
    std::string p = page();
    p.insert(p.find("</body>"), kOtherWrite);
    base::atomicWrite(cli.home().path("apps/notes/public/index.html"), p, 0644);
  }
};

TEST(AppPageLock, EveryWriterWaitsForTheLockAndKeepsTheHoldersChange) {
  const std::string prefix = buildinfo::AppAiTokenPrefix;
  struct Case {
    std::vector<std::string> args;
    std::string written;  // what the command puts into the page
  };
  const Case cases[] = {
      {{"geo", "enrich", "notes"}, "<!-- vandu-geo:start"},
      {{"app", "refresh-lib", "notes"}, "<script src=\"/_/lib/vandu-ai.js\" defer></script>"},
      {{"app", "ai", "generate", "notes"}, "content=\"" + prefix + "firstfirst123\""},
      {{"app", "ai", "regenerate", "notes"}, "content=\"" + prefix + "secondsecond456\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    PageLockFixture f;
    std::optional<base::FileLock> held = apps::lockAppPages(f.cli.home().path("apps/notes"));
    ASSERT_TRUE(held.has_value());
    auto running = std::async(std::launch::async, [&] { return f.cli.run(c.args); });
    if (!bench::waitForLockWaiter(held->path())) {
      ADD_FAILURE() << "the command did not wait for the page lock";
      held.reset();
      running.get();
      continue;
    }
    EXPECT_EQ(f.page(), kLockedPage);
    EXPECT_TRUE(f.cli.home().exists("apps/notes/public/vandu-ai.js")) << "the copy the page loads is still there";
    f.writeAsHolder();
    held.reset();

    auto r = running.get();
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_THAT(f.page(), HasSubstr(kOtherWrite));
    EXPECT_THAT(f.page(), HasSubstr(c.written));
  }
}

// The interleaving that left a page loading a deleted file: `geo enrich` and `app refresh-lib`
// both waiting for the page, in either order the page ends with the central library and the GEO
// block, and the local copy is gone.
TEST(AppPageLock, GeoAndRefreshLibTogetherKeepBothChanges) {
  PageLockFixture f;
  std::optional<base::FileLock> held = apps::lockAppPages(f.cli.home().path("apps/notes"));
  ASSERT_TRUE(held.has_value());
  auto geo = std::async(std::launch::async, [&] { return f.cli.run({"geo", "enrich", "notes"}); });
  auto refresh = std::async(std::launch::async, [&] { return f.cli.run({"app", "refresh-lib", "notes"}); });
  ASSERT_TRUE(bench::waitForLockWaiter(held->path(), std::chrono::seconds(20), 2));
  held.reset();
  auto g = geo.get();
  auto r = refresh.get();
  ASSERT_EQ(g.exitCode, 0) << g;
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(f.page(), HasSubstr("<script src=\"/_/lib/vandu-ai.js\" defer></script>"));
  EXPECT_THAT(f.page(), HasSubstr("<!-- vandu-geo:end -->"));
  EXPECT_FALSE(f.cli.home().exists("apps/notes/public/vandu-ai.js"));
}

}  // namespace
}  // namespace vandu::commands
