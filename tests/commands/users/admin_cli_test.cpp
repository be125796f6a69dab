// The staff commands through the real executable: their names, aliases and levels in help-json,
// alias dispatch, and exit codes of argument errors before any request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_fixtures.hpp"
#include "base/time.hpp"

namespace vandu::admintest {
namespace {

using ::testing::HasSubstr;

// Each test gets its own fake service and a runner for the executable. The identity lookup answers
// as an admin whose key has full permission and every scope, so a failure seen here comes from the
// command line and not from a missing right.
class AdminCli : public ::testing::Test {
 protected:
  AdminCli() : cli(api) {
    api.on("GET", "/api/v1/me", 200,
           R"({"user":{"role":"admin"},"api_key":{"permission":"full","scopes":["*"]}})");
    const std::string now = base::formatRFC3339Nano(base::inLocal(base::now()));
    // The check is stamped with the present time and holds no updates, so its age is close to zero
    // whenever the test runs. A fixed date would grow older with the calendar.
    cli.home().write(".config/vandu/workspace_check.json",
                     nlohmann::json{{"checked_at", now}, {"update_count", 0}}.dump(), 0600);
  }
  // Requests other than the identity lookup.
  size_t sentByCommand() const {
    size_t n = 0;
    // The negated test is added as a number: an identity lookup adds 0, and a request with another
    // method or path adds 1.
    for (const auto& r : api.requests()) n += !(r.method == "GET" && r.path == "/api/v1/me");
    return n;
  }
  // Declared before cli because cli is built from it. Swapping the two would hand the runner a
  // service that is not yet constructed.
  bench::FakeAPI api;
  bench::CliRunner cli;
};

TEST_F(AdminCli, NamesAndAliasesInHelpJson) {
  bench::RunResult r = cli.run({"help-json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  const nlohmann::json doc = r.json();
  std::map<std::string, nlohmann::json> byName;
  // A command without an "aliases" key is stored with an empty array, so it compares equal to the
  // json::array() entries below.
  for (const auto& e : doc["commands"]) byName[e["name"]] = e.value("aliases", nlohmann::json::array());
  const std::pair<const char*, nlohmann::json> want[] = {
      {"users list", {"users ls"}},       {"users show", nlohmann::json::array()},
      {"users update-email", nlohmann::json::array()},
      {"find", {"search"}},               {"billing extend-trial", nlohmann::json::array()},
      {"api-keys list", {"api-keys ls"}}, {"api-keys revoke", nlohmann::json::array()},
      {"waitlist list", {"waitlist ls"}}, {"waitlist invite", nlohmann::json::array()},
      {"referral link", nlohmann::json::array()},
  };
  for (const auto& [name, aliases] : want) {
    // Checked before the lookup by index, because operator[] would insert a null entry for a
    // missing name and hide the real cause.
    ASSERT_TRUE(byName.count(name)) << name;
    EXPECT_EQ(byName[name], aliases) << name;
  }
}

TEST_F(AdminCli, AliasesDispatchAndArgumentErrorsSendNothing) {
  api.on("GET", "/api/v1/api_keys", 200, "[]");
  // Here the group itself is reached by another name, "keys", together with the "ls" alias.
  bench::RunResult keys = cli.run({"keys", "ls", "--no-color"});
  EXPECT_EQ(keys.exitCode, 0) << keys;
  EXPECT_EQ(keys.out, "! No API keys found\n");
  api.clear();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"billing", "credit", "bob", "0"}, "invalid amount: 0 (must be a positive number in EUR)\n"},
      {{"billing", "extend-trial", "bob", "7.5"}, "invalid days: 7.5 (must be a positive integer)\n"},
      {{"referral", "link", "extra"}, "unknown command \"extra\" for \"vandu referral link\""},
      {{"users", "show"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    bench::RunResult r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // The request log is not cleared inside the loop, so this covers the current case and the ones
    // before it.
    EXPECT_EQ(sentByCommand(), 0u);
  }
}

}  // namespace
}  // namespace vandu::admintest
