// A registry edit killed (SIGKILL injected by strace) before its rename leaves a temporary file
// holding a full copy of the registry; the next edit removes it, and the registry itself is always
// the old list or the new one.
#include <filesystem>

#include <fmt/format.h>

#include "apps/registry.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(".user-apps-", 0) == 0 && n.size() > 9 && n.substr(n.size() - 9) == ".json.tmp") out.push_back(n);
  }
  return out;
}

TEST(RegistryKilled, TemporariesOfKilledEditsAreSweptByTheNextEdit) {
  if (!bench::straceUnavailable().empty()) {
    GTEST_SKIP() << "strace is not available or not allowed here";
  }
  FakeAPI api;
  CliRunner cli(api);
  cli.home().write(".vandu/domain", "box.example\n", 0600);
  const std::string home = cli.home().path();
  apps::App bees{.Slug = "bees", .Name = "Bees", .Icon = "🐝", .Color = "amber"};
  apps::UpsertUserApp(home, bees);
  const std::string dir = cli.home().path(".vandu/home");
  const std::string before = cli.home().read(".vandu/home/user-apps.json");

  // Killed at each rename of `app hide` in turn until one leaves a temporary file behind: that is
  // the registry's own write, cut between its temporary file and the rename.
  int left = 0;
  for (int n = 1; n <= 10 && left == 0; ++n) {
    cli.setProgram("strace");
    RunResult r = cli.run({"-qq", "-o", "/dev/null", "-e", fmt::format("inject=rename:signal=KILL:when={}", n), VANDU_BIN,
                           "app", "hide", "bees"});
    cli.setProgram(VANDU_BIN);
    if (!(r.exitCode == 128 + 9 || r.signal == 9)) break;
    EXPECT_EQ(cli.home().read(".vandu/home/user-apps.json"), before);
    left = static_cast<int>(temporaries(dir).size());
  }
  ASSERT_EQ(left, 1) << "no kill point left the registry's temporary file";

  RunResult next = cli.run({"app", "hide", "bees"});
  ASSERT_EQ(next.exitCode, 0) << next;
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  EXPECT_FALSE(apps::LoadUserApps(home).at(0).VisibleOnHome);
}

}  // namespace
}  // namespace vandu::commands
