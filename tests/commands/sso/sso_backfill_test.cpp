// The one-off fetch of the single-sign-on secret from the service, run in-process the way the
// update run calls it: what is asked, what is written, and what is recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/globals.hpp"
#include "commands/sso/sso_backfill.hpp"
#include "sso/sso.hpp"
#include "openclaw/migration_record.hpp"
#include "output/io.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using ::testing::HasSubstr;

// The same id is seeded to make a run find its work already done, and counted afterwards to see
// whether the run recorded itself.
constexpr const char* kID = "20260520_sso_backfill_from_backend";
constexpr const char* kPath = "/api/v1/my/instance/sync_sso_secret";

TEST(SSOBackfill, RunsOnceAndRecordsItself) {
  // The secret is one repeated character, so a search of the captured output for it cannot miss a
  // leak. Its 64 characters count as a full secret, while the 20 used in other rows do not.
  const std::string secret64(64, 'd');
  struct Case {
    const char* name;
    std::optional<std::string> recorded;  // ids already in the record
    std::optional<std::string> onDisk;    // the secret file before the run
    std::optional<bench::Reply> reply;    // the service's answer; none: it must not be asked
    bool result;
    std::string fileAfter;                // "" when there is no file
    bool recordedAfter;
    std::string stderrPart = "";
  };
  // The result is true only when the service reports a change. With "changed" false the fetched
  // secret is still written and the run still recorded. A failed request leaves both the old file
  // and the record untouched, so a later update can try again.
  const Case cases[] = {
      {"already recorded", kID, std::nullopt, std::nullopt, false, "", true},
      {"a full secret on disk", std::nullopt, secret64 + "\n", std::nullopt, false, secret64 + "\n", true},
      {"a short secret, changed", std::nullopt, std::string(20, 'x'),
       bench::Reply::json(200, {{"secret", secret64}, {"changed", true}}), true, secret64 + "\n", true},
      {"no secret, unchanged", std::nullopt, std::nullopt,
       bench::Reply::json(200, {{"secret", secret64}, {"changed", false}}), false, secret64 + "\n", true},
      {"the service fails", std::nullopt, std::string(20, 'x'), bench::Reply::json(500, {{"error", "db down"}}), false,
       std::string(20, 'x'), false,
       "[vandu update] sso-backfill skipped: backend: HTTP 500: db down (will retry next update)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Home, environment and service are new for each row, so neither files nor request counts
    // carry over.
    bench::UserEnv u;
    bench::FakeAPI api;
    if (c.reply) api.on("POST", kPath, *c.reply);
    u.env.set("VANDU_API_URL", api.url());
    u.env.set("VANDU_API_KEY", "inst-key");
    // The log path is a variable of the whole process. It is pointed into the temporary home here
    // and put back at the end of the row.
    const std::string savedLog = sso::ssoLogPath;
    sso::ssoLogPath = u.home.path("sso.log");
    resetGlobals();
    // The second id is there to show that a run keeps the entries of other migrations.
    if (c.recorded) openclaw::saveCompletedMigrations(u.home.path(), {*c.recorded, "20260101_other"});
    if (c.onDisk) u.home.write(".vandu/sso-secret", *c.onDisk, 0600);

    output::CapturedIO cap;
    EXPECT_EQ(applySsoBackfill(cap.io(), u.home.path()), c.result);
    // A row without a reply expects zero requests, which proves that the run stopped before it
    // reached the network.
    EXPECT_EQ(api.count("POST", kPath), c.reply ? 1u : 0u);
    EXPECT_EQ(u.home.exists(".vandu/sso-secret") ? u.home.read(".vandu/sso-secret") : "", c.fileAfter);
    EXPECT_EQ(openclaw::loadCompletedMigrations(u.home.path()).count(kID), c.recordedAfter ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(openclaw::loadCompletedMigrations(u.home.path()).count("20260101_other"), 1u);
    }
    EXPECT_THAT(cap.err() + cap.out(), ::testing::Not(HasSubstr(secret64)));
    if (c.stderrPart.empty()) {
      EXPECT_THAT(cap.err(), ::testing::Not(HasSubstr("sso-backfill skipped")));
    } else {
      EXPECT_THAT(cap.err(), HasSubstr(c.stderrPart));
    }
    if (c.reply) {
      EXPECT_EQ(api.last("POST", kPath).header("Authorization"), "Bearer inst-key");
    }
    sso::ssoLogPath = savedLog;
    resetGlobals();
  }
}

TEST(SSOBackfill, FetchNeedsAnAPIKey) {
  bench::UserEnv u;
  resetGlobals();
  // FAIL() returns from the test, so the file check after the block is reached only when the fetch
  // threw.
  try {
    fetchAndWriteSsoSecret();
    FAIL() << "fetched without a key";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("no api-key configured: no API key found"));
  }
  EXPECT_FALSE(u.home.exists(".vandu/sso-secret"));
}

}  // namespace
}  // namespace vandu::commands
