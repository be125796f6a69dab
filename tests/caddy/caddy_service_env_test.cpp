// The front read with the environment systemd really gives Caddy: under systemd's own user
// manager (support/user_manager.hpp), each place a variable can come from (environment.d,
// set-environment, an environment-file glob, a unit in the data folder, UnsetEnvironment=, the
// running Caddy's own environment, a drop-in added while Caddy runs) sets FRONT_HOST for a site
// beside a fallback site on port 3080. setup chat's route is added only where the Caddy that
// systemd starts sends it to its upstream, and a refusal names the placeholder and its line.
// Placeholders that cannot move the front (an e-mail option, a comment, tls and log settings,
// another site) refuse nothing. Of two units that name the Caddyfile, the running one is read;
// vandu's own reload reads the file with the values of Caddy's unit; a system unit read from its
// files leaves the login variables as they are here.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "caddy/caddy.hpp"
#include "host/systemd.hpp"
#include "support/http_client.hpp"
#include "support/in_child.hpp"
#include "support/poll.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/user_manager.hpp"

namespace vandu::caddy {
namespace {

using bench::UserManager;
using ::testing::HasSubstr;

// Runs fn in a forked child that joined the manager's mount and network namespaces, with the
// manager's HOME and runtime folder, without FRONT_HOST unless `frontHost` gives it; what fn
// returned.
std::string insideManager(UserManager& m, const std::function<std::string()>& fn, const std::string& frontHost = "") {
  return bench::inChild(
      [&m, &frontHost] {
        const int net = ::open(m.box().netnsPath().c_str(), O_RDONLY | O_CLOEXEC);
        const int mnt = ::open(m.box().mntnsPath().c_str(), O_RDONLY | O_CLOEXEC);
        if (net < 0 || mnt < 0 || ::setns(net, CLONE_NEWNET) != 0 || ::setns(mnt, CLONE_NEWNS) != 0 || ::chdir("/") != 0) {
          return std::string("error: could not join the manager's namespaces");
        }
        ::setenv("HOME", m.home().path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
        for (const char* name : {"FRONT_HOST", "ACME_EMAIL", "SITE_ROOT", "LOG_DIR", "XDG_CONFIG_HOME"}) ::unsetenv(name);
        if (!frontHost.empty()) ::setenv("FRONT_HOST", frontHost.c_str(), 1);
        return std::string();
      },
      fn);
}

bench::HttpResult get(UserManager& m, const std::string& path, const std::string& host = "127.0.0.1:3080") {
  bench::HttpOptions o;
  o.sandbox = &m.box();
  o.headers = {{"Host", host}};
  return bench::httpRequest("GET", "http://127.0.0.1:3080" + path, "", o);
}

// The Caddyfile of every row: the front by a placeholder (beside localhost, which the front's
// requests name too), a fallback site, and the chat route's upstream (another site of the same Caddy).
std::string caddyfile(const std::string& globals, const std::string& front) {
  return globals + "http://{$FRONT_HOST:127.0.0.1}:3080, http://localhost:3080 {\n" + front +
         "\trespond \"front site\"\n}\n\nhttp://:3080 {\n\trespond \"fallback site\"\n}\n\nhttp://127.0.0.1:" +
         std::to_string(kWebChatPort) + " {\n\trespond \"chat upstream\"\n}\n";
}

const std::string kUnit = "[Service]\nExecStart=/usr/bin/caddy run --config %h/Caddyfile\n";

struct SourceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // written into the manager's home
  std::string unitFolder;                                  // where caddy.service goes
  std::string unitMore;                                    // more [Service] lines
  std::vector<std::string> setEnvironment;                 // systemctl --user set-environment
  std::vector<std::string> afterStart;                     // systemctl --user … once Caddy runs
  bool running = false;  // Caddy runs while vandu reads (its own environment), else it was stopped
  std::string globals = "";
  std::string front = "";
  bool refused = true;
  std::string why = "{$FRONT_HOST} on line 1";
  // Written once Caddy runs, then daemon-reload without a restart (as `systemctl --user edit`).
  std::vector<std::pair<std::string, std::string>> changedSinceStart = {};
  // FRONT_HOST in vandu's own environment (empty: unset).
  std::string shellFrontHost = "";
  // With changedSinceStart and refused: the same command once systemd restarted Caddy, refused
  // with this reason (else given ✓).
  std::optional<std::string> afterRestartWhy = std::nullopt;
};

const char* const kFrontHostValues[] = {"front.example", "app.example.com"};

// One row: the unit, the files and the manager's environment set up, Caddy started by systemd,
// setup chat's route added inside the manager's namespaces, Caddy started again by systemd; the
// manager put back as it was.
void runSourceCase(UserManager& m, const SourceCase& c) {
  SCOPED_TRACE(c.name);
  m.home().write(c.unitFolder + "/caddy.service", kUnit + c.unitMore);
  for (const auto& [name, content] : c.files) m.home().write(name, content);
  const std::string text = caddyfile(c.globals, c.front);
  m.home().write("Caddyfile", text);
  for (const std::string& a : c.setEnvironment) ASSERT_EQ(m.systemctl({"set-environment", a}).exitCode, 0);
  ASSERT_EQ(m.systemctl({"daemon-reload"}).exitCode, 0);
  const bench::RunResult started = m.systemctl({"restart", "caddy.service"});
  ASSERT_EQ(started.exitCode, 0) << started << m.systemctl({"status", "caddy.service"}).out;
  ASSERT_TRUE(bench::pollUntil([&] { return get(m, "/").status != 0; }, std::chrono::seconds(15), std::chrono::milliseconds(50)))
      << m.systemctl({"status", "caddy.service"}).out;
  if (!c.afterStart.empty()) {
    ASSERT_EQ(m.systemctl(c.afterStart).exitCode, 0);
  }
  for (const auto& [name, content] : c.changedSinceStart) m.home().write(name, content);
  if (!c.changedSinceStart.empty()) {
    ASSERT_EQ(m.systemctl({"daemon-reload"}).exitCode, 0);
  }
  // Stopped, the unit's reading decides (the manager's answer); running, the process's environment.
  if (!c.running) {
    ASSERT_EQ(m.systemctl({"stop", "caddy.service"}).exitCode, 0);
  }

  // setup chat's step on the file as it is, its verdict checked; then, whatever was written, the
  // Caddy systemd starts sends the route to its upstream, or it was not written.
  const auto setupChat = [&](bool refused, const std::string& why) {
    const std::string before = m.home().read("Caddyfile");
    const std::string step = insideManager(
        m,
        [] {
          const chatSetupStep s = patchCaddyfile(std::string(std::getenv("HOME")) + "/Caddyfile", kWebChatPort);
          return s.Status + "\n" + s.Detail;
        },
        c.shellFrontHost);
    if (refused) {
      EXPECT_TRUE(step.starts_with("error\n")) << step;
      EXPECT_THAT(step, HasSubstr(why));
      // The service's value is not shown.
      for (const char* value : kFrontHostValues) EXPECT_THAT(step, ::testing::Not(HasSubstr(value)));
      EXPECT_EQ(m.home().read("Caddyfile"), before);
    } else {
      EXPECT_TRUE(step.starts_with("fixed\n")) << step;
    }
    ASSERT_EQ(m.systemctl({"restart", "caddy.service"}).exitCode, 0);
    ASSERT_TRUE(bench::pollUntil([&] { return get(m, "/").status != 0; }, std::chrono::seconds(15), std::chrono::milliseconds(50)));
    const bench::HttpResult chat = get(m, "/vanduchat/hello");
    if (step.starts_with("fixed\n")) EXPECT_EQ(chat.body, "chat upstream") << m.home().read("Caddyfile");
    else EXPECT_NE(chat.body, "chat upstream");
  };
  setupChat(c.refused, c.why);
  if (!c.changedSinceStart.empty() && c.refused) {
    SCOPED_TRACE("the same command once Caddy was restarted");
    setupChat(c.afterRestartWhy.has_value(), c.afterRestartWhy.value_or(""));
  }

  // Put the manager back as it was.
  m.systemctl({"stop", "caddy.service"});
  std::filesystem::remove(m.home().path(c.unitFolder + "/caddy.service"));
  for (const auto& [name, content] : c.files) std::filesystem::remove(m.home().path(name));
  for (const auto& [name, content] : c.changedSinceStart) std::filesystem::remove(m.home().path(name));
  m.systemctl({"unset-environment", "FRONT_HOST"});
  m.systemctl({"daemon-reload"});
}

// vandu's own reload (`caddy reload` through the admin API, which app create, app visibility and the
// domain commands make) reads the file with the values Caddy's service has: after a change that
// only a reload loads, a front host set only in Caddy's unit still serves the front. The manager is
// put back as it was.
void ownReloadReadsWithTheUnitsValues(UserManager& m) {
  SCOPED_TRACE("vandu's own caddy reload, FRONT_HOST set only in Caddy's unit");
  const std::string unit = ".config/systemd/user/caddy.service";
  m.home().write(unit, kUnit + "Environment=FRONT_HOST=front.example\n");
  m.home().write("Caddyfile", caddyfile("", ""));
  ASSERT_EQ(m.systemctl({"daemon-reload"}).exitCode, 0);
  const bench::RunResult started = m.systemctl({"restart", "caddy.service"});
  ASSERT_EQ(started.exitCode, 0) << started << m.systemctl({"status", "caddy.service"}).out;
  ASSERT_TRUE(bench::pollUntil([&] { return get(m, "/").status != 0; }, std::chrono::seconds(15), std::chrono::milliseconds(50)))
      << m.systemctl({"status", "caddy.service"}).out;
  ASSERT_EQ(get(m, "/", "front.example:3080").body, "front site") << "systemd's Caddy serves the unit's front host";

  m.home().write("Caddyfile", caddyfile("", "\trespond /reloaded \"reloaded front\"\n"));
  const std::string reload = insideManager(m, [] {
    std::string out;
    const bool ok = reloadCaddy(std::string(std::getenv("HOME")) + "/Caddyfile", [&](const std::string& w) { out += w + "\n"; });
    return (ok ? "reloaded\n" : "not reloaded\n") + out;
  });
  // A restart through systemd would read the file with the unit's values whatever vandu did.
  EXPECT_EQ(reload, "reloaded\n") << "the reload went through Caddy's admin API";
  EXPECT_EQ(get(m, "/reloaded", "front.example:3080").body, "reloaded front")
      << "the configuration vandu's reload loaded has the front on the host of Caddy's unit (FRONT_HOST=front.example)";

  m.systemctl({"stop", "caddy.service"});
  std::filesystem::remove(m.home().path(unit));
  m.systemctl({"daemon-reload"});
}

TEST(CaddyServiceEnvironment, EachSourceOfTheVariableDecidesAsTheStartedCaddyDoes) {
  VANDU_REQUIRE_USER_MANAGER();
  UserManager& m = UserManager::shared();
  const std::string user = ".config/systemd/user";
  const std::string dropIn = user + "/caddy.service.d/override.conf";
  const SourceCase cases[] = {
      {"environment.d", {{".config/environment.d/front.conf", "FRONT_HOST=front.example\n"}}, user, "", {}, {}},
      {"set-environment", {}, user, "", {"FRONT_HOST=front.example"}, {}},
      {"an environment-file glob", {{"caddy.env.d/front.env", "FRONT_HOST=\"front.example\"\n"}}, user,
       "EnvironmentFile=-%h/caddy.env.d/*.env\n", {}, {}},
      {"a unit in the data folder", {}, ".local/share/systemd/user", "Environment=FRONT_HOST=front.example\n", {}, {}},
      {"UnsetEnvironment= takes the manager's value away", {}, user, "UnsetEnvironment=FRONT_HOST\n",
       {"FRONT_HOST=front.example"}, {}, false, "", "", false},
      {"the running Caddy's own environment, since changed in the manager", {}, user, "", {"FRONT_HOST=front.example"},
       {"unset-environment", "FRONT_HOST"}, true},
      {"a placeholder in a comment", {}, user, "Environment=SITE_ROOT=/srv/www\n", {}, {}, false, "",
       "\t# later: root * {$SITE_ROOT}\n", false},
      // A global option Caddy's service alone sets: the placeholder refuses nothing, and Caddy's
      // checks of the edited file read it with the service's value, so "email" keeps its argument.
      // Nor do the front's tls and log settings or another site (written before the front), with
      // variables Caddy's unit sets and this process does not: none of them can move the front.
      {"an e-mail option set only for Caddy, and placeholders only in tls, a log path and another site",
       {{"logs/.keep", ""}}, user, "Environment=ACME_EMAIL=owner@example.com LOG_DIR=%h/logs\n", {}, {}, false,
       "{\n\temail {$ACME_EMAIL}\n}\n\nhttp://127.0.0.1:4444 {\n\trespond \"mail {$ACME_EMAIL}\"\n}\n\n",
       "\ttls {$ACME_EMAIL}\n\tlog {\n\t\toutput file {$LOG_DIR}/front.log\n\t}\n", false},
      // A stopped unit that names the file too, and whose name comes first: the one that runs
      // serves the file, and its FRONT_HOST is not this process's.
      {"of two units that name the Caddyfile, the running one", {{user + "/caddy-old.service", kUnit}}, user,
       "Environment=FRONT_HOST=front.example\n", {}, {}, true},
      // The owner's `systemctl --user edit caddy` and daemon-reload while Caddy runs: the running
      // Caddy has no FRONT_HOST, a restart (setup chat's own, or any later one) gives it one. The
      // command refuses until Caddy was restarted; then it reads the Caddy that serves, and refuses
      // as for any service whose value differs from the owner's shell ...
      {"a drop-in while Caddy runs", {}, user, "", {}, {}, true, "", "", true,
       "Could not find insertion point in Caddyfile (which site Caddy sends a request for "
       "http://127.0.0.1:3080/vanduchat/ to cannot be told here: Caddy's service (caddy.service) was changed since "
       "Caddy started: {$FRONT_HOST} on line 1 would have another value after a restart) — restart Caddy (systemctl "
       "--user restart caddy.service), then add this manually",
       {{dropIn, "[Service]\nEnvironment=FRONT_HOST=app.example.com\n"}}, "",
       "{$FRONT_HOST} on line 1, which Caddy's service (caddy.service) sets otherwise than this process's environment"},
      // ... and where the shell agrees, it reads the front as the restarted Caddy serves it: a
      // request for 127.0.0.1:3080 now goes to the fallback site, one for localhost:3080 to the
      // front, so there is no one site to put the route in.
      {"a drop-in while Caddy runs, the shell agreeing", {}, user, "", {}, {}, true, "", "", true,
       "Caddy's service (caddy.service) was changed since Caddy started: {$FRONT_HOST} on line 1",
       {{dropIn, "[Service]\nEnvironment=FRONT_HOST=app.example.com\n"}}, "app.example.com",
       "the site \"http://:3080\" (line 5) takes a request for http://127.0.0.1:3080/vanduchat/, but the site "
       "\"http://{$FRONT_HOST:127.0.0.1}:3080, http://localhost:3080\" (line 1) takes the one for "
       "http://localhost:3080/vanduchat/"},
      // A value Caddy reads as it reads the default, or a changed placeholder that cannot move the
      // front, refuses nothing.
      {"a drop-in giving the default while Caddy runs", {}, user, "", {}, {}, true, "", "", false, "",
       {{dropIn, "[Service]\nEnvironment=FRONT_HOST=127.0.0.1\n"}}, "", std::nullopt},
      // Caddy's unit gives the placeholder its own default and the shell leaves it unset: Caddy writes
      // 127.0.0.1 either way, so nothing differs.
      {"the unit giving the default, the shell without the variable", {}, user, "Environment=FRONT_HOST=127.0.0.1\n",
       {}, {}, true, "", "", false, ""},
      // A drop-in giving the default to a Caddy running with another value: refused until Caddy was
      // restarted as the refusal says, then the route goes in, as the shell without the variable
      // reads the default too.
      {"a drop-in giving the default while Caddy runs with another value, then restarted", {}, user,
       "Environment=FRONT_HOST=app.example.com\n", {}, {}, true, "", "", true,
       "Caddy's service (caddy.service) was changed since Caddy started: {$FRONT_HOST} on line 1 would have another "
       "value after a restart) — restart Caddy (systemctl --user restart caddy.service)",
       {{dropIn, "[Service]\nEnvironment=FRONT_HOST=127.0.0.1\n"}}, "", std::nullopt},
      {"a drop-in changing the e-mail option while Caddy runs", {}, user, "Environment=ACME_EMAIL=owner@example.com\n",
       {}, {}, true, "{\n\temail {$ACME_EMAIL}\n}\n\n", "", false, "",
       {{dropIn, "[Service]\nEnvironment=ACME_EMAIL=other@example.com\n"}}, "", std::nullopt},
  };
  for (const SourceCase& c : cases) runSourceCase(m, c);
  ownReloadReadsWithTheUnitsValues(m);
}

// A system unit read from its files (no manager answers) does not tell the login variables that
// systemd gives a service (HOME, USER, LOGNAME, SHELL): Caddy reads those here as this process has
// them, while a variable the unit sets reads with the unit's value and one it does not set is unset.
TEST(CaddyServiceEnvironment, ASystemUnitReadFromItsFilesLeavesTheLoginVariablesAlone) {
  bench::TempHome home;
  const std::string file = home.path("etc/caddy/Caddyfile");
  const std::string text =
      "http://127.0.0.1:3080 {\n\trespond \"home={$HOME}|{$USER}|{$LOGNAME}|{$SHELL}|{$SITE_NAME}|{$OWN_ONLY}\"\n}\n";
  home.write("etc/caddy/Caddyfile", text);
  home.write("system/caddy.service", "[Service]\nUser=caddy\nExecStart=/usr/bin/caddy run --environ --config " + file +
                                         "\nEnvironment=SITE_NAME=from-unit\n");
  bench::ScopedEnv env;
  env.set("HOME", home.path("owner"));
  env.set("USER", "owner");
  env.set("LOGNAME", "owner-login");
  env.set("SHELL", "/bin/owner-shell");
  env.set("SITE_NAME", "mine");
  env.set("OWN_ONLY", "mine");
  const host::ServiceEnvironment service =
      host::environmentOfServiceFor(file, host::UnitSearch{home.path(), {home.path("user")}, {home.path("system")}, false});
  ASSERT_TRUE(service.found && service.system) << "the system unit that names the file is read";
  base::RunOptions o;
  readWithServiceEnvironment(o, service, text);
  const base::RunResult r = base::run({"caddy", "adapt", "--config", file, "--adapter", "caddyfile"}, o);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"body\":\"home=" + home.path("owner") + "|owner|owner-login|/bin/owner-shell|from-unit|\""))
      << "Caddy reads HOME, USER, LOGNAME and SHELL as this process has them, SITE_NAME as the system unit sets it and "
         "OWN_ONLY, which the unit does not set, unset";
}

}  // namespace
}  // namespace vandu::caddy
