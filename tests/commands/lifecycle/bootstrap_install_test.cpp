// `vandu bootstrap install` over the real binary with fake sudo, psql, createdb, snap, apt-get,
// npm, openclaw and systemctl, and the built vandu on PATH for `vandu config generate`.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "buildinfo.hpp"
#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Calls = std::vector<std::vector<std::string>>;

// Each test builds its own bench, so recorded calls and home files start fresh. The members are
// declared in the order they depend on each other: the runner needs the API, and the systemctl
// fake is put into the runner's bin folder. The preludes write into the seen folder, and the tests
// read it back after the run.
struct InstallBench {
  FakeAPI api;
  CliRunner cli{api};
  FakeSystemd sd{cli.bin()};
  TempDir seen{"seen"};  // what the fakes saw besides their arguments

  InstallBench() {
    // The chromium fake matters even though it is not run here: its presence on PATH makes the
    // install skip the browser step. ChromiumFromSnapElseApt unlinks it to get that step back.
    for (const char* name : {"sudo", "createdb", "snap", "apt-get", "npm", "chromium"}) cli.bin().add(name);
    // psql records the password it got through its environment.
    cli.bin().add("psql").prelude("printf '%s|%s\\n' \"${PGPASSWORD-unset}\" \"${PGPASSFILE-unset}\" >> " +
                                  seen.path("psql-env"));
    // sudo keeps what the superuser's psql read on its standard input.
    cli.bin().program("sudo").prelude("if [[ \"$*\" == \"-u postgres psql\" ]]; then cat > " +
                                      seen.path("role.sql") + "; fi");
    // A single > keeps the PATH of the last openclaw call only, while the psql prelude appends one
    // line per call.
    cli.bin().add("openclaw").prelude("printf '%s\\n' \"$PATH\" > " + seen.path("openclaw-path"));
    // The link lets the install run the real `vandu config generate` between the fakes. A failed
    // link throws here, so the test stops at setup and not later with a misleading step error.
    if (::symlink(VANDU_BIN, (cli.bin().dir() + "/vandu").c_str()) != 0) throw std::runtime_error("symlink vandu");
    // These files give the run an identity before it starts. Key and token take their prefix from
    // buildinfo, so they follow the build's setting and are not tied to a fixed text.
    cli.home().write(".vandu/domain", "box.example\n", 0600);
    cli.home().write(".vandu/api-key", std::string(buildinfo::APIKeyPrefix) + "key\n", 0600);
    cli.home().write(".vandu/gateway-token", std::string(buildinfo::APIKeyPrefix) + "token\n", 0600);
  }
  // With no extra arguments the full run happens, PostgreSQL included. Most tests pass
  // --skip-postgres to keep the sudo and psql records free of database calls.
  RunResult install(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"bootstrap", "install"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli.run(args);
  }
  // Every argument any fake got, for "the password is on no command line".
  std::string allArguments() {
    // The newline after each argument keeps two neighbours from joining into a text that no single
    // argument contained.
    std::string all;
    for (const auto& c : cli.bin().allCalls())
      for (const auto& a : c.args) all += a + "\n";
    return all;
  }
};

