// The Caddyfile helpers: which file is in use, where a new handle block goes, the web-chat
// route (checked by the real `caddy validate`), the system-Caddy conflict and reload.
#include "caddy/caddy.hpp"

#include <sys/stat.h>

#include "host/host_bench.hpp"

namespace vandu::caddy {
namespace {

using namespace vandu::host::testing;
using ::testing::HasSubstr;

// ---- findCaddyInsertionPoint ----------------------------------------------------------------------

struct InsertCase {
  const char* name;
  const char* text;
  int index;
  const char* indent;
};

TEST(FindCaddyInsertionPoint, EachRuleInTurn) {
  const InsertCase cases[] = {
      {"catch-all handle wins over everything",
       ":3080 {\n    # fallback\n    reverse_proxy 127.0.0.1:1\n    handle {\n        respond x\n    }\n}", 3, "    "},
      {"fallback comment", ":3080 {\n\thandle_path /a {\n\t}\n\t# Catch-All below\n\treverse_proxy 127.0.0.1:1\n}", 3,
       "\t"},
      {"comment saying catch all", ":80 {\n  # the catch all\n  respond x\n}", 1, "  "},
      {"proxy directly inside the last top-level block",
       ":3080 {\n    handle_path /a {\n        reverse_proxy 127.0.0.1:1\n    }\n    reverse_proxy 127.0.0.1:3081 {\n"
       "        header_up X-A b\n    }\n}",
       4, "    "},
      {"nested proxy is not rule 3; route gate is rule 4",
       ":3080 {\n\troute {\n\t\thandle /x {\n\t\t\tforward_auth 127.0.0.1:9 {\n\t\t\t}\n\t\t}\n"
       "\t\tforward_auth 127.0.0.1:3081 {\n\t\t\turi /verify\n\t\t}\n\t\treverse_proxy 127.0.0.1:5\n\t}\n}",
       6, "\t\t"},
      {"last closing brace takes the indent of the nearest line that is not a brace",
       ":3080 {\n\thandle_path /a {\n\t\trespond a\n\t}\n\n}\n", 5, "\t\t"},
      {"a brace that closes no site is no place", "}\n", -1, ""},
      {"nothing to go before", "# just a comment\n", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = splitLines(c.text);
    InsertionPoint p = findCaddyInsertionPoint(lines, caddyIndentUnit(lines));
    EXPECT_EQ(p.Index, c.index);
    EXPECT_EQ(p.Indent, c.indent);
  }
}

TEST(CaddyIndentUnit, FirstIndentedLineDecides) {
  EXPECT_EQ(caddyIndentUnit(splitLines("a {\n    b\n\tc\n}")), "    ");
  EXPECT_EQ(caddyIndentUnit(splitLines("a {\n\tb\n    c\n}")), "\t");
  EXPECT_EQ(caddyIndentUnit(splitLines("a {\n  b\n}")), "\t");
}

// ---- patchCaddyfile -------------------------------------------------------------------------------

constexpr const char* kStandardNoChat =
    "{\n    admin off\n}\n:3080 {\n    handle_path /gateway {\n        reverse_proxy 127.0.0.1:3000 {\n"
    "            header_up X-Forwarded-Proto https\n        }\n    }\n    handle {\n"
    "        reverse_proxy 127.0.0.1:3081 {\n            header_up X-Forwarded-Proto https\n        }\n    }\n}\n";

TEST(PatchCaddyfile, AddsTheRouteBeforeTheCatchAllAndCaddyAcceptsIt) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"four blanks", kStandardNoChat,
       "{\n    admin off\n}\n:3080 {\n    handle_path /gateway {\n        reverse_proxy 127.0.0.1:3000 {\n"
       "            header_up X-Forwarded-Proto https\n        }\n    }\n"
       "    handle_path /vanduchat* {\n        reverse_proxy 127.0.0.1:42000 {\n"
       "            header_up X-Forwarded-Proto https\n        }\n    }\n\n"
       "    handle {\n        reverse_proxy 127.0.0.1:3081 {\n            header_up X-Forwarded-Proto https\n"
       "        }\n    }\n}\n"},
      {"only an address block: before its brace, no base indent, tab unit", ":3080 {\n}\n",
       ":3080 {\nhandle_path /vanduchat* {\n\treverse_proxy 127.0.0.1:42000 {\n\t\theader_up X-Forwarded-Proto https\n\t}\n}\n\n}\n"},
      {"route with a forward_auth gate: above the gate",
       ":3080 {\n    route {\n        forward_auth 127.0.0.1:3081 {\n            uri /api/auth/verify\n        }\n"
       "        file_server\n    }\n}\n",
       ":3080 {\n    route {\n        handle_path /vanduchat* {\n            reverse_proxy 127.0.0.1:42000 {\n"
       "                header_up X-Forwarded-Proto https\n            }\n        }\n\n"
       "        forward_auth 127.0.0.1:3081 {\n            uri /api/auth/verify\n        }\n        file_server\n    }\n}\n"},
      {"tabs, before the last brace", ":3080 {\n\tencode gzip\n\trespond \"hi\"\n}\n",
       ":3080 {\n\tencode gzip\n\trespond \"hi\"\n\thandle_path /vanduchat* {\n\t\treverse_proxy 127.0.0.1:42000 {\n"
       "\t\t\theader_up X-Forwarded-Proto https\n\t\t}\n\t}\n\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.path("Caddyfile"), c.before, 0640);
    chatSetupStep step = patchCaddyfile(dir.path("Caddyfile"), 42000);
    EXPECT_EQ(step.Name, "patch_caddyfile");
    EXPECT_EQ(step.Status, "fixed");
    EXPECT_EQ(step.Detail, "added /vanduchat route (port 42000)");
    std::string after = readFile(dir.path("Caddyfile"));
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(fileMode(dir.path("Caddyfile")), 0640u) << "the file keeps its mode";
    auto [valid, out] = caddyValidate(after);
    EXPECT_TRUE(valid) << out;
  }
}

TEST(PatchCaddyfile, LeavesFilesAloneWhenItShould) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    const char* status;
    const char* detail;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "skip", "Caddyfile not present yet at "},
      {"route there", ":3080 {\n\thandle_path /vanduchat* {\n\t\treverse_proxy 127.0.0.1:42000\n\t}\n}\n", "skip",
       "vanduchat route already present"},
      {"route there via localhost", ":3080 {\n\thandle_path /vanduchat* {\n\t\treverse_proxy localhost:42000\n\t}\n}\n",
       "skip", "vanduchat route already present"},
      {"route on another port", ":3080 {\n\thandle_path /vanduchat* {\n\t\treverse_proxy 127.0.0.1:4\n\t}\n}\n", "skip",
       "vanduchat route present (port may differ — check manually)"},
      {"no insertion point", "# nothing here\n", "error",
       "Could not find insertion point in Caddyfile — add this manually:\n    handle_path /vanduchat* {\n"
       "        reverse_proxy 127.0.0.1:42000 {\n            header_up X-Forwarded-Proto https\n        }\n    }"},
      {"mentioned only in a comment", ":3080 {\n\t# vanduchat goes here one day\n\trespond x\n}\n", "skip",
       "vanduchat route present (port may differ — check manually)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path("Caddyfile");
    if (c.content) writeFile(path, *c.content);
    chatSetupStep step = patchCaddyfile(path, 42000);
    EXPECT_EQ(step.Status, c.status);
    EXPECT_THAT(step.Detail, ::testing::StartsWith(c.detail));
    if (c.content) {
      EXPECT_EQ(readFile(path), *c.content);
    } else {
      EXPECT_FALSE(fileExists(path));
    }
  }
}

