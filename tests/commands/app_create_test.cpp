// `vandu app create` in a private network: real fuser with two ports held, a real PostgreSQL
// cluster for createdb and init.sql, the route checked by `caddy validate` and served by a real
// `caddy run` (the gate redirects a visitor, a crawler reaches the app), the registry push, and
// an adopting second run that keeps what exists and lays down what is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "buildinfo.hpp"
#include "support/app_database.hpp"
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::NetProcess;
using bench::FakeAPI;
using bench::RunOptions;
using bench::RunResult;
using bench::Sandbox;
using ::testing::HasSubstr;
using ::testing::Not;

// The instance's Caddyfile as the test starts it: the base site, the dashboard's sign-in check
// on 3081 answered by a redirect to the login page, its link-preview listener (a Unix socket in
// the home) by a marker.
constexpr const char* kCaddyfile =
    "{\n"
    "    admin off\n"
    "}\n"
    ":3080 {\n"
    "    handle /gateway* {\n"
    "        reverse_proxy 127.0.0.1:3000\n"
    "    }\n"
    "    handle {\n"
    "        reverse_proxy 127.0.0.1:3081\n"
    "    }\n"
    "}\n"
    "http://127.0.0.1:3081 {\n"
    "    handle /login/* {\n"
    "        respond \"login page\" 200\n"
    "    }\n"
    "    handle {\n"
    "        redir * /login/?return={http.request.header.X-Forwarded-Uri} 302\n"
    "    }\n"
    "}\n"
    "http:// {\n"
    "    bind unix/{$HOME}/.vandu/run/dashboard-preview.sock\n"
    "    respond \"preview of {path}\" 200\n"
    "}\n";

// Holds a listening socket on the sandbox's loopback.
int listenInside(const Sandbox& box, int port) {
  int fd = -1;
  box.inNetwork([&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
  });
  return fd;
}


std::string treeListing(const std::string& dir) {
  std::string out;
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    out += p.substr(dir.size());
    if (std::filesystem::is_regular_file(p)) out += " " + bench::readFile(p);
    out += "\n";
  }
  return out;
}