// The full first run on an almost empty home: database calls and their order, files with their
// modes, then the services.
TEST(BootstrapInstall, FirstRunStepsAndFiles) {
  InstallBench b;
  // init.sql has to exist for the load step to have something to pass to psql -f.
  b.cli.home().write("init.sql", "CREATE TABLE settings (id int primary key);\n");
  // Only the count query matches this pattern, so it alone fails with a missing relation. The -f
  // and -c calls that follow get the fake's ordinary answer.
  b.cli.bin().program("psql").on("-h localhost -U vandu -d vandu -tAc *",
                                 {.err = "ERROR:  relation \"settings\" does not exist\n", .exitCode = 1});
  RunResult r = b.install();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "");

  const std::string pw = buildinfo::DashboardDBPassword;
  // The order is a dependency chain: createdb -O needs the role to exist, and the grant connects
  // to the database that createdb made.
  EXPECT_EQ(b.cli.bin().calls("sudo"),
            (Calls{{"-u", "postgres", "psql"},
                   {"-u", "postgres", "createdb", "-O", "vandu", "vandu"},
                   {"-u", "postgres", "psql", "-d", "vandu", "-c", "GRANT ALL ON SCHEMA public TO vandu;"}}));
  // The role statement arrives on standard input, which is why the recorded sudo call above is
  // just psql with no -c and no password.
  EXPECT_EQ(readFile(b.seen.path("role.sql")), "CREATE ROLE vandu WITH LOGIN PASSWORD '" + pw + "' CREATEDB;\n");
  const std::string home = b.cli.home().path();
  // The failed count leads to the load, and the load is followed by the settings row. ON CONFLICT
  // DO NOTHING lets the insert run again on a table that already has row 1.
  EXPECT_EQ(b.cli.bin().calls("psql"),
            (Calls{{"-h", "localhost", "-U", "vandu", "-d", "vandu", "-tAc", "SELECT COUNT(*) FROM settings"},
                   {"-h", "localhost", "-U", "vandu", "-d", "vandu", "-f", home + "/init.sql"},
                   {"-h", "localhost", "-U", "vandu", "-d", "vandu", "-c",
                    "INSERT INTO settings (id) VALUES (1) ON CONFLICT (id) DO NOTHING;"}}));
  // One line per psql call, in the order above: the count query has PGPASSFILE but no PGPASSWORD,
  // so its line starts with "unset", while the load and the insert carry both.
  EXPECT_EQ(readFile(b.seen.path("psql-env")), "unset|" + home + "/.pgpass\n" + pw + "|" + home + "/.pgpass\n" +
                                                   pw + "|" + home + "/.pgpass\n");
  EXPECT_THAT(b.allArguments(), Not(HasSubstr(pw)));

  // The fields are host, port, database, user and password, as libpq reads them. The mode below
  // matters because libpq ignores a password file that group or others can access.
  EXPECT_EQ(b.cli.home().read(".pgpass"), "localhost:5432:vandu:vandu:" + pw + "\n");
  EXPECT_EQ(fileMode(b.cli.home().path(".pgpass")), 0600u);
  EXPECT_EQ(b.cli.home().read(".openclaw/workspace/.secrets/postgres.env"),
            "PGHOST=localhost\nPGPORT=5432\nPGDATABASE=vandu\nPGUSER=vandu\nPGPASSWORD=" + pw + "\n");
  EXPECT_EQ(fileMode(b.cli.home().path(".openclaw/workspace/.secrets/postgres.env")), 0600u);
  for (const char* dir : {"www/apps", "data", ".openclaw/workspace/.secrets"}) {
    EXPECT_EQ(fileMode(b.cli.home().path(dir)), 0755u) << dir;
  }
  // "type": "module" makes Node treat the .js files in that folder as ES modules.
  EXPECT_EQ(b.cli.home().read(".openclaw/hooks/package.json"), "{\"type\": \"module\"}\n");
  EXPECT_EQ(b.cli.home().read(".openclaw/agents/main/agent/auth-profiles.json"), "{\"version\": 1, \"profiles\": {}}\n");
  EXPECT_EQ(fileMode(b.cli.home().path(".openclaw/agents/main/agent/auth-profiles.json")), 0600u);
  EXPECT_EQ(fileMode(b.cli.home().path(".openclaw/agents/main/agent")), 0700u);
  // The config comes from the real binary through the link, and this only checks that it is
  // well-formed JSON, not what it holds.
  EXPECT_NO_THROW(nlohmann::json::parse(b.cli.home().read(".openclaw/openclaw.json")));

  // No gateway unit yet: OpenClaw installs it with its npm folders first on PATH.
  EXPECT_EQ(b.cli.bin().calls("openclaw"), (Calls{{"daemon", "install", "--port", "3000", "--force"}}));
  // rfind with position 0 looks only at the start of the string, so a result of 0 means "starts
  // with". The fake bin folder comes right after the two npm folders, which shows they were put in
  // front of the existing PATH.
  EXPECT_EQ(readFile(b.seen.path("openclaw-path")).rfind("/home/openclaw/.npm-global/bin:/home/openclaw/.local/bin:" +
                                                          b.cli.bin().dir() + ":", 0),
            0u);
  // Neither unit was set active in the fake, so each is-active is followed by a start. The
  // daemon-reload comes before the gateway is queried and started, so systemd knows the unit just
  // installed.
  EXPECT_EQ(b.sd.calls(), (Calls{{"--user", "is-active", "vandu-api.service"},
                                 {"--user", "start", "vandu-api.service"},
                                 {"--user", "daemon-reload"},
                                 {"--user", "is-active", "openclaw-gateway.service"},
                                 {"--user", "start", "openclaw-gateway.service"}}));
  // chromium is on PATH (a fake), so nothing is installed.
  EXPECT_THAT(b.cli.bin().calls("snap"), IsEmpty());
}

