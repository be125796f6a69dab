// The `app` tree: its children in order, public/private on the Caddyfile (checked by `caddy
// validate`), the registry commands and their push, and restart/status with a scripted systemctl.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/caddy_route.hpp"
#include "apps/registry.hpp"
#include "commands/app/app.hpp"
#include "commands/commands.hpp"
#include "output/io.hpp"
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using ::testing::HasSubstr;

TEST(AppTree, ChildrenInOrder) {
  auto app = newAppCmd();
  std::vector<std::string> names;
  for (const auto& c : app->children()) names.push_back(c->name());
  // The full list is compared, so adding, removing or moving a subcommand fails here until the
  // expected order is changed with it.
  EXPECT_EQ(names, (std::vector<std::string>{"create", "delete", "hide", "show", "public", "private", "rename", "set",
                                             "reorder", "db", "restart", "status", "logs", "probe", "ai",
                                             "refresh-lib"}));
  EXPECT_EQ(app->short_, "Manage apps on this instance");
}

// The instance's Caddyfile with two apps: as written (admin endpoint off), or with the admin
// endpoint left on, so that a reload through it is tried first.
std::string createdCaddyfile(bool adminOff = true) {
  // The options block has to come first, as Caddy accepts global options at the top of the file
  // alone. The second app's name begins with the first one's, so an edit of "notes" that matched
  // by prefix would also change "notes-x" and break the exact comparisons in the tests below.
  return std::string(adminOff ? "{\n    admin off\n}\n" : "") + ":3080 {\n" + apps::appRouteBlock("notes", 3082) + "\n" +
         apps::appRouteBlock("notes-x", 3083) + "\n    handle {\n        reverse_proxy 127.0.0.1:3081\n    }\n}\n";
}

// Opens and closes one app again and checks after each step what was written and what was run. The
// repeated commands show that asking for the state already in place changes nothing.
TEST(AppVisibility, PublicPrivateRoundTrip) {
  FakeAPI api;
  CliRunner cli(api);
  // Caddy's check of each text passes; a reload is never asked for.
  cli.bin().add("caddy").on("reload *", {.exitCode = 1});
  cli.bin().add("systemctl");
  std::string created = createdCaddyfile();
  cli.home().write("Caddyfile", created);

  auto pub = cli.run({"app", "public", "notes"});
  ASSERT_EQ(pub.exitCode, 0) << pub;
  EXPECT_EQ(pub.out, "✓ App \"notes\" is now PUBLIC — anyone can open /apps/notes/ without logging in\n");
  std::string opened = cli.home().read("Caddyfile");
  // The two lines are matched as neighbours, so this also proves that nothing, such as a login
  // check, stands between the opening of the handle block and the prefix being stripped.
  EXPECT_THAT(opened, HasSubstr("    handle @notes {\n        uri strip_prefix /apps/notes\n"));
  // The admin endpoint is off: no reload through it is tried, Caddy is restarted at once.
  for (const auto& call : cli.bin().calls("caddy")) EXPECT_NE(call.front(), "reload");
  // The complete list is compared: one restart and no other unit action.
  EXPECT_EQ(bench::unitActions(cli.bin().calls("systemctl")),
            (std::vector<std::vector<std::string>>{{"--user", "restart", "caddy.service"}}));
  auto valid = bench::caddyValidateFile(cli.home().path("Caddyfile"));
  EXPECT_EQ(valid.exitCode, 0) << valid;

  auto again = cli.run({"app", "public", "notes"});
  ASSERT_EQ(again.exitCode, 0) << again;
  EXPECT_EQ(again.out, "✓ App \"notes\" is already public\n");
  EXPECT_EQ(bench::unitActions(cli.bin().calls("systemctl")).size(), 1u);  // nothing written, nothing reloaded

  auto priv = cli.run({"app", "private", "notes"});
  ASSERT_EQ(priv.exitCode, 0) << priv;
  EXPECT_EQ(priv.out, "✓ App \"notes\" is now PRIVATE — visitors are redirected to login\n");
  // Making the app private again must give back the first text byte for byte, so the edit for
  // "public" may not reformat or lose anything it cannot restore.
  EXPECT_EQ(cli.home().read("Caddyfile"), created);
  EXPECT_EQ(cli.run({"app", "private", "notes"}).out, "✓ App \"notes\" is already private\n");
  valid = bench::caddyValidateFile(cli.home().path("Caddyfile"));
  EXPECT_EQ(valid.exitCode, 0) << valid;
}