TEST(AppCreate, ScaffoldsAnAppAndAdoptsItAgain) {
  for (const char* need : {"/usr/bin/caddy", "/usr/bin/fuser"}) {
    if (::access(need, X_OK) != 0) GTEST_SKIP() << need << " is not installed (scripts/install-deps.sh installs it)";
  }
  VANDU_REQUIRE_APP_DATABASE(pg);
  const Sandbox& box = pg.sandbox();
  FakeAPI api({.sandbox = &box});
  api.on("PUT", "/api/v1/my/custom_apps", 200, "{}");
  int held1 = listenInside(box, 3082), held2 = listenInside(box, 3083);

  CliRunner cli(api);
  cli.options().inSandbox = &box;
  cli.options().timeout = std::chrono::seconds(60);
  cli.home().write("Caddyfile", kCaddyfile);
  cli.home().write("api-server.js", "const app = express();\napp.listen(3081, '127.0.0.1');\n");
  cli.home().write(".vandu/domain", "box.example\n");
  cli.bin().add("npm", {.out = "added 389 packages\n"});
  cli.bin().add("systemctl");

  // Nothing answers on 3080 yet: every step but the self-test works, and the run says the app is
  // not ready.
  RunResult r = cli.run({"app", "create", "notes"});
  ASSERT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.out, HasSubstr("Creating app \"notes\" on port 3084...\n"));
  EXPECT_THAT(r.out, HasSubstr("✓ Files created\n"));
  EXPECT_THAT(r.out, HasSubstr("Installing dependencies...\nadded 389 packages\n✓ Dependencies installed\n"));
  EXPECT_THAT(r.out, HasSubstr("Creating database...\n✓ Database created\n"));
  // The admin endpoint of this Caddy is off: the service is restarted at once, with no report of
  // a reload that could not work.
  EXPECT_THAT(r.out, HasSubstr("Reloading Caddy...\n✓ Caddy restarted\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("caddy reload failed")));
  EXPECT_THAT(r.out, HasSubstr("✓ Service started\n"));
  EXPECT_THAT(r.out, HasSubstr("✓ Dashboard tile added\n"));
  EXPECT_THAT(r.out, HasSubstr("! Self-test: could not reach Caddy at http://127.0.0.1:3080/apps/notes/: "));
  EXPECT_THAT(r.out, Not(HasSubstr("ready!")));
  EXPECT_THAT(r.err, ::testing::EndsWith("App \"notes\" is not ready — failed steps: Self-test\n"));

  // The project, with the password only in .env (0600).
  EXPECT_EQ(cli.home().read("apps/notes/.env"), std::string("PORT=3084\nPGPASSWORD=") + buildinfo::DashboardDBPassword + "\n");
  EXPECT_EQ(bench::fileMode(cli.home().path("apps/notes/.env")), 0600);
  EXPECT_EQ(bench::fileMode(cli.home().path("apps/notes/server.js")), 0644);
  EXPECT_TRUE(std::filesystem::is_directory(cli.home().path("apps/notes/uploads")));
  EXPECT_THAT(cli.home().read("apps/notes/tests/smoke.test.js"), HasSubstr("'3184'"));

  // npm in the app folder; the unit enabled and started.
  EXPECT_EQ(cli.bin().calls("npm"), (std::vector<std::vector<std::string>>{{"install"}}));
  EXPECT_EQ(bench::unitActions(cli.bin().calls("systemctl")),
            (std::vector<std::vector<std::string>>{{"--user", "restart", "caddy.service"},
                                                   {"--user", "daemon-reload"},
                                                   {"--user", "enable", "notes.service"},
                                                   {"--user", "start", "notes.service"},
                                                   {"--user", "is-active", "notes.service"},
                                                   {"--user", "is-active", "notes.service"},
                                                   {"--user", "restart", "vandu-api.service"}}));
  EXPECT_EQ(cli.home().read(".config/systemd/user/notes.service"),
            "[Unit]\nDescription=notes\n\n[Service]\nWorkingDirectory=" + cli.home().path("apps/notes") +
                "\nExecStart=/usr/bin/node server.js\nRestart=always\nEnvironment=PORT=3084\nRestartSec=5\n\n"
                "[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(cli.home().read("api-server.js"),
            "const app = express();\n\napp.use('/apps/notes', express.static('/home/openclaw/apps/notes/public'));\n"
            "app.listen(3081, '127.0.0.1');\n");

  // The database exists and belongs to vandu.
  EXPECT_EQ(pg.psqlAsPostgres("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'notes'").out, "vandu\n");

  // The registry entry and its push.
  auto reg = nlohmann::json::parse(cli.home().read(".vandu/home/user-apps.json"));
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["slug"], "notes");
  EXPECT_EQ(reg[0]["name"], "Notes");
  EXPECT_EQ(reg[0]["icon"], "\U0001F5FA\uFE0F");
  EXPECT_EQ(reg[0]["color"], "green");
  EXPECT_EQ(reg[0]["description"], "Custom app");
  EXPECT_EQ(reg[0]["order"], 0);
  EXPECT_EQ(reg[0]["visible_on_home"], true);
  auto put = api.last("PUT", "/api/v1/my/custom_apps").json();
  EXPECT_EQ(put["instance_domain"], "box.example");
  EXPECT_EQ(put["custom_apps"][0]["slug"], "notes");

  // The route: valid, and served.
  std::string caddyfile = cli.home().read("Caddyfile");
  EXPECT_THAT(caddyfile, HasSubstr("    handle @notes {\n        forward_auth 127.0.0.1:3081 {\n"));
  EXPECT_LT(caddyfile.find("@notes_bot"), caddyfile.find("    handle {\n"));
  auto valid = bench::caddyValidateFile(cli.home().path("Caddyfile"));
  EXPECT_EQ(valid.exitCode, 0) << valid;
  {
    std::filesystem::create_directories(cli.home().path(".vandu/run"));
    NetProcess caddy(box, {"/usr/bin/caddy", "run", "--adapter", "caddyfile", "--config", cli.home().path("Caddyfile")},
                     cli.home().path());
    bench::HttpResult anon;
    // Until Caddy listens on every site (502: the sign-in check's site is not up yet).
    bench::pollUntil(
        [&] {
          anon = bench::httpRequest("GET", "http://127.0.0.1:3080/apps/notes/", "", {.sandbox = &box});
          return anon.status != 0 && anon.status != 502;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    EXPECT_EQ(anon.status, 302) << anon.error << anon.body;
    EXPECT_EQ(anon.header("Location"), "/login/?return=/apps/notes/");
    auto bot = bench::httpRequest("GET", "http://127.0.0.1:3080/apps/notes/", "",
                                  {.headers = {{"User-Agent", "Mozilla/5.0 (compatible; Slackbot 1.0)"}}, .sandbox = &box});
    // A crawler gets the page through the dashboard's preview, never from the app directly; its
    // API and other methods meet the login like everyone.
    EXPECT_EQ(bot.status, 200);
    EXPECT_EQ(bot.body, "preview of /apps/notes/");
    const bench::HttpOptions asBot{.headers = {{"User-Agent", "Slackbot"}}, .sandbox = &box};
    EXPECT_EQ(bench::httpRequest("GET", "http://127.0.0.1:3080/apps/notes/api/x", "", asBot).status, 302);
    EXPECT_EQ(bench::httpRequest("POST", "http://127.0.0.1:3080/apps/notes/", "x", asBot).status, 302);

    // With Caddy up (still without the new route: its reload failed), the self-test of a second
    // app follows the redirect to the login page and passes.
    RunResult second = cli.run({"app", "create", "bee-log", "--port", "3090"});
    ASSERT_EQ(second.exitCode, 0) << second;
    EXPECT_THAT(second.out, HasSubstr("✓ Self-test passed: Caddy returned HTTP "));
    EXPECT_THAT(second.out, HasSubstr("✓ App \"bee-log\" ready!\n  Directory: ~/apps/bee-log/\n  Port:      3090\n"
                                      "  URL:       /apps/bee-log/\n"
                                      "  Next: edit public/index.html, public/app.js, server.js, init.sql\n"
                                      "  Test: cd ~/apps/bee-log && npm test\n"));

    // Adopting (with Caddy still up, so the self-test passes): the port of the unit wins over
    // --port, and nothing that exists changes.
    std::string before = treeListing(cli.home().path("apps/notes"));
    std::string caddyBefore = cli.home().read("Caddyfile");
    std::string serverBefore = cli.home().read("api-server.js");
    std::string regBefore = cli.home().read(".vandu/home/user-apps.json");
    cli.home().write("apps/notes/public/index.html", "my own page");
    const std::string appJs = cli.home().read("apps/notes/public/app.js");
    std::filesystem::remove(cli.home().path("apps/notes/public/app.js"));
    std::filesystem::remove(cli.home().path("apps/notes/jest.config.js"));
    RunResult again = cli.run({"app", "create", "notes", "--port", "3099"});
    ASSERT_EQ(again.exitCode, 0) << again;
    EXPECT_THAT(again.out, HasSubstr("Adopting existing app directory ~/apps/notes/ (keeping your files; adding route, "
                                     "tile, and service)...\nCreating app \"notes\" on port 3084...\n"
                                     "! --port 3099 not used: the app keeps port 3084, which its unit "
                                     "~/.config/systemd/user/notes.service records (change that unit's Environment=PORT= "
                                     "line to move the app)\n"));
    EXPECT_THAT(again.out, HasSubstr("✓ Scaffold filled in (your existing files kept)\n"));
    EXPECT_EQ(cli.home().read("apps/notes/public/index.html"), "my own page");
    // Missing template files are laid down again, under public/ too.
    EXPECT_EQ(cli.home().read("apps/notes/public/app.js"), appJs);
    EXPECT_TRUE(cli.home().exists("apps/notes/jest.config.js"));
    EXPECT_EQ(cli.home().read("Caddyfile"), caddyBefore);
    EXPECT_EQ(cli.home().read("api-server.js"), serverBefore);
    EXPECT_EQ(cli.home().read(".vandu/home/user-apps.json"), regBefore);
    EXPECT_THAT(cli.home().read(".config/systemd/user/notes.service"), HasSubstr("Environment=PORT=3084\n"));
    (void)before;

    // The app's init.sql reaches the database whole, as one command, in one transaction: a file
    // that is refused (a psql meta-command, COMMIT inside it, more than one command holds) or that
    // fails leaves nothing of it behind, is named with the reason and psql's error, and the app
    // is not ready; a leading byte-order mark is dropped; a fixed file loads on the next run.
    auto tables = [&](const std::string& names) {
      return pg.psqlAsPostgres("SELECT count(*) FROM pg_tables WHERE tablename IN (" + names + ")", "notes").out;
    };
    const std::string fixIt = "; nothing of it ran — fix it and run `vandu app create notes` again\n";
    std::string big = "CREATE TABLE huge (x int);\n-- ";
    big.append(131131 - big.size() - 1, 'x');
    big += "\n";
    struct SchemaCase {
      const char* what;
      std::string sql;
      std::string warning;  // "" when the schema loads
      std::string psqlSays;  // psql's error, indented on standard error
      std::string names;     // tables the file makes, and how many of them there are afterwards
      std::string count;
    };
    const SchemaCase schemaCases[] = {
        {"a psql meta-command", "CREATE TABLE made (x int);\n\\! touch " + cli.home().path("touched") + "\n",
         "! Database schema: init.sql not loaded: app create refuses psql meta-commands (a backslash outside quotes, such "
         "as \\c, \\i or \\gexec): send SQL only" + fixIt,
         "", "'made'", "0\n"},
        {"one bad statement among four",
         "CREATE TABLE made (x int);\nCREATE TABLE tags (id int);\nCREATE INDEX ON tags(name);\nCREATE TABLE more (y int);\n",
         "! Database schema: init.sql failed at statement 3 (line 3): CREATE INDEX ON tags(name) (exit status 1); nothing "
         "of it was applied — fix it and run `vandu app create notes` again\n",
         "    ERROR:  column \"name\" does not exist\n", "'made', 'tags', 'more'", "0\n"},
        {"a statement the server cannot read",
         "CREATE TABLE made (x int);\nCREATE TABLE tags (id int);\nCREATE TABEL more (y int);\n",
         "! Database schema: init.sql failed at statement 3 (line 3): CREATE TABEL more (y int) (exit status 1); nothing of "
         "it was applied — fix it and run `vandu app create notes` again\n",
         "    ERROR:  syntax error at or near \"TABEL\"\n    LINE 3: CREATE TABEL more (y int);\n", "'made', 'tags', 'more'",
         "0\n"},
        {"transaction control", "CREATE TABLE made (x int); COMMIT; CREATE TABLE tags (id int); SELECT 1/0;",
         "! Database schema: init.sql not loaded: app create refuses transaction control (COMMIT): init.sql runs in one "
         "transaction of its own, remove BEGIN/COMMIT from the SQL" + fixIt,
         "", "'made', 'tags'", "0\n"},
        {"more than one command holds", big,
         "! Database schema: init.sql not loaded: app create refuses init.sql of 131131 bytes, more than the 131071 bytes "
         "that one run sends as a single command: split the SQL, keep it up to line 1 (where the last statement that ends "
         "within the limit ends) in init.sql and load the rest with `vandu app db migrate notes --file <file>`" + fixIt,
         "", "'huge'", "0\n"},
        // Refused whole by the server before any statement ran: no statement is to blame.
        {"Latin-1",
         "CREATE TABLE IF NOT EXISTS drinks (id int, name text);\nCREATE TABLE made (x int);\n"
         "CREATE TABLE more (y int);\nINSERT INTO drinks VALUES\n  (1, 'Caf\xE9 au lait');\n",
         "! Database schema: init.sql not loaded: app create refuses text that is not UTF-8 (at line 5, byte 11: 0xe9 "
         "0x20 0x61 starts no UTF-8 character): save init.sql as UTF-8" + fixIt,
         "", "'drinks', 'made', 'more'", "0\n"},
        {"UTF-16", std::string("\xFF\xFE" "C\0R\0E\0A\0T\0E\0", 14),
         "! Database schema: init.sql not loaded: app create refuses text that is not UTF-8 (init.sql is UTF-16 text): "
         "save init.sql as UTF-8" + fixIt,
         "", "'made'", "0\n"},
        // An error inside a DO block: its statement, though psql's LINE 1 is a line of the body.
        {"a DO block", "CREATE TABLE made (x int);\nDO $$\nBEGIN\n  PERFORM nope;\nEND $$;\n",
         "! Database schema: init.sql failed at statement 2 (line 2): DO $$ BEGIN PERFORM nope; END $$ (exit status 1); "
         "nothing of it was applied — fix it and run `vandu app create notes` again\n",
         "    LINE 1: SELECT nope\n", "'made'", "0\n"},
        {"a byte-order mark first", "\xEF\xBB\xBF" "CREATE TABLE made (x int);\nINSERT INTO made VALUES (1);\n", "", "",
         "'made'", "1\n"},
    };
    for (const SchemaCase& c : schemaCases) {
      SCOPED_TRACE(c.what);
      cli.home().write("apps/notes/init.sql", c.sql);
      RunResult adopted = cli.run({"app", "create", "notes"});
      EXPECT_FALSE(cli.home().exists("touched"));
      EXPECT_EQ(tables(c.names), c.count);
      if (c.warning.empty()) {
        EXPECT_EQ(adopted.exitCode, 0) << adopted;
        EXPECT_THAT(adopted.out, HasSubstr("Creating database...\n✓ Database created\n"));
        continue;
      }
      EXPECT_EQ(adopted.exitCode, 1) << adopted;
      EXPECT_THAT(adopted.out, HasSubstr("Creating database...\n" + c.warning));
      EXPECT_THAT(adopted.out, Not(HasSubstr("Database created")));
      EXPECT_THAT(adopted.err, HasSubstr(c.psqlSays));
      EXPECT_THAT(adopted.err, ::testing::EndsWith("App \"notes\" is not ready — failed steps: Database schema\n"));
    }

    // An init.sql that is there and cannot be read is a failed step with the reason, never no
    // schema; only a missing one is.
    const std::string initSql = cli.home().path("apps/notes/init.sql");
    struct Unreadable {
      const char* reason;
      std::function<void()> make;
    };
    const Unreadable unreadable[] = {
        {"it is a folder", [&] { std::filesystem::create_directory(initSql); }},
        {"a symbolic link loop", [&] { std::filesystem::create_symlink("init.sql", initSql); }},
        {"it is a symbolic link to nothing", [&] { std::filesystem::create_symlink("schema.sql", initSql); }},
        {"input/output error", [&] { std::filesystem::create_symlink("/proc/self/mem", initSql); }},
    };
    for (const Unreadable& c : unreadable) {
      SCOPED_TRACE(c.reason);
      std::filesystem::remove_all(initSql);
      c.make();
      RunResult adopted = cli.run({"app", "create", "notes"});
      EXPECT_EQ(adopted.exitCode, 1) << adopted;
      EXPECT_THAT(adopted.out, HasSubstr(std::string("Creating database...\n! Database schema: cannot read "
                                                     "~/apps/notes/init.sql (") +
                                         c.reason +
                                         "); nothing of it ran — make it a file this account can read and run `vandu app "
                                         "create notes` again\n"));
      EXPECT_THAT(adopted.out, Not(HasSubstr("Database created")));
      EXPECT_THAT(adopted.err, ::testing::EndsWith("App \"notes\" is not ready — failed steps: Database schema\n"));
    }
    std::filesystem::remove_all(initSql);
    RunResult noSchema = cli.run({"app", "create", "notes"});
    EXPECT_EQ(noSchema.exitCode, 0) << noSchema;
    EXPECT_THAT(noSchema.out, HasSubstr("Creating database...\n✓ Database created\n"));
  }
  ::close(held1);
  ::close(held2);
}

TEST(AppCreate, NamesAreCheckedFirst) {
  FakeAPI api;
  CliRunner cli(api);
  struct Case {
    std::string name, error;
  };
  const Case cases[] = {
      {"Hive-Tracker", "app name must be lowercase alphanumeric with hyphens only: \"Hive-Tracker\""},
      {"  ", "app name is required"},
      {"a/b", "app name must be lowercase alphanumeric with hyphens only: \"a/b\""},
      // A leading digit would make an app no other app command can manage.
      {"9lives", "invalid app name \"9lives\" (lowercase letters, digits, hyphens; must start with a letter)"},
  };
  for (const auto& c : cases) {
    auto r = cli.run({"app", "create", c.name});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, ::testing::EndsWith("\n" + c.error + "\n"));
    EXPECT_FALSE(cli.home().exists("apps"));
  }
}

TEST(AppCreate, FailedReloadAndRestartAreAFailedStep) {
  VANDU_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    bool liveFileRefused;  // Caddy refuses the Caddyfile once the route is in (a restart would fail)
  };
  const Case cases[] = {{"the restart fails", false}, {"Caddy refuses the file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    FakeAPI api({.sandbox = &box});
    // The front still serves (its old configuration), so the self-test passes.
    FakeAPI front({.sandbox = &box, .port = 3080});
    front.on("GET", "/apps/bee-log/", bench::Reply::text(200, "app"));
    CliRunner cli(api);
    cli.options().inSandbox = &box;
    cli.home().write("Caddyfile", ":3080 {\n    respond 200\n}\n");
    cli.home().write("api-server.js", "app.listen(3081);\n");
    cli.bin().add("npm");
    cli.bin().add("createdb");
    cli.bin().add("psql");
    bench::FakeProgram caddy = cli.bin().add("caddy", {.out = "Error: connection refused\nsecond line\n", .exitCode = 1});
    // The text with the route is checked (and accepted) as a copy before it is written.
    if (c.liveFileRefused) {
      caddy.on("validate --config " + cli.home().path("Caddyfile") + " *",
               {.out = "Error: adapting config: unrecognized directive: bogus\n", .exitCode = 1});
    }
    caddy.on("validate *", {});
    caddy.on("adapt *", {});
    cli.bin().add("systemctl").on("--user restart caddy.service", {.out = "Failed to restart\n", .exitCode = 1});
    auto r = cli.run({"app", "create", "bee-log", "--port", "3085", "--color", "teal", "--emoji", " 🐝 "});
    // A route Caddy took neither way is a failed step: the app is not served.
    ASSERT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.out + r.err, HasSubstr("failed steps: Caddy route"));
    // A restart onto a file Caddy refuses would take every site down: it is not tried.
    const std::string after =
        c.liveFileRefused ? "! Caddy refuses " + cli.home().path("Caddyfile") +
                                ", so it was not restarted: Error: adapting config: unrecognized directive: bogus\n"
                          : "! Caddy restart failed: exit status 1\n! Caddy could not be reloaded — the new route is "
                            "written to Caddyfile but not active\n";
    EXPECT_THAT(r.out, HasSubstr("! caddy reload failed: exit status 1\nFalling back to systemctl restart "
                                 "caddy.service...\n" + after));
    EXPECT_THAT(r.err, HasSubstr("    Error: connection refused\n    second line\n"));
    const bool restarted = std::ranges::count(cli.bin().calls("systemctl"),
                                              std::vector<std::string>{"--user", "restart", "caddy.service"}) > 0;
    EXPECT_EQ(restarted, !c.liveFileRefused);
    if (!c.liveFileRefused) {
      EXPECT_THAT(r.err, HasSubstr("    Failed to restart\n"));
    }
    EXPECT_THAT(r.out, Not(HasSubstr("ready!")));
    auto reg = nlohmann::json::parse(cli.home().read(".vandu/home/user-apps.json"));
    EXPECT_EQ(reg[0]["icon"], "🐝");
    EXPECT_EQ(reg[0]["name"], "Bee Log");
    EXPECT_NE(reg[0]["color"], "teal");
    // Nothing to push to without a domain.
    EXPECT_EQ(api.count("PUT", "/api/v1/my/custom_apps"), 0u);
    auto valid = bench::caddyValidateFile(cli.home().path("Caddyfile"));
    EXPECT_EQ(valid.exitCode, 0) << valid;
  }
}