TEST(BootstrapInstall, InitSQLLoadedOnlyForAMissingOrEmptySettingsTable) {
  // count is the fake's answer to the count query, and loaded says whether a psql -f call should
  // follow.
  struct Case {
    FakeAnswer count;
    bool loaded;
  };
  // A count of 0 loads the file and a count of 1 leaves the data alone. The refused connection
  // says nothing about the table, so it must not count as empty. The missing table is covered by
  // FirstRunStepsAndFiles.
  const Case cases[] = {{{.out = "0\n"}, true},
                        {{.out = "1\n"}, false},
                        {{.err = "psql: error: connection refused\n", .exitCode = 2}, false}};
  for (const auto& c : cases) {
    InstallBench b;
    b.cli.home().write("init.sql", "select 1;\n");
    // The pattern hits only the call with -tAc, whatever connection options come before it.
    b.cli.bin().program("psql").on("* -tAc *", c.count);
    ASSERT_EQ(b.install().exitCode, 0);
    auto calls = b.cli.bin().calls("psql");
    bool loaded = false;
    // Of the psql calls the install makes, only the load uses -f, so finding that argument is
    // enough to tell that init.sql was run.
    for (const auto& call : calls) loaded = loaded || std::find(call.begin(), call.end(), "-f") != call.end();
    EXPECT_EQ(loaded, c.loaded) << c.count.out << c.count.err;
    // The settings row is inserted last in all three cases, even after the count failed, and that
    // failure does not change the exit code of 0.
    EXPECT_EQ(calls.back().back(), "INSERT INTO settings (id) VALUES (1) ON CONFLICT (id) DO NOTHING;");
  }
}

TEST(BootstrapInstall, WorkspaceDependenciesInstalledOnlyWhenMissing) {
  for (bool installed : {false, true}) {
    InstallBench b;
    b.cli.home().write(".openclaw/workspace/package.json", "{}");
    // This one file counts as "dependencies installed". Nothing else is put in node_modules, yet
    // npm must not run.
    if (installed) b.cli.home().write(".openclaw/workspace/node_modules/puppeteer-extra/package.json", "{}");
    // The npm arguments name no folder, so the working directory is what decides where the
    // packages go, and it has to be recorded separately.
    b.cli.bin().program("npm").prelude("pwd > " + b.seen.path("npm-cwd"));
    ASSERT_EQ(b.install({"--skip-postgres"}).exitCode, 0);
    if (installed) {
      EXPECT_THAT(b.cli.bin().calls("npm"), IsEmpty());
    } else {
      EXPECT_EQ(b.cli.bin().calls("npm"), (Calls{{"install", "--no-audit", "--no-fund", "--omit=dev"}}));
      EXPECT_EQ(readFile(b.seen.path("npm-cwd")), b.cli.home().path(".openclaw/workspace") + "\n");
    }
  }
}

