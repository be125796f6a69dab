// The tool's entries in OpenClaw's exec allow-list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lifecycle/first_boot.hpp"
#include "support/temp_home.hpp"

namespace vandu::lifecycle {
namespace {

using nlohmann::json;

// The document must already hold agents, "*" and allowlist, because indexing a const json does not
// create missing keys. An object without a pattern gives "?", while an entry that is not an object
// makes value() throw, so the list with a bare string below is checked by index instead.
std::vector<std::string> patterns(const json& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc["agents"]["*"]["allowlist"]) out.push_back(e.value("pattern", "?"));
  return out;
}

TEST(ExecAllowlist, AppendsOnlyTheMissingPatternsAfterTheExistingOnes) {
  bench::TempHome home;
  const std::string h = home.path();
  // Two of the four wanted patterns are already here, the tilde path with " *" and the absolute
  // path without it, beside a user's entry and a bare string that must survive.
  home.write(".openclaw/exec-approvals.json",
             json{{"version", 2},
                  {"socket", {{"path", "/x"}}},
                  {"agents",
                   {{"*",
                     {{"allowlist",
                       {{{"pattern", "/usr/bin/git"}, {"source", "user"}},
                        {{"pattern", "~/.local/bin/vandu *"}, {"source", "allow-always"}},
                        {{"pattern", h + "/.local/bin/vandu"}, {"source", "allow-always"}},
                        "not an entry"}}}}}}}
                 .dump(),
             0640);
  EXPECT_TRUE(ensureVanduExecAllowlist(h));
  json doc = json::parse(home.read(".openclaw/exec-approvals.json"));
  // Four entries plus the two missing ones make six; the old ones keep indexes 0 to 3.
  EXPECT_EQ(doc["agents"]["*"]["allowlist"].size(), 6u);
  EXPECT_EQ(doc["agents"]["*"]["allowlist"][3], "not an entry");
  EXPECT_EQ(doc["agents"]["*"]["allowlist"][4], json({{"pattern", "~/.local/bin/vandu"}, {"source", "allow-always"}}));
  EXPECT_EQ(doc["agents"]["*"]["allowlist"][5], json({{"pattern", h + "/.local/bin/vandu *"}, {"source", "allow-always"}}));
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["socket"]["path"], "/x");
  EXPECT_EQ(bench::fileMode(home.path(".openclaw/exec-approvals.json")), 0640u);

  // All four there: the file is left byte for byte.
  const std::string before = home.read(".openclaw/exec-approvals.json");
  // The result tells whether the file was changed: true above for two additions, false now.
  EXPECT_FALSE(ensureVanduExecAllowlist(h));
  EXPECT_EQ(home.read(".openclaw/exec-approvals.json"), before);
}

TEST(ExecAllowlist, CorruptOrOddFilesBecomeAFreshDocument) {
  // Text that does not parse, a top level that is not an object, and agents as an array instead of
  // an object.
  for (const std::string& content : {std::string("{not json"), std::string("[1,2]"),
                                     std::string("{\"agents\": [], \"version\": 1}")}) {
    bench::TempHome home;
    home.write(".openclaw/exec-approvals.json", content);
    EXPECT_TRUE(ensureVanduExecAllowlist(home.path())) << content;
    json doc = json::parse(home.read(".openclaw/exec-approvals.json"));
    EXPECT_EQ(doc["version"], 1);
    // With nothing to keep, all four patterns appear in their fixed order, tilde path before
    // absolute path and each bare form before its " *" form.
    EXPECT_EQ(patterns(doc), (std::vector<std::string>{"~/.local/bin/vandu", "~/.local/bin/vandu *",
                                                       home.path() + "/.local/bin/vandu",
                                                       home.path() + "/.local/bin/vandu *"}));
  }
}

}  // namespace
}  // namespace vandu::lifecycle