TEST(AppVisibility, ReloadFailureWarnsAndErrors) {
  // A Caddyfile that leaves the admin endpoint on: the reload is tried first.
  FakeAPI api;
  CliRunner cli(api);
  // Failure is the default answer of this fake, with validate and adapt as exceptions. The edited
  // text therefore passes Caddy's check and gets written, and the reload is the step that breaks.
  cli.bin().add("caddy", {.out = "admin API refused\n", .exitCode = 1}).on("validate *", {}).on("adapt *", {});
  cli.bin().add("systemctl", {.out = "no user bus\n", .exitCode = 1});
  cli.home().write("Caddyfile", createdCaddyfile(false));
  auto r = cli.run({"app", "public", "notes"});
  // Caddy took neither way: the command fails instead of claiming the app is public, and the
  // edited file stays written for the next reload.
  EXPECT_EQ(r.exitCode, 1) << r;
  // The messages on standard output show the order: first the reload through the admin endpoint,
  // then the service restart. The trailing line end of each tool's output is dropped before it is
  // put into the message.
  EXPECT_EQ(r.out,
            "! caddy reload via admin API failed (admin API refused); restarting caddy service instead\n"
            "! caddy restart also failed: exit status 1 no user bus\n");
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         "\nCaddyfile updated but Caddy could not be reloaded or restarted: app \"notes\" is not public "
                         "until Caddy loads " + cli.home().path("Caddyfile") + "\n"));
  // The expected text comes from the same edit function with true for public, so this checks that
  // the command left that result on disk after the failure, not how the edit looks; the round trip
  // test above covers that.
  EXPECT_EQ(cli.home().read("Caddyfile"), apps::setCaddyAppAuth(createdCaddyfile(false), "notes", true).content);
  EXPECT_EQ(bench::unitActions(cli.bin().calls("systemctl")),
            (std::vector<std::vector<std::string>>{{"--user", "restart", "caddy.service"}}));

  // A restart that works is enough: the command succeeds after the reload's warning.
  cli.bin().add("systemctl");
  // The failed run left the app public in the file, which is why this command finds something to
  // change. Had the edit been rolled back, it would report "already private" and restart nothing.
  auto restarted = cli.run({"app", "private", "notes"});
  ASSERT_EQ(restarted.exitCode, 0) << restarted;
  EXPECT_EQ(restarted.out,
            "! caddy reload via admin API failed (admin API refused); restarting caddy service instead\n"
            "✓ App \"notes\" is now PRIVATE — visitors are redirected to login\n");
  EXPECT_EQ(cli.home().read("Caddyfile"), createdCaddyfile(false));

  // The file is kept for comparison, because a name without a route must be refused without any
  // write.
  std::string before = cli.home().read("Caddyfile");
  auto none = cli.run({"app", "public", "other"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_THAT(none.err, ::testing::EndsWith("\nno Caddy route for app \"other\" (created with `vandu app create`?)\n"));
  EXPECT_EQ(cli.home().read("Caddyfile"), before);

  // With the admin endpoint off the reload cannot work and is not tried: only the restart, and
  // only its failure, is reported.
  cli.home().write("Caddyfile", createdCaddyfile());
  cli.bin().add("systemctl", {.out = "no user bus\n", .exitCode = 1});
  // The earlier runs in this test did call "caddy reload". Without clearing the record the loop
  // below would find those calls and fail.
  cli.bin().clearCalls();
  auto adminOff = cli.run({"app", "public", "notes"});
  EXPECT_EQ(adminOff.exitCode, 1) << adminOff;
  // The wording differs from the case above: it says "failed", not "also failed", because no
  // reload was tried before the restart.
  EXPECT_EQ(adminOff.out, "! caddy restart failed: exit status 1 no user bus\n");
  for (const auto& call : cli.bin().calls("caddy")) EXPECT_NE(call.front(), "reload");

  // A fresh home without a Caddyfile: the command must stop with the read error.
  CliRunner bare(api);
  auto missing = bare.run({"app", "private", "notes"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr("read Caddyfile: open "));
}

void seedRegistry(CliRunner& cli) {
  // Three visible tiles with orders 0, 1 and 2, so that hiding, removing or moving one gives a
  // result that differs from the start. They are saved straight to the registry file, which sends
  // no push, so the counts of PUT requests in the tests start from zero.
  apps::SaveUserApps(cli.home().path(), {
      {.Slug = "a", .Name = "A", .Icon = "1", .Color = "green", .Order = 0, .VisibleOnHome = true, .CreatedAt = "t"},
      {.Slug = "b", .Name = "B", .Icon = "2", .Color = "green", .Order = 1, .VisibleOnHome = true, .CreatedAt = "t"},
      {.Slug = "c", .Name = "C", .Icon = "3", .Color = "green", .Order = 2, .VisibleOnHome = true, .CreatedAt = "t"},
  });
}

// Runs each registry command once against one shared registry and checks three things per run: the
// message, the changed field in the file, and the single push that follows. Afterwards it checks
// that failing commands push nothing.
TEST(AppRegistryCommands, ChangeTheRegistryAndPushIt) {
  FakeAPI api;
  api.on("PUT", "/api/v1/my/custom_apps", 200, "{}");
  CliRunner cli(api);
  seedRegistry(cli);
  // The domain has to be there before the first command, since without it no push is sent. Its
  // line end must not reach the request.
  cli.home().write(".vandu/domain", "box.example\n");

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string registryCheck;  // slug:field=value after the run
  };
  // The rows build on each other, so their order matters: "show" undoes "hide", and the final
  // order is checked after the loop. Rename stores the name without its outer blanks, yet the
  // message repeats the argument as typed. In the reorder row the unknown "x" and the second "c"
  // are ignored.
  const Case cases[] = {
      {{"app", "hide", "b"}, "✓ Updated \"b\"\n", "b:visible_on_home=false"},
      {{"app", "show", "b"}, "✓ Updated \"b\"\n", "b:visible_on_home=true"},
      {{"app", "rename", "a", "  Alpha "}, "✓ Renamed \"a\" → \"  Alpha \"\n", "a:name=\"Alpha\""},
      {{"app", "set", "c", "--icon", "🐝", "--color", "amber"}, "✓ Updated tile for \"c\"\n", "c:color=\"amber\""},
      {{"app", "reorder", "c", "x", "c"}, "✓ Reordered dashboard tiles\n", "c:order=0"},
  };
  size_t puts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = cli.run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.out);
    auto reg = nlohmann::json::parse(cli.home().read(".vandu/home/user-apps.json"));
    // Takes the check apart: for a:name="Alpha" the slug is "a", the "=" stands at index 6, so the
    // field is the 6 - 1 - 1 = 4 characters from index 2, "name".
    auto slug = c.registryCheck.substr(0, c.registryCheck.find(':'));
    auto field = c.registryCheck.substr(slug.size() + 1, c.registryCheck.find('=') - slug.size() - 1);
    // The value is parsed as JSON so that types count as well: false is a boolean, 0 a number, and
    // a text needs its quotes.
    auto value = nlohmann::json::parse(c.registryCheck.substr(c.registryCheck.find('=') + 1));
    for (const auto& e : reg) {
      if (e["slug"] == slug) {
        EXPECT_EQ(e[field], value);
      }
    }
    // The counter rises once per run, so both a missing push and a doubled one fail. ASSERT is
    // used because the next line reads the last request, which has to exist.
    ASSERT_EQ(api.count("PUT", "/api/v1/my/custom_apps"), ++puts);
    auto body = api.last("PUT", "/api/v1/my/custom_apps").json();
    EXPECT_EQ(body["instance_domain"], "box.example");
    // The push carries the whole registry, not just the changed entry, and a hidden app stays in
    // it: the count is 3 after "hide" too.
    EXPECT_EQ(body["custom_apps"].size(), 3u);
  }
  auto reg = nlohmann::json::parse(cli.home().read(".vandu/home/user-apps.json"));
  // Slugs not named in the reorder keep their relative order behind the named one: a, b, c becomes
  // c, a, b. The array in the file follows the new order, not just the "order" fields.
  EXPECT_EQ(reg[0]["slug"], "c");
  EXPECT_EQ(reg[1]["slug"], "a");
  EXPECT_EQ(reg[2]["slug"], "b");

  // Unknown slugs fail and push nothing.
  for (std::vector<std::string> args : {std::vector<std::string>{"app", "hide", "zzz"},
                                         std::vector<std::string>{"app", "rename", "zzz", "Z"},
                                         std::vector<std::string>{"app", "set", "zzz", "--icon", "x"}}) {
    auto r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, ::testing::EndsWith("\napp \"zzz\" not found in registry\n"));
  }
  // The counter still holds the number of successful runs, so an equal count means none of the
  // three failing commands sent anything.
  EXPECT_EQ(api.count("PUT", "/api/v1/my/custom_apps"), puts);
  // The slug is unknown here and in the next check, yet the message is about the options: those
  // are checked before the registry is searched.
  EXPECT_THAT(cli.run({"app", "set", "zzz"}).err,
              ::testing::EndsWith("\npass at least one of --icon, --color, --description\n"));
  EXPECT_THAT(cli.run({"app", "set", "zzz", "--color", "teal"}).err,
              ::testing::EndsWith("\ninvalid color \"teal\" (allowed: purple, green, amber, pink, cyan, sand)\n"));
  EXPECT_THAT(cli.run({"app", "rename", "a", "   "}).err, ::testing::EndsWith("\nname cannot be blank\n"));
}