TEST(BootstrapInstall, ChromiumFromSnapElseApt) {
  // A search path without any Chromium: the fakes and the few tools they use.
  TempDir tools("tools");
  // Chromium on the machine running the tests would otherwise be found and hide the install step,
  // so the system path is replaced with links to just these tools.
  for (const char* tool : {"flock", "tail", "mkdir", "cat", "rm", "env"}) {
    // The "x" fills $0 so that the tool name lands in $1. The output ends in a newline, which is
    // cut off before the link is made.
    RunResult where = runProgram("bash", {"-c", "command -v \"$1\"", "x", tool});
    ASSERT_EQ(::symlink(std::string(where.out.substr(0, where.out.find('\n'))).c_str(), tools.path(tool).c_str()), 0);
  }
  for (bool snapWorks : {false, true}) {
    InstallBench b;
    ::unlink((b.cli.bin().dir() + "/chromium").c_str());
    // Together with the unlinked fake above, this leaves no Chromium for the install to find.
    b.cli.options().systemPath = tools.path();
    // The failure is set on sudo, because snap is called through it. apt-get matches no such rule
    // and succeeds.
    if (!snapWorks) b.cli.bin().program("sudo").on("snap install chromium", {.err = "no snapd\n", .exitCode = 1});
    RunResult r = b.install({"--skip-postgres"});
    ASSERT_EQ(r.exitCode, 0) << r;
    // snap is tried first in both cases, and apt-get follows only when it fails. The package names
    // differ: chromium for snap, chromium-browser for apt.
    Calls want = {{"snap", "install", "chromium"}};
    if (!snapWorks) want.push_back({"apt-get", "install", "-y", "chromium-browser"});
    EXPECT_EQ(b.cli.bin().calls("sudo"), want);
  }
}