TEST(PatchCaddyfile, FallsBackToSudoTeeWhenTheFolderRefusesTheWrite) {
  VANDU_REQUIRE_PRIVATE_ETC_CADDY();
  struct Case {
    const char* name;
    int sudoExit;
    const char* status;
    const char* detail;
  };
  const Case cases[] = {
      {"sudo writes it", 0, "fixed", "added /vanduchat route (port 42000)"},
      {"sudo refuses too", 1, "error", "write: write /etc/caddy/Caddyfile: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    // sudo gets the new text on stdin; the fake keeps it where the test can read it.
    env.bin.addScript("sudo", "cat > " + env.path("tee-input") + "; exit " + std::to_string(c.sudoExit));
    std::string detail = inPrivateEtcCaddy(
        std::string(kStandardNoChat),
        [] {
          chatSetupStep step = patchCaddyfile("/etc/caddy/Caddyfile", 42000);
          return step.Status + "|" + step.Detail;
        },
        /*readOnly=*/true);
    EXPECT_THAT(detail, ::testing::StartsWith(std::string(c.status) + "|" + c.detail));
    if (c.sudoExit != 0) {
      EXPECT_THAT(detail, HasSubstr("(sudo also failed: exit status 1)"));
    }
    EXPECT_EQ(env.bin.calls("sudo"), (std::vector<std::vector<std::string>>{{"tee", "/etc/caddy/Caddyfile"}}));
    std::string sent = readFile(env.path("tee-input"));
    EXPECT_THAT(sent, HasSubstr("handle_path /vanduchat* {"));
    auto [valid, out] = caddyValidate(sent);
    EXPECT_TRUE(valid) << out;
  }
}

// ---- detectCaddyfile ------------------------------------------------------------------------------

TEST(DetectCaddyfile, UnitThenHomeFilesThenSystemThenDefault) {
  VANDU_REQUIRE_PRIVATE_ETC_CADDY();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // relative to home
    bool system;
    const char* wantRel;  // relative to home, or an absolute path
    const char* kind;
  };
  const char* unitRel = ".config/systemd/user/caddy.service";
  const Case cases[] = {
      {"unit names a file with %h",
       {{unitRel, "[Service]\nExecStart=/usr/bin/caddy run --config %h/sites/Caddyfile --adapter caddyfile\n"},
        {"sites/Caddyfile", ":1 {\n}\n"},
        {"Caddyfile", ":2 {\n}\n"}},
       true, "sites/Caddyfile", "user"},
      {"ExecReload line counts too",
       {{unitRel, "ExecReload=/usr/bin/caddy reload --config %h/r/Caddyfile\n"}, {"r/Caddyfile", "x"}},
       true, "r/Caddyfile", "user"},
      {"unit names a missing file: home files next",
       {{unitRel, "ExecStart=/usr/bin/caddy run --config %h/gone\nExecReload=caddy reload --config %h/r\n"},
        {"r", "x"},
        {".openclaw/Caddyfile", "x"}},
       true, ".openclaw/Caddyfile", "user"},
      {"~/Caddyfile first of the home files", {{"Caddyfile", "x"}, {".config/caddy/Caddyfile", "x"}}, true,
       "Caddyfile", "user"},
      {"~/.config/caddy/Caddyfile", {{".config/caddy/Caddyfile", "x"}}, true, ".config/caddy/Caddyfile", "user"},
      {"system file when the home has none", {}, true, "/etc/caddy/Caddyfile", "system"},
      {"nothing anywhere: ~/Caddyfile", {}, false, "Caddyfile", "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    for (auto [rel, text] : c.files) home.write(rel, text);
    std::string got = inPrivateEtcCaddy(c.system ? std::optional<std::string>(":80 {\n}\n") : std::nullopt, [&] {
      auto loc = detectCaddyfile(home.path());
      return loc.Path + "|" + loc.Kind;
    });
    std::string want = c.wantRel[0] == '/' ? c.wantRel : home.path(c.wantRel);
    EXPECT_EQ(got, want + "|" + c.kind);
  }
}

// ---- resolveSystemCaddyConflict -----------------------------------------------------------------

TEST(ResolveSystemCaddyConflict, StopsARunningSystemCaddyOnlyWithAUserUnit) {
  struct Case {
    const char* name;
    bool userUnit;
    std::vector<const char*> isActive;  // answers of `systemctl is-active caddy.service` in turn
    const char* status;
    const char* detail;
    bool stopped;
  };
  const Case cases[] = {
      {"no user unit", false, {"active"}, "ok", "no user Caddy configured", false},
      {"system Caddy not running", true, {"inactive"}, "ok", "no system Caddy conflict", false},
      {"stopped", true, {"active", "inactive"}, "fixed", "stopped system Caddy (was blocking port 2019)", true},
      {"still running", true, {"active", "active"}, "error", "could not stop system Caddy (port 2019 conflict)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    if (c.userUnit) env.user.home.write(".config/systemd/user/caddy.service", "[Service]\n");
    std::string answers;
    for (const char* a : c.isActive) answers += std::string(a) + "\n";
    writeFile(env.path("answers"), answers);
    // Each is-active call takes the next answer; "active" exits 0, anything else 3.
    env.bin.addScript("systemctl", "a=$(head -1 " + env.path("answers") + "); sed -i 1d " + env.path("answers") +
                                       "; echo \"$a\"; [ \"$a\" = active ]");
    env.bin.add("sudo");
    chatSetupStep step = resolveSystemCaddyConflict(env.home());
    EXPECT_EQ(step.Name, "system_caddy_check");
    EXPECT_EQ(step.Status, c.status);
    EXPECT_EQ(step.Detail, c.detail);
    using Calls = std::vector<std::vector<std::string>>;
    Calls stops = {{"systemctl", "stop", "caddy"}, {"systemctl", "disable", "caddy"}};
    EXPECT_EQ(env.bin.calls("sudo"), c.stopped ? stops : Calls{});
  }
}

// ---- reloadCaddy -------------------------------------------------------------------------------------

// The patched Caddyfile under the real Caddy, on the loopback of a sandbox: /vanduchat/x reaches
// the plugin's port as /x, marked as HTTPS for the plugin; other paths keep their handler.
TEST(PatchCaddyfile, TheRouteCarriesChatTrafficToThePluginUnderARealCaddy) {
  VANDU_REQUIRE_SANDBOX();
  TempDir dir("caddy-run");
  writeFile(dir.path("Caddyfile"), "{\n\tadmin off\n}\n:3080 {\n\thandle {\n\t\trespond \"home\"\n\t}\n}\n");
  ASSERT_EQ(patchCaddyfile(dir.path("Caddyfile"), 42000).Status, "fixed");
  writeFile(dir.path("plugin.py"),
            "import http.server\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        body = ('path=%s proto=%s' % (self.path, self.headers.get('X-Forwarded-Proto'))).encode()\n"
            "        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()\n"
            "        self.wfile.write(body)\n"
            "    def log_message(self, *a): pass\n"
            "http.server.HTTPServer(('127.0.0.1', 42000), H).serve_forever()\n");
  const std::string script = R"sh(
/usr/bin/python3 "$DIR/plugin.py" & py=$!
caddy run --adapter caddyfile --config "$DIR/Caddyfile" > "$DIR/caddy.log" 2>&1 & cd=$!
for i in $(seq 1 "$UP_TRIES"); do
  [ "$(curl -s http://127.0.0.1:3080/ 2>/dev/null)" = home ] && curl -s http://127.0.0.1:42000/ping >/dev/null 2>&1 && break
  sleep 0.1
done
echo "chat=$(curl -s http://127.0.0.1:3080/vanduchat/x?y=1)"
echo "other=$(curl -s http://127.0.0.1:3080/elsewhere)"
kill $py $cd; wait 2>/dev/null
exit 0
)sh";
  RunOptions o;
  o.sandbox = true;
  o.home = dir.path();
  o.env["DIR"] = dir.path();
  // Tries a tenth of a second apart while Caddy and the plugin start: ten seconds on an idle machine.
  o.env["UP_TRIES"] = std::to_string(bench::scaled(std::chrono::seconds(10)).count() / 100);
  o.timeout = std::chrono::seconds(60);
  RunResult r = runProgram("bash", {"-c", script}, o);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("chat=path=/x?y=1 proto=https\n")) << r << readFile(dir.path("caddy.log"));
  EXPECT_THAT(r.out, HasSubstr("other=home\n"));
}