// The registry file is what counts and the push is an extra: neither a missing domain nor a server
// error may turn a local change into a failed command.
TEST(AppRegistryCommands, FailedPushOnlyWarnsAndNoDomainSendsNothing) {
  FakeAPI api;
  api.on("PUT", "/api/v1/my/custom_apps", 500, R"({"error":"down"})");
  CliRunner cli(api);
  seedRegistry(cli);
  auto quiet = cli.run({"app", "hide", "a"});
  ASSERT_EQ(quiet.exitCode, 0) << quiet;
  // The fake would answer a push with 500, so the count shows that no request was made, rather
  // than that one failed quietly.
  EXPECT_EQ(api.count("PUT", "/api/v1/my/custom_apps"), 0u);

  cli.home().write(".vandu/domain", "box.example\n");
  auto r = cli.run({"app", "show", "a"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("! could not sync apps to vandu.example/home (will retry on next metrics push): put "
                               "custom_apps: "));
  EXPECT_THAT(r.out, HasSubstr("✓ Updated \"a\"\n"));

  // An empty registry goes out as null.
  api.on("PUT", "/api/v1/my/custom_apps", 200, "{}");
  cli.home().write(".vandu/home/user-apps.json", "[]\n");
  // Reorder ignores slugs it does not know, so it succeeds on an empty registry, where hide,
  // rename and set would report the app as not found.
  EXPECT_EQ(cli.run({"app", "reorder", "a"}).exitCode, 0);
  EXPECT_TRUE(api.last("PUT", "/api/v1/my/custom_apps").json()["custom_apps"].is_null());
}

// Follows one app through its deletion: a refused option, the full removal with one failing step,
// a second run with nothing left, a leftover unit, and unusual names. The steps share one home and
// depend on the state left by those before.
TEST(AppDelete, RegistryFirstThenEveryTrace) {
  FakeAPI api;
  api.on("PUT", "/api/v1/my/custom_apps", 200, "{}");
  CliRunner cli(api);
  seedRegistry(cli);
  cli.home().write(".vandu/domain", "box.example\n");
  // Stopping this one unit fails while the other systemctl calls succeed, to show that the
  // deletion carries on after a failed step.
  cli.bin().add("systemctl").on("--user stop -- b.service", {.out = "not loaded\n", .exitCode = 5});
  cli.home().write(".config/systemd/user/b.service", "[Unit]\n");
  cli.home().write("apps/b/server.js", "x");
  // An app whose name begins with the deleted one's. It has its own folder, mount line and route,
  // and all three must survive, so a removal that matched by prefix would be caught.
  cli.home().write("apps/b-2/server.js", "y");
  cli.home().write("api-server.js", "app.use('/apps/b', s);\napp.use('/apps/b-2', t);\napp.listen(3081);");
  const std::string caddyfile = "{\n    admin off\n}\n:3080 {\n" + apps::appRouteBlock("b", 3082) + "\n" +
                                apps::appRouteBlock("b-2", 3083) + "\n    handle {\n        reverse_proxy 127.0.0.1:3081\n    }\n}\n";
  cli.home().write("Caddyfile", caddyfile);

  // Dropping the database is not built: asking for it is refused before anything changes.
  const std::string registryBefore = cli.home().read(".vandu/home/user-apps.json");
  auto drop = cli.run({"app", "delete", "b", "--keep-data=false"});
  EXPECT_EQ(drop.exitCode, 1) << drop;
  EXPECT_THAT(drop.err, ::testing::EndsWith("\n--keep-data=false is not supported: the app's PostgreSQL database is "
                                            "always kept (nothing was changed)\n"));
  EXPECT_EQ(drop.out, "");
  // The checks from here to the push count go through the traces one by one: registry, units,
  // folder, routes and server. The refusal has to come before the first of them is touched.
  EXPECT_EQ(cli.home().read(".vandu/home/user-apps.json"), registryBefore);
  EXPECT_TRUE(cli.bin().calls("systemctl").empty());
  EXPECT_TRUE(cli.home().exists(".config/systemd/user/b.service"));
  EXPECT_TRUE(cli.home().exists("apps/b/server.js"));
  EXPECT_EQ(cli.home().read("Caddyfile"), caddyfile);
  EXPECT_EQ(api.count("PUT", "/api/v1/my/custom_apps"), 0u);

  auto r = cli.run({"app", "delete", "b"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The tile goes first, and the failed stop is a warning between two successes, with exit 0 at
  // the end.
  EXPECT_EQ(r.out,
            "✓ Removed \"b\" from dashboard registry\n"
            "! stop b.service failed: exit status 5\n"
            "✓ App \"b\" deleted\n");
  // What systemctl itself printed goes indented to standard error, apart from the warning on
  // standard output.
  EXPECT_THAT(r.err, ::testing::EndsWith("\n    not loaded\n"));
  // The order matters: the unit is stopped and disabled while its file is still known to systemd,
  // daemon-reload then makes systemd take note of the change, and Caddy comes last, for the edited
  // routes. Disable runs although stop failed.
  EXPECT_EQ(bench::unitActions(cli.bin().calls("systemctl")), (std::vector<std::vector<std::string>>{
                                               {"--user", "stop", "--", "b.service"},
                                               {"--user", "disable", "--", "b.service"},
                                               {"--user", "daemon-reload"},
                                               {"--user", "reload", "caddy.service"}}));
  auto reg = nlohmann::json::parse(cli.home().read(".vandu/home/user-apps.json"));
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[1]["slug"], "c");
  // The orders are closed up after a removal: "c" moves from 2 to 1, leaving no gap where "b" was.
  EXPECT_EQ(reg[1]["order"], 1);
  EXPECT_FALSE(cli.home().exists(".config/systemd/user/b.service"));
  EXPECT_FALSE(cli.home().exists("apps/b"));
  EXPECT_TRUE(cli.home().exists("apps/b-2/server.js"));
  // The mount line goes together with its line end, and the line for '/apps/b-2' stays, although
  // it also starts with '/apps/b'.
  EXPECT_EQ(cli.home().read("api-server.js"), "app.use('/apps/b-2', t);\napp.listen(3081);");
  EXPECT_EQ(cli.home().read("Caddyfile"), apps::removeCaddyAppRoute(caddyfile, "b").content);
  // The line above compares with the remover's own result, so this one checks separately that the
  // neighbour's matcher is still there.
  EXPECT_THAT(cli.home().read("Caddyfile"), ::testing::HasSubstr("    @b-2 path /apps/b-2 /apps/b-2/*\n"));
  EXPECT_EQ(api.count("PUT", "/api/v1/my/custom_apps"), 1u);
  EXPECT_EQ(api.last("PUT", "/api/v1/my/custom_apps").json()["custom_apps"].size(), 2u);

  // Again: nothing of the app is left, so there is nothing to delete: an error naming it.
  cli.bin().clearCalls();
  // Giving --keep-data outright is accepted, unlike --keep-data=false; the run fails just because
  // no trace of the app is left.
  auto again = cli.run({"app", "delete", "b", "--keep-data"});
  EXPECT_EQ(again.exitCode, 1) << again;
  EXPECT_EQ(again.out, "");
  EXPECT_THAT(again.err, ::testing::EndsWith("app \"b\" not found (no folder ~/apps/b, no b.service unit and no "
                                             "dashboard tile)\n"));
  EXPECT_TRUE(cli.bin().calls("systemctl").empty());

  // A leftover without a registry entry (a unit file here): a warning, and the clean-up runs.
  cli.home().write(".config/systemd/user/b.service", "[Unit]\n");
  auto leftover = cli.run({"app", "delete", "b"});
  ASSERT_EQ(leftover.exitCode, 0) << leftover;
  EXPECT_THAT(leftover.out, ::testing::StartsWith(
                                "! app \"b\" was not in the registry; cleaning up any leftover resources anyway\n"));
  EXPECT_THAT(leftover.out, ::testing::EndsWith("✓ App \"b\" deleted\n"));
  EXPECT_FALSE(cli.home().exists(".config/systemd/user/b.service"));

  // A name that starts with "-" stays a unit name for systemctl, never an option.
  cli.bin().clearCalls();
  cli.home().write(".config/systemd/user/-now.service", "[Unit]\n");
  // The first "--" ends the options of this command line, so "-now" arrives as the app's name. The
  // "--" in the expected systemctl calls does the same job one level down, where "-now.service"
  // would otherwise be read as an option.
  auto dashed = cli.run({"app", "delete", "--", "-now"});
  ASSERT_EQ(dashed.exitCode, 0) << dashed;
  EXPECT_EQ(bench::unitActions(cli.bin().calls("systemctl")), (std::vector<std::vector<std::string>>{
                                               {"--user", "stop", "--", "-now.service"},
                                               {"--user", "disable", "--", "-now.service"},
                                               {"--user", "daemon-reload"},
                                               {"--user", "reload", "caddy.service"}}));

  // Names that could reach outside the app's files are refused before anything changes.
  const size_t calls = bench::unitActions(cli.bin().calls("systemctl")).size();
  // Each of these breaks the rule in its own way: no characters at all, a path out of the folder,
  // a dot, and an upper-case letter. "../c" and "C" resemble the existing app "c", which must
  // still be registered afterwards.
  for (const char* bad : {"", "../c", "c.old", "C"}) {
    auto refused = cli.run({"app", "delete", bad});
    EXPECT_EQ(refused.exitCode, 1) << bad;
    EXPECT_THAT(refused.err, ::testing::EndsWith(fmt::format(
                                 "app name must be lowercase alphanumeric with hyphens only: \"{}\"\n", bad)));
  }
  // Equal to the count taken before the loop: no refused name led to a unit action.
  EXPECT_EQ(bench::unitActions(cli.bin().calls("systemctl")).size(), calls);
  EXPECT_EQ(nlohmann::json::parse(cli.home().read(".vandu/home/user-apps.json")).size(), 2u);
}

// Runs restart and status in text and JSON form against a fake systemctl that answers per unit,
// covering an active unit, a failed one, one that systemd does not know, and an invalid name.
TEST(AppService, RestartAndStatusOutputs) {
  FakeAPI api;
  CliRunner cli(api);
  // Status accepts a name when some trace of the app exists: "notes" has a folder, "broken" a unit
  // file. "nope" gets neither, and its restart still reaches systemctl, whose own message is then
  // reported.
  cli.home().write("apps/notes/server.js", "x");
  cli.home().write(".config/systemd/user/broken.service", "[Unit]\n");
  auto& sys = cli.bin();
  sys.add("journalctl", {.out = "line 1\nline 2\nboom\n"});
  // systemctl is-active exits with 3 for a unit that is not active, so the state has to be taken
  // from the output even when the exit code is not zero.
  sys.add("systemctl").on("--user is-active notes.service", {.out = "active\n"})
      .on("--user is-active broken.service", {.out = "failed\n", .exitCode = 3})
      .on("--user restart nope.service", {.out = "Unit nope.service not found.\n", .exitCode = 5});

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  };
  // Status reports a failed unit with exit 0, as the question was answered. The journal's last
  // lines appear just for the unit that is not active: after "---" in text, and as journal_tail
  // without the final line end in JSON. Restart trims blanks around the name before using it.
  const Case cases[] = {
      {{"app", "restart", " notes "}, 0, "✓ notes.service active\n", ""},
      {{"app", "restart", "notes", "-o", "json"}, 0, "{\n  \"app\": \"notes\",\n  \"state\": \"active\"\n}\n", ""},
      {{"app", "restart", "nope"}, 1, "", "restart failed: exit status 5: Unit nope.service not found.\n"},
      {{"app", "restart", "9lives"}, 1, "",
       "invalid app name \"9lives\" (lowercase letters, digits, hyphens; must start with a letter)\n"},
      {{"app", "status", "notes"}, 0, "active\n", ""},
      {{"app", "status", "notes", "-o", "json"}, 0, "{\n  \"app\": \"notes\",\n  \"state\": \"active\"\n}\n", ""},
      {{"app", "status", "broken"}, 0, "failed\n---\nline 1\nline 2\nboom\n", ""},
      {{"app", "status", "broken", "-o", "json"}, 0,
       "{\n  \"app\": \"broken\",\n  \"journal_tail\": \"line 1\\nline 2\\nboom\",\n  \"state\": \"failed\"\n}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, ::testing::EndsWith(c.err));
  }
  // The last journalctl call belongs to the final row, the JSON status of "broken", and it asks
  // for three lines of that unit's journal.
  EXPECT_THAT(sys.calls("journalctl").back(),
              ::testing::ElementsAre("--user", "-u", "broken.service", "--no-pager", "-n", "3"));
}

// A name with no trace of an app is an error naming it, with nothing run: status does not print
// systemd's "inactive", logs not journalctl's "-- No entries --", delete not "deleted". Any one
// trace of the app makes the name known.
// The help names the default of --keep-data once, as the flag table adds it.
TEST(AppDelete, KeepDataHelpNamesItsDefaultOnce) {
  CliRunner cli;
  auto r = cli.run({"app", "delete", "--help"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("keep the app's PostgreSQL database (dropping is irreversible) (default true)\n"));
  // The first and the last find giving the same position means that the text occurs once. The
  // check above has already shown that it occurs at all.
  EXPECT_EQ(r.out.find("default true"), r.out.rfind("default true")) << r.out;
}

// First gives a name that merely resembles existing traces to status, logs and delete, then shows
// that each kind of trace is enough on its own to make a name known.
TEST(AppService, StatusLogsAndDeleteOfAnAppThatDoesNotExist) {
  FakeAPI api;
  api.on("PUT", "/api/v1/my/custom_apps", 200, "{}");
  CliRunner cli(api);
  seedRegistry(cli);
  cli.home().write(".vandu/domain", "box.example\n");
  cli.home().write("apps/other/server.js", "x");
  // The mount line here and the route below belong to names that begin with "nosuch", so a search
  // by prefix would take them for traces of "nosuch" itself.
  cli.home().write("api-server.js", "app.use('/apps/nosuch-2', s);\n");
  cli.home().write("Caddyfile", ":3080 {\n" + apps::appRouteBlock("nosuch-3", 3084) + "\n}\n");
  // The fakes have plausible answers ready. A command that skipped the check for existence would
  // print them, and the empty standard output and the empty call lists would catch it.
  cli.bin().add("systemctl", {.out = "inactive\n", .exitCode = 3});
  cli.bin().add("journalctl", {.out = "-- No entries --\n"});
  const std::string registry = cli.home().read(".vandu/home/user-apps.json");
  const std::string notFound =
      "app \"nosuch\" not found (no folder ~/apps/nosuch, no nosuch.service unit and no dashboard tile)\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"app", "status", "nosuch"},
                                                               {"app", "status", "nosuch", "-o", "json"},
                                                               {"app", "logs", "nosuch"},
                                                               {"app", "logs", "nosuch", "-o", "json"},
                                                               {"app", "delete", "nosuch"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::EndsWith(notFound));
  }
  EXPECT_TRUE(cli.bin().calls("systemctl").empty());
  EXPECT_TRUE(cli.bin().calls("journalctl").empty());
  EXPECT_EQ(cli.home().read(".vandu/home/user-apps.json"), registry);
  EXPECT_EQ(api.count("PUT", "/api/v1/my/custom_apps"), 0u);

  // Each trace on its own: a registry entry (a), a folder (other), a unit file, the dashboard
  // server's mount line, the Caddy route.
  cli.home().write(".config/systemd/user/nosuch-1.service", "[Unit]\n");
  for (const char* known : {"a", "other", "nosuch-1", "nosuch-2", "nosuch-3"}) {
    auto r = cli.run({"app", "status", known});
    // The fake systemctl exits with 3, but for a known app "inactive" is a valid answer, so status
    // ends with 0.
    EXPECT_EQ(r.exitCode, 0) << known << r;
    EXPECT_EQ(r.out, "inactive\n---\n-- No entries --\n") << known;
  }
}

// The 10-second bound of restart, on a clock that only pretends to sleep.
TEST(AppService, RestartGivesUpAfterTenSecondsOfPolls) {
  // A plain script: it answers every one of the 41 polls quickly.
  bench::TempDir bin;
  // The unit calls start with --user, so the action is the second argument. Every other action
  // exits with 0, which lets the restart itself succeed and leaves the endless "activating" as the
  // reason for the failure.
  bench::writeFile(bin.path("systemctl"), "#!/bin/sh\n[ \"$2\" = is-active ] && { echo activating; exit 3; }\nexit 0\n",
                   0755);
  bench::ScopedEnv env;
  // The script's folder stands first in PATH, so it is found before any systemctl of the machine.
  env.set("PATH", bin.path() + ":/usr/bin:/bin");

  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::chrono::milliseconds> sleeps;
  // Sleeping moves the pretended time forward by the same amount, so the bound is reached at once
  // in real time. The lambdas refer to now and sleeps, which therefore have to outlive the clock.
  base::Clock clock{.now = [&] { return now; },
                    .wallNow = [] { return std::chrono::system_clock::now(); },
                    .sleep = [&](std::chrono::milliseconds d) {
                      sleeps.push_back(d);
                      now += d;
                    }};
  // The pretended time is not set back between the two rounds, so the second one passes just if
  // the bound is measured from the start of each restart.
  for (bool json : {false, true}) {
    sleeps.clear();
    output::StringIO cap;
    // The command function is called directly with its own context, because that is how the
    // pretended clock gets in.
    RunContext ctx{.io = cap.io(), .json = json, .clock = clock};
    try {
      runAppRestart(ctx, "notes");
      FAIL() << "succeeded";
    } catch (const Error& e) {
      // The details appear once in each form: in text the warning on standard output names unit
      // and state and the error stays short, while in JSON the output is the plain state object
      // and the error carries the sentence.
      EXPECT_STREQ(e.what(), json ? "unit notes.service did not become active within 10s (state=activating)"
                                  : "not active");
    }
    // 40 sleeps of 250 ms make 10 s. With one poll before the first sleep and one after each, that
    // gives the 41 polls.
    EXPECT_EQ(sleeps.size(), 40u);
    EXPECT_EQ(sleeps.front(), std::chrono::milliseconds(250));
    EXPECT_EQ(cap.out(), json ? "{\n  \"app\": \"notes\",\n  \"state\": \"activating\"\n}\n"
                              : "! notes.service state=activating after 10s\n");
  }
}

}  // namespace
}  // namespace vandu::commands