TEST(BootstrapInstall, SkipPostgresRunsNoDatabaseCommand) {
  InstallBench b;
  // init.sql is there on purpose: without the flag it would be a candidate for loading, so the
  // missing psql calls are due to the flag.
  b.cli.home().write("init.sql", "select 1;\n");
  RunResult r = b.install({"--skip-postgres"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(b.cli.bin().calls("sudo"), IsEmpty());
  EXPECT_THAT(b.cli.bin().calls("psql"), IsEmpty());
  EXPECT_THAT(b.cli.bin().calls("createdb"), IsEmpty());
  EXPECT_FALSE(b.cli.home().exists(".pgpass"));
  EXPECT_FALSE(b.cli.home().exists(".openclaw/workspace/.secrets/postgres.env"));
  // The secrets folder is still made, since only the PostgreSQL file in it depends on the flag.
  EXPECT_TRUE(b.cli.home().exists(".openclaw/workspace/.secrets"));
}

TEST(BootstrapInstall, CaddyReloadedOncePerCaddyfileChange) {
  InstallBench b;
  b.cli.home().write("Caddyfile", ":3080 {\n\trespond \"hi\"\n}\n");
  b.sd.setActive("caddy.service", {"active"});
  // Filtering by the last argument drops daemon-reload and the calls for other units, so the
  // expected lists hold Caddy's calls alone.
  auto caddyCalls = [&] {
    Calls out;
    for (const auto& c : b.sd.calls())
      if (c.back() == "caddy.service") out.push_back(c);
    return out;
  };
  // sha256sum prints 64 hex digits before the file name. The file is hashed at each call, so the
  // value follows the rewrite of the Caddyfile further down.
  auto sha = [&] { return runProgram("sha256sum", {b.cli.home().path("Caddyfile")}).out.substr(0, 64); };

  // No hash is recorded yet, which counts as a change, so the active Caddy is reloaded and the
  // hash saved.
  ASSERT_EQ(b.install({"--skip-postgres"}).exitCode, 0);
  EXPECT_EQ(caddyCalls(), (Calls{{"--user", "is-active", "caddy.service"}, {"--user", "reload", "caddy.service"}}));
  EXPECT_EQ(b.cli.home().read(".vandu/.caddy-config-hash"), sha());
  EXPECT_EQ(fileMode(b.cli.home().path(".vandu/.caddy-config-hash")), 0600u);

  // Recorded calls pile up over runs, so they are cleared before each one. The systemctl fake
  // lives in the same bin folder and is cleared too.
  b.cli.bin().clearCalls();
  ASSERT_EQ(b.install({"--skip-postgres"}).exitCode, 0);
  // The hash matches, so Caddy's state is asked for but no reload follows.
  EXPECT_EQ(caddyCalls(), (Calls{{"--user", "is-active", "caddy.service"}}));

  b.cli.home().write("Caddyfile", ":3080 {\n\trespond \"changed\"\n}\n");
  b.cli.bin().clearCalls();
  ASSERT_EQ(b.install({"--skip-postgres"}).exitCode, 0);
  EXPECT_EQ(caddyCalls(), (Calls{{"--user", "is-active", "caddy.service"}, {"--user", "reload", "caddy.service"}}));
  EXPECT_EQ(b.cli.home().read(".vandu/.caddy-config-hash"), sha());

  // A stopped Caddy is started and the hash recorded.
  b.sd.setActive("caddy.service", {"inactive"});
  // The stale hash differs from the file, so a running Caddy would be reloaded. As it is inactive
  // it gets a start instead, and the saved hash must still be replaced.
  b.cli.home().write(".vandu/.caddy-config-hash", "stale");
  b.cli.bin().clearCalls();
  ASSERT_EQ(b.install({"--skip-postgres"}).exitCode, 0);
  EXPECT_EQ(caddyCalls(), (Calls{{"--user", "is-active", "caddy.service"}, {"--user", "start", "caddy.service"}}));
  EXPECT_EQ(b.cli.home().read(".vandu/.caddy-config-hash"), sha());
}

TEST(BootstrapInstall, GatewayUnitReinstallRules) {
  // reinstalled means that openclaw is called once, and touched means that systemctl gets at least
  // one call naming the gateway unit.
  struct Case {
    std::string unit;  // "" for none
    bool poolMarker;
    bool reinstalled;
    bool touched;  // the gateway asked about at all
  };
  // A unit is kept only if its command has both "daemon start" and "--port 3000". The second case
  // lacks "daemon" and the third lacks the port, so both are reinstalled. The last has no unit,
  // which would normally cause an install, but the pool marker keeps the gateway out of the run
  // entirely.
  const Case cases[] = {
      {"[Service]\nExecStart=/usr/bin/openclaw daemon start --port 3000\n", false, false, true},
      {"[Service]\nExecStart=/usr/bin/openclaw start --port 3000\n", false, true, true},
      {"[Service]\nExecStart=/usr/bin/openclaw daemon start\n", false, true, true},
      {"", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    InstallBench b;
    if (!c.unit.empty()) b.cli.home().write(".config/systemd/user/openclaw-gateway.service", c.unit);
    if (c.poolMarker) b.cli.home().write(".vandu/pre-warmed", "");
    // The gateway is reported as active in every case, which is why no start may appear in the
    // calls checked at the end of the loop.
    b.sd.setActive("openclaw-gateway.service", {"active"});
    ASSERT_EQ(b.install({"--skip-postgres"}).exitCode, 0);
    EXPECT_EQ(b.cli.bin().calls("openclaw").size(), c.reinstalled ? 1u : 0u);
    bool asked = false;
    for (const auto& call : b.sd.calls()) asked = asked || call.back() == "openclaw-gateway.service";
    EXPECT_EQ(asked, c.touched);
    EXPECT_THAT(b.sd.calls(), Not(Contains(std::vector<std::string>{"--user", "start", "openclaw-gateway.service"})));
  }
}

TEST(BootstrapInstall, TemplateConversationsClearedOnlyWhileNotInUse) {
  // The sentinel marks a finished bootstrap and the pool marker an instance prepared ahead of use.
  // Only the sentinel without the marker counts as in use.
  struct Case {
    bool sentinel;
    bool poolMarker;
    bool cleared;
  };
  // The second case is the telling one: the sentinel is present, but the pool marker overrides it
  // and the conversations are still cleared.
  for (const Case c : {Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
    InstallBench b;
    if (c.sentinel) b.cli.home().write(".vandu/.bootstrapped", "2026-01-01T00:00:00Z\n");
    if (c.poolMarker) b.cli.home().write(".vandu/pre-warmed", "");
    b.cli.home().write(".openclaw/agents/main/sessions/a.jsonl", "{}\n");
    b.cli.home().write(".openclaw/agents/main/sessions/a.jsonl.lock", "");
    b.cli.home().write(".openclaw/agents/main/sessions/sessions.json", "{}");
    b.cli.home().write(".openclaw/telegram/update-offset-default.json", "{}");
    RunResult r = b.install({"--skip-postgres"});
    ASSERT_EQ(r.exitCode, 0) << r;
    // Transcript, lock and Telegram offset go or stay together. sessions.json is kept either way,
    // as checked after the loop.
    for (const char* f : {".openclaw/agents/main/sessions/a.jsonl", ".openclaw/agents/main/sessions/a.jsonl.lock",
                          ".openclaw/telegram/update-offset-default.json"}) {
      EXPECT_EQ(b.cli.home().exists(f), !c.cleared) << f;
    }
    EXPECT_TRUE(b.cli.home().exists(".openclaw/agents/main/sessions/sessions.json"));
    // Keeping the files is reported on standard output, while clearing them is silent.
    EXPECT_EQ(r.out, c.cleared ? ""
                               : "! Kept the agent's conversations: this instance is in use "
                                 "(~/.vandu/.bootstrapped present)\n");
  }
}

TEST(BootstrapInstall, ExistingFilesAreKept) {
  InstallBench b;
  // Both contents differ from what a first run writes, in spacing and in the missing final
  // newline, so even a rewrite with the same meaning would show up.
  b.cli.home().write(".openclaw/agents/main/agent/auth-profiles.json", "{\"profiles\":{\"x\":{}}}", 0600);
  b.cli.home().write(".openclaw/hooks/package.json", "{\"type\":\"module\"}");
  ASSERT_EQ(b.install({"--skip-postgres"}).exitCode, 0);
  EXPECT_EQ(b.cli.home().read(".openclaw/agents/main/agent/auth-profiles.json"), "{\"profiles\":{\"x\":{}}}");
  EXPECT_EQ(b.cli.home().read(".openclaw/hooks/package.json"), "{\"type\":\"module\"}");
}

TEST(BootstrapInstall, FailingConfigGenerateStopsTheRun) {
  InstallBench b;
  ::unlink(b.cli.home().path(".vandu/domain").c_str());
  ::unlink(b.cli.home().path(".vandu/api-key").c_str());
  // A stand-in of its own in place of the link to the built binary (which must not be written
  // through).
  ::unlink((b.cli.bin().dir() + "/vandu").c_str());
  // The script's stderr and exit code both have to show up in the error below: exit 1 becomes
  // "exit status 1", and the message follows in brackets without its newline.
  b.cli.bin().addScript("vandu", "echo 'no domain found' >&2; exit 1");
  RunResult r = b.install({"--skip-postgres"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("bootstrap step write_openclaw_config failed: vandu config generate failed: exit "
                               "status 1 (no domain found)"));
  // The auth profiles and the systemctl calls belong to steps after the config, so their absence
  // shows that the run ended there and did not carry on.
  EXPECT_FALSE(b.cli.home().exists(".openclaw/agents/main/agent/auth-profiles.json"));
  EXPECT_THAT(b.sd.calls(), IsEmpty());
}

TEST(BootstrapInstall, LegacyBash) {
  InstallBench b;
  // The script does not exist yet, so this run must fail and name the path it looked for.
  RunResult missing = b.install({"--legacy-bash"});
  EXPECT_EQ(missing.exitCode, 1) << missing;
  EXPECT_THAT(missing.err, HasSubstr(b.cli.home().path(".vandu-init.sh")));
  EXPECT_THAT(missing.err, HasSubstr("no such file or directory"));

  // The script prints the variable and folder it was given, then exits with 4. The command itself
  // still exits with 1 and mentions the 4 only in its error text.
  b.cli.home().write(".vandu-init.sh", "echo \"legacy=$VANDU_BOOTSTRAP_LEGACY in $PWD\"\nexit 4\n");
  RunResult ran = b.install({"--legacy-bash"});
  EXPECT_EQ(ran.exitCode, 1) << ran;
  EXPECT_EQ(ran.out, "legacy=1 in " + b.cli.home().path() + "\n");
  EXPECT_THAT(ran.err, HasSubstr("exit status 4"));
  // Neither run may reach the built-in steps. PostgreSQL was not skipped, so those steps would
  // have shown up as sudo calls.
  EXPECT_THAT(b.cli.bin().calls("sudo"), IsEmpty());
  EXPECT_THAT(b.sd.calls(), IsEmpty());
}

}  // namespace
}  // namespace vandu::commands
