// ~/.vandu is made private by whichever module writes there first: the phase log, the claim's
// markers, the skills' version records, the migration record, the Caddy markers and the
// custom-domain registry all get the folder from its owner, and an open folder left by an older
// release is tightened by the first of them to run.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "caddy/caddy_autoheal.hpp"
#include "caddy/custom_domains.hpp"
#include "lifecycle/phase_log.hpp"
#include "openclaw/migration_record.hpp"
#include "skills/skill_tree.hpp"
#include "support/temp_home.hpp"

namespace vandu {
namespace {

struct vanduDirWriter {
  const char* name;
  std::function<void(const std::string& home)> write;
};

TEST(VanduDirOwnersTest, EveryWriterLeavesThePrivateFolder) {
  const vanduDirWriter writers[] = {
      {"phase log",
       [](const std::string& home) {
         lifecycle::claimLogger log(home, "claim", "abc");
         log.Event("started");
         log.Close();
       }},
      {"skill versions",
       [](const std::string& home) { skills::saveSkillVersions(skills::skillVersionsPath(home), {}); }},
      {"migration record", [](const std::string& home) { openclaw::recordCompletedMigration(home, "m-1"); }},
      {"caddy failure marker", [](const std::string& home) { caddy::incrementCaddyFailureCount(home); }},
      {"custom-domain registry lock", [](const std::string& home) { (void)caddy::lockCustomDomains(home); }},
  };
  for (const auto& w : writers) {
    for (mode_t before : {mode_t{0}, mode_t{0755}}) {
      SCOPED_TRACE(std::string(w.name) + (before ? " over an open folder" : " with no folder"));
      bench::TempHome home;
      if (before != 0) bench::makeDirs(home.path(".vandu"), before);
      w.write(home.path());
      EXPECT_EQ(bench::fileMode(home.path(".vandu")), 0700u);
    }
  }
}

}  // namespace
}  // namespace vandu