// With `admin off` the reload is not tried at all; the self-test passes only on an answer the app
// route can give (2xx, 3xx or the sign-in redirect), waiting while Caddy answers 502.
TEST(AppCreate, AdminOffRestartsAtOnceAndTheSelfTestWaitsOutA502) {
  VANDU_REQUIRE_SANDBOX();
  Sandbox box;
  FakeAPI api({.sandbox = &box});
  FakeAPI front({.sandbox = &box, .port = 3080});
  front.onSequence("GET", "/apps/bee-log/", {bench::Reply::text(502, "bad gateway"), bench::Reply::text(200, "app")});
  CliRunner cli(api);
  cli.options().inSandbox = &box;
  cli.home().write("Caddyfile", "{\n    admin off\n}\n:3080 {\n    respond 200\n}\n");
  cli.home().write("api-server.js", "app.listen(3081);\n");
  cli.bin().add("npm");
  cli.bin().add("createdb");
  cli.bin().add("psql");
  cli.bin().add("caddy", {.out = "Error: connection refused\n", .exitCode = 1}).on("validate *", {}).on("adapt *", {});
  cli.bin().add("systemctl");
  auto r = cli.run({"app", "create", "bee-log", "--port", "3085"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("Reloading Caddy...\n✓ Caddy restarted\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("caddy reload failed")));
  EXPECT_THAT(r.out, Not(HasSubstr("Falling back")));
  for (const auto& call : cli.bin().calls("caddy")) EXPECT_NE(call.front(), "reload");
  EXPECT_THAT(r.out, HasSubstr("Self-test: verifying route through Caddy...\n✓ Self-test passed: Caddy returned HTTP 200\n"));
  EXPECT_EQ(front.count("GET", "/apps/bee-log/"), 2u);
}

}  // namespace
}  // namespace vandu::commands