TEST(ReloadCaddy, FallsBackToARestartAndWarnsOnEachFailure) {
  struct Case {
    const char* name;
    int reloadExit;
    int restartExit;
    bool took;  // what reloadCaddy reports
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"reload works", 0, 0, true, {}},
      {"reload fails, restart works", 1, 0, true,
       {"caddy reload via admin API failed (connection refused); restarting caddy service instead"}},
      {"both fail", 1, 5, false,
       {"caddy reload via admin API failed (connection refused); restarting caddy service instead",
        "caddy restart also failed: exit status 5 unit missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    env.bin.add("caddy", {.err = "connection refused\n", .exitCode = c.reloadExit});
    env.bin.add("systemctl", {.out = "unit missing\n", .exitCode = c.restartExit});
    std::vector<std::string> warnings;
    EXPECT_EQ(reloadCaddy("/x/Caddyfile", [&](const std::string& w) { warnings.push_back(w); }), c.took);
    EXPECT_EQ(warnings, c.warnings);
    using Calls = std::vector<std::vector<std::string>>;
    EXPECT_EQ(env.bin.calls("caddy"), (Calls{{"reload", "--config", "/x/Caddyfile", "--force"}}));
    Calls restart = {{"--user", "restart", "caddy.service"}};
    EXPECT_EQ(env.bin.calls("systemctl"), c.reloadExit == 0 ? Calls{} : restart);
  }
}

// Only `admin off` in the global options block that opens the file turns the endpoint off.
TEST(AdminEndpointOff, ReadsTheGlobalOptionsBlockOnly) {
  struct Case {
    const char* name;
    const char* text;
    bool off;
  };
  const Case cases[] = {
      {"the instance's file", "{\n    admin off\n}\n:3080 {\n    respond x\n}\n", true},
      {"tabs, comments and other options", "# front\n\n{\n\temail a@b.c\n\tadmin   off  # no reloads\n}\n:80 {\n}\n", true},
      {"after a nested block", "{\n  servers {\n    protocols h1\n  }\n  admin off\n}\n", true},
      {"no global block", ":3080 {\n    respond x\n}\n", false},
      {"admin on an address", "{\n    admin localhost:2019\n}\n:3080 {\n}\n", false},
      {"admin off commented out", "{\n    # admin off\n}\n", false},
      {"inside a nested block", "{\n  servers {\n    admin off\n  }\n}\n", false},
      {"in a site, not the global block", ":3080 {\n    admin off\n}\n", false},
      {"after the global block closed", "{\n    debug\n}\nadmin off\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(adminEndpointOff(c.text), c.off) << c.name;
}

// A Caddy with `admin off` is restarted at once: no reload through the endpoint, no warning
// about one; a failed restart is still reported.
TEST(ReloadCaddy, AdminOffGoesStraightToTheRestart) {
  for (int restartExit : {0, 5}) {
    SCOPED_TRACE(restartExit);
    HostEnv env;
    env.bin.add("caddy", {.err = "connection refused\n", .exitCode = 1});
    env.bin.add("systemctl", {.out = "unit missing\n", .exitCode = restartExit});
    const std::string path = env.path("Caddyfile");
    writeFile(path, "{\n    admin off\n}\n:3080 {\n    respond x\n}\n");
    std::vector<std::string> warnings;
    EXPECT_EQ(reloadCaddy(path, [&](const std::string& w) { warnings.push_back(w); }), restartExit == 0);
    EXPECT_TRUE(env.bin.calls("caddy").empty());
    using Calls = std::vector<std::vector<std::string>>;
    EXPECT_EQ(env.bin.calls("systemctl"), (Calls{{"--user", "restart", "caddy.service"}}));
    EXPECT_EQ(warnings, restartExit == 0 ? std::vector<std::string>{}
                                         : std::vector<std::string>{"caddy restart failed: exit status 5 unit missing"});
  }
}

}  // namespace
}  // namespace vandu::caddy
