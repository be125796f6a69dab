// The shared files that app commands rewrite (~/api-server.js and the user-apps registry) are
// changed under their lock: a command that finds the lock held waits for it and only then reads
// and writes the file.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/registry.hpp"
#include "base/fs.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;

// Waits until some process waits for the flock on `lockPath` (a "->" line of /proc/locks on the
// file's inode). False when none does within the time.
bool someoneWaitsForLock(const std::string& lockPath, std::chrono::seconds limit) {
  struct stat st {};
  if (::stat(lockPath.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino);
  auto until = std::chrono::steady_clock::now() + bench::scaled(limit);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      if (line.find("->") == std::string::npos || line.find("FLOCK") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string field;
      while (fields >> field) {
        if (std::count(field.begin(), field.end(), ':') == 2 && field.ends_with(inode)) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(AppFileLocks, DeleteAndHideWaitForTheLockOfTheFileTheyChange) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string lockedFile;  // relative to the home folder
  };
  const Case cases[] = {
      {"delete, api-server.js held", {"app", "delete", "b"}, "api-server.js"},
      {"delete, registry held", {"app", "delete", "b"}, ".vandu/home/user-apps.json"},
      {"hide, registry held", {"app", "hide", "a"}, ".vandu/home/user-apps.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    CliRunner cli(api);
    cli.bin().add("systemctl");
    apps::SaveUserApps(cli.home().path(), {{.Slug = "a", .Name = "A", .Order = 0, .VisibleOnHome = true},
                                           {.Slug = "b", .Name = "B", .Order = 1, .VisibleOnHome = true}});
    cli.home().write("api-server.js", "app.use('/apps/b', s);\napp.listen(3081);\n");
    const std::string target = cli.home().path(c.lockedFile);
    const std::string before = cli.home().read(c.lockedFile);

    std::optional<base::FileLock> held(base::FileLock::forFile(target));
    auto running = std::async(std::launch::async, [&] { return cli.run(c.args); });
    ASSERT_TRUE(someoneWaitsForLock(base::FileLock::sidePath(target), std::chrono::seconds(20)));
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(cli.home().read(c.lockedFile), before);

    held.reset();
    auto r = running.get();
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_NE(cli.home().read(c.lockedFile), before);
  }
}

// Registry writes keep the file whole and 0644, and the dashboard's api-server.js keeps its mode
// when a line is dropped.
TEST(AppFileLocks, RewrittenFilesKeepTheirModes) {
  FakeAPI api;
  CliRunner cli(api);
  cli.bin().add("systemctl");
  apps::SaveUserApps(cli.home().path(), {{.Slug = "b", .Name = "B", .Order = 0, .VisibleOnHome = true}});
  cli.home().write("api-server.js", "app.use('/apps/b', s);\napp.listen(3081);\n", 0640);
  ASSERT_EQ(cli.run({"app", "delete", "b"}).exitCode, 0);
  EXPECT_EQ(cli.home().read("api-server.js"), "app.listen(3081);\n");
  EXPECT_EQ(bench::fileMode(cli.home().path("api-server.js")), 0640u);
  EXPECT_EQ(bench::fileMode(cli.home().path(".vandu/home/user-apps.json")), 0644u);
  EXPECT_EQ(cli.home().read(".vandu/home/user-apps.json"), "[]\n");
}

}  // namespace
}  // namespace vandu::commands
