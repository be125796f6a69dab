// The environment a running service would get from a restart, read beside the one it runs with:
// the manager's answer (`systemctl show`, `show-environment`) on top of which the variables
// systemd sets for each start alone keep the running process's values, since no reading of the
// unit tells them. A manager whose own environment cannot be read leaves either reading
// incomplete. The running service is a real process with a known environment; systemctl is a fake
// that names it as the unit's main process.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/systemd.hpp"
#include "host_bench.hpp"
#include "support/running_process.hpp"

namespace vandu::host {
namespace {

using bench::RunningWithEnvironment;
using testing::HostEnv;

TEST(RestartEnvironment, ARunningServiceIsReadBesideWhatARestartWouldGiveIt) {
  struct Case {
    const char* name;
    bool running;
    std::string unitEnvironment;  // Environment= as `systemctl show` gives it
    std::map<std::string, std::string> wantValues;
    std::optional<std::map<std::string, std::string>> wantAtStart;
    // `systemctl --user show-environment` fails: the manager's environment.d and set-environment
    // cannot be told, so the reading of a start is not complete.
    bool managerEnvironmentFails = false;
  };
  const std::vector<std::string> processEnv = {"FRONT_HOST=old", "HOME=/srv/caddy", "INVOCATION_ID=abc",
                                               "LANG=C"};
  const std::map<std::string, std::string> ranWith = {
      {"FRONT_HOST", "old"}, {"HOME", "/srv/caddy"}, {"INVOCATION_ID", "abc"}, {"LANG", "C"}};
  const Case cases[] = {
      // The unit's new value and the manager's LANG; the HOME and INVOCATION_ID systemd gives each
      // start are the running process's.
      {"a value changed since the start", true, "FRONT_HOST=new", ranWith,
       std::map<std::string, std::string>{{"FRONT_HOST", "new"},
                                          {"HOME", "/srv/caddy"},
                                          {"INVOCATION_ID", "abc"},
                                          {"LANG", "C.UTF-8"},
                                          {"PATH", "/usr/bin"}}},
      // A variable the unit no longer sets is not carried over from the running process.
      {"an assignment taken out since the start", true, "", ranWith,
       std::map<std::string, std::string>{
           {"HOME", "/srv/caddy"}, {"INVOCATION_ID", "abc"}, {"LANG", "C.UTF-8"}, {"PATH", "/usr/bin"}}},
      // Not running: the unit's reading alone, nothing beside it.
      {"not running", false, "FRONT_HOST=new",
       {{"FRONT_HOST", "new"}, {"LANG", "C.UTF-8"}, {"PATH", "/usr/bin"}}, std::nullopt},
      // The manager's environment unread: what the unit sets is known, and the reading says it is
      // not all (LANG and PATH may be there, or FRONT_HOST set otherwise).
      {"running, the manager's environment unread", true, "FRONT_HOST=new", ranWith,
       std::map<std::string, std::string>{{"FRONT_HOST", "new"}, {"HOME", "/srv/caddy"}, {"INVOCATION_ID", "abc"}},
       true},
      {"not running, the manager's environment unread", false, "FRONT_HOST=new", {{"FRONT_HOST", "new"}}, std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    env.user.env.unset("XDG_RUNTIME_DIR");
    const std::string caddyfile = env.path("Caddyfile");
    env.user.home.write("Caddyfile", ":3080\n");
    const RunningWithEnvironment caddy(processEnv);
    ASSERT_TRUE(caddy.waitStarted());
    env.bin.add("systemctl", {.err = "no system manager here\n", .exitCode = 1})
        .on("--user list-units *", {.out = "caddy.service loaded active running Caddy\n"})
        .on("--user list-unit-files *", {.out = "caddy.service static -\n"})
        .on("--user show-environment",
            c.managerEnvironmentFails ? bench::FakeAnswer{.err = "Failed to connect to bus\n", .exitCode = 1}
                                      : bench::FakeAnswer{.out = "LANG=C.UTF-8\nPATH=/usr/bin\n"})
        .on("--user show *",
            {.out = "Id=caddy.service\nLoadState=loaded\nMainPID=" + (c.running ? std::to_string(caddy.pid()) : "0") +
                    "\nExecStart={ path=/usr/bin/caddy ; argv[]=/usr/bin/caddy run --config " + caddyfile +
                    " ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; "
                    "status=0/0 }\nEnvironment=" +
                    c.unitEnvironment + "\nEnvironmentFiles=\nUnsetEnvironment=\nFragmentPath=" + env.path("caddy.service") +
                    "\nDropInPaths=\n"});
    const ServiceEnvironment got = environmentOfServiceFor(caddyfile, unitSearchFor(env.home()));
    ASSERT_TRUE(got.found);
    EXPECT_EQ(got.source, c.running ? "the running process" : "the unit");
    EXPECT_EQ(got.values, c.wantValues);
    // The running process's environment is read whole whatever the manager answers.
    const char* const unread = "a manager environment that cannot be read makes the reading incomplete";
    EXPECT_EQ(got.complete, !(c.managerEnvironmentFails && !c.running)) << unread;
    ASSERT_EQ(got.atStart.has_value(), c.wantAtStart.has_value());
    if (!got.atStart) continue;
    EXPECT_EQ(got.atStart->complete, !c.managerEnvironmentFails) << unread;
    EXPECT_EQ(got.atStart->values, *c.wantAtStart);
  }
}

}  // namespace
}  // namespace vandu::host
