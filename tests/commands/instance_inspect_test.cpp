// `instance inspect` and `instance test-api`: the probe texts, the views against scripted exec
// answers (golden text and JSON), missing sections, failed exec, and the connectivity probe run
// for real under bash with fake curl and dig.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/proc.hpp"
#include "commands/instance/instance_inspect.hpp"
#include "output/output.hpp"
#include "probe_view_fixtures.hpp"

namespace vandu::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using probetest::jq;
using probetest::kInstanceID;
using probetest::kRule;
using probetest::ProbeBench;

// Under SERVICES, `systemctl is-active` prints a state such as `inactive` and also exits non-zero,
// so the probe's `|| echo unknown` adds a second line. The two bare `unknown` lines are therefore
// part of a realistic answer: the human view has to drop them, while JSON hands them through.
const std::string kInspectOutput =
    "---MEMORY---\n"
    "Mem:            3915         812        1200          10        1903        2903\n"
    "---DISK---\n"
    "/dev/sda1        38G  4.1G   32G  12% /\n"
    "---LOAD---\n"
    "0.12 0.34 0.56 1/234 5678\n"
    "---UPTIME---\n"
    "up 3 days, 4 hours\n"
    "---SERVICES---\n"
    "gateway: inactive\nunknown\ncaddy: active\ndashboard: failed\nunknown\n"
    "---PORTS---\n"
    "LISTEN 0      511        127.0.0.1:3000      0.0.0.0:*    users:((\"openclaw-gatewa\",pid=1234,fd=21))\n"
    "LISTEN 0      4096         0.0.0.0:22        0.0.0.0:*\n"
    "---OPENCLAW_VERSION---\n"
    "2026.4.1\n"
    "---SESSIONS---\n"
    "4.0K\t/home/u/.openclaw/sessions/abc.jsonl\n"
    "12M\t/home/u/.openclaw/sessions/def.jsonl\n"
    "---END---\n";

// Pins the command text word for word, because the `---NAME---` markers are what the views split
// the answer by; a marker changed on one side would silently empty a section.
TEST(InstanceInspect, SendsTheProbeText) {
  ProbeBench b(kInspectOutput);
  auto r = b.cli.run({"instance", "inspect", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  nlohmann::json sent = b.sentExec();
  EXPECT_EQ(sent["timeout"], 30);
  // The steps are joined by `&&`, so the first one that fails ends the output there. `grep LISTEN`
  // exits 1 when nothing listens, which is why `|| true` follows it; without that, a machine with
  // no open ports would lose the version and the sessions too.
  EXPECT_EQ(sent["command"],
            "echo '---MEMORY---' && free -m | grep Mem && "
            "echo '---DISK---' && df -h / | tail -1 && "
            "echo '---LOAD---' && cat /proc/loadavg && "
            "echo '---UPTIME---' && (uptime -p 2>/dev/null || uptime) && "
            "echo '---SERVICES---' && "
            "echo \"gateway: $(systemctl --user is-active openclaw-gateway.service || echo unknown)\" && "
            "echo \"caddy: $(systemctl --user is-active caddy.service || echo unknown)\" && "
            "echo \"dashboard: $(systemctl --user is-active vandu-api.service || echo unknown)\" && "
            "echo '---PORTS---' && (ss -tlnp 2>/dev/null | grep LISTEN || true) && "
            "echo '---OPENCLAW_VERSION---' && (openclaw --version 2>/dev/null || echo 'unknown') && "
            "echo '---SESSIONS---' && (du -sh ~/.openclaw/sessions/*.jsonl 2>/dev/null || echo 'no sessions') && "
            "echo '---END---'");
}

TEST(InstanceInspect, HumanViewGolden) {
  ProbeBench b(kInspectOutput);
  auto r = b.cli.run({"instance", "inspect", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Port 22 has no `users:` part in the probe answer, so its line ends right after the number,
  // without padding. The services come out in probe order, with ✓ for `active` and ✗ for
  // `inactive` and `failed`.
  EXPECT_EQ(r.out, "Inspecting instance...\n"
                   "\nResources\n" + kRule + "\n"
                   "  Memory:        812M / 3915M used (2903M available)\n"
                   "  Disk:          4.1G / 38G (12%)\n"
                   "  Load:          0.12, 0.34, 0.56\n"
                   "  Uptime:        up 3 days, 4 hours\n"
                   "  OpenClaw:      2026.4.1\n"
                   "\nServices\n" + kRule + "\n"
                   "  gateway:       ✗ inactive\n"
                   "  caddy:         ✓ active\n"
                   "  dashboard:     ✗ failed\n"
                   "\nPorts\n" + kRule + "\n"
                   "  3000     openclaw-gatewa\n"
                   "  22\n"
                   "\nSessions\n" + kRule + "\n"
                   "  4.0K       abc.jsonl\n"
                   "  12M        def.jsonl\n"
                   "\n");
}

TEST(InstanceInspect, JSONView) {
  ProbeBench b(kInspectOutput);
  auto r = b.cli.run({"instance", "inspect", kInstanceID, "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // `keys_unsorted` keeps the order of the document, so this also checks that the keys are printed
  // in alphabetical order; plain `keys` would sort them and hide a change.
  EXPECT_EQ(jq(r.out, {"-c", "keys_unsorted"}),
            R"(["disk","load","memory","ports","services","sessions","uptime","version"])");
  // JSON gives the raw section text: the stray `unknown` lines stay here, and `.load` below keeps
  // all five fields where the human view shows three.
  EXPECT_EQ(jq(r.out, {"-r", ".services"}),
            "gateway: inactive\nunknown\ncaddy: active\ndashboard: failed\nunknown");
  EXPECT_EQ(jq(r.out, {"-r", ".version"}), "2026.4.1");
  EXPECT_EQ(jq(r.out, {"-r", ".load"}), "0.12 0.34 0.56 1/234 5678");
}

TEST(InstanceInspect, MissingSectionsAfterTheChainStopped) {
  // `cat /proc/loadavg` failed: LOAD and everything after it never came.
  ProbeBench b("---MEMORY---\nMem: 3915 812 1200 10 1903 2903\n---DISK---\n/dev/sda1 38G 4.1G 32G 12% /\n---LOAD---\n");
  auto r = b.cli.run({"instance", "inspect", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The LOAD marker was echoed before `cat` failed, so that section exists but is empty, while the
  // later ones are absent. Both cases drop their line from Resources. Services keeps a bare
  // heading, Ports says that nothing was detected, and Sessions vanishes with its heading.
  EXPECT_EQ(r.out, "Inspecting instance...\n"
                   "\nResources\n" + kRule + "\n"
                   "  Memory:        812M / 3915M used (2903M available)\n"
                   "  Disk:          4.1G / 38G (12%)\n"
                   "\nServices\n" + kRule + "\n"
                   "\nPorts\n" + kRule + "\n"
                   "  no listening ports detected\n"
                   "\n");
  // JSON keeps the keys of sections that never arrived and gives them empty strings, so a script
  // can read `.version` without first testing for the key.
  auto json = b.cli.run({"instance", "inspect", kInstanceID, "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_EQ(jq(json.out, {"-c", "[.load, .ports, .sessions, .version]"}), R"(["","","",""])");
}

TEST(InstanceInspect, MemoryLineNeverReadsPastItsFields) {
  struct Case {
    const char* memory;
    const char* want;  // the Memory line, or "" when none is printed
  };
  // The line shrinks field by field. Three numbers put 1200, the free column, in the place of
  // available; two numbers leave `?`; with one number there is no used value, so the whole Memory
  // line is left out.
  const Case cases[] = {
      {"Mem: 3915 812 1200 10 1903 2903", "  Memory:        812M / 3915M used (2903M available)\n"},
      {"Mem: 3915 812 1200", "  Memory:        812M / 3915M used (1200M available)\n"},
      {"Mem: 3915 812", "  Memory:        812M / 3915M used (?M available)\n"},
      {"Mem: 3915", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    output::CapturedIO cap;
    // Calls the renderer directly with a map of sections, without an exec answer, so that a
    // malformed section can be given on its own.
    renderInspect(cap.io(), {{"MEMORY", c.memory}, {"SESSIONS", "no sessions"}});
    const std::string& out = cap.out();
    // Cuts the output just before the Services heading, so the comparison covers the whole
    // Resources block. An unwanted extra line there fails the test, and so does a Memory line
    // printed for the last two cases.
    std::string firstBlock = out.substr(0, out.find("\nServices"));
    std::string want = "\nResources\n" + kRule + "\n" + c.want;
    EXPECT_EQ(firstBlock, want) << c.memory;
    // `no sessions` is the text the probe echoes when `du` finds no files. The view must take it
    // as an empty list and not print it as a session entry.
    EXPECT_THAT(out, Not(HasSubstr("Sessions"))) << c.memory;
  }
}

TEST(InstanceInspect, PortLines) {
  output::CapturedIO cap;
  // An IPv6 address has colons of its own, so the port of `[::]:8080` must come from after the
  // last one. The line of blanks gives no entry, and `*:*`, which holds no port number, still
  // gives an entry, shown as `?`.
  renderInspect(cap.io(), {{"PORTS",
                  "LISTEN 0 511 [::]:8080 [::]:* users:((\"node\",pid=7,fd=3))\n"
                  "   \n"
                  "LISTEN 0 4096 *:* nothing\n"}});
  EXPECT_THAT(cap.out(), HasSubstr("\nPorts\n" + kRule + "\n  8080     node\n  ?\n\n"));
}

TEST(InstanceInspect, FailedExec) {
  ProbeBench b;
  b.api.on("POST", probetest::kExecPath, 404, R"({"error":"instance not found"})");
  auto r = b.cli.run({"instance", "inspect", kInstanceID, "--no-color"});
  // A 404 from the service ends in exit code 3, unlike the refused 403 in NoApprovalGate, which
  // ends in 2. The service's own message must survive behind the command's prefix.
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_THAT(r.err, HasSubstr("failed to inspect instance: "));
  EXPECT_THAT(r.err, HasSubstr("instance not found"));
}

// ---- test-api --------------------------------------------------------------------------------

const std::string kTestAPIOutput =
    "anthropic|401|0.234|ok\n"
    "telegram|skip|0|no_token\n"
    "gateway|000|0.001|failed\n"
    "caddy|200|0.010|ok\n"
    "dns|200|0|ok\n"
    "a line that is not a test\n";

TEST(ParseTestResults, TableOfLines) {
  // Lines are trimmed and blank ones dropped. A line needs at least three parts between `|`, so
  // `too|short` is left out and seven results remain from the eight non-blank lines.
  std::vector<testResult> got = parseTestResults(
      "  anthropic|401|0.234|ok  \n\n"
      "telegram|skip|0|no_token\n"
      "gateway|000|5.001|failed\n"
      "x|abc|1\n"         // status that does not read: 0, not reachable
      "y|200|1.5\n"       // three parts are enough
      "z|200|1|ok|more\n"  // the fourth part keeps the rest
      "w|skip|0\n"        // a skip without a reason
      "too|short\n");
  // An ASSERT and not an EXPECT, because the checks below index up to `got[6]` and would read past
  // the end of a shorter vector.
  ASSERT_EQ(got.size(), 7u);
  auto expect = [](const testResult& r, const char* name, std::int64_t status, const char* time,
                   bool ok, const char* error, bool skipped) {
    EXPECT_EQ(r.Name, name);
    EXPECT_EQ(r.Status, status) << name;
    EXPECT_EQ(r.Time, time) << name;
    EXPECT_EQ(r.Ok, ok) << name;
    EXPECT_EQ(r.Error, error) << name;
    EXPECT_EQ(r.Skipped, skipped) << name;
  };
  // 401 counts as ok: the test asks whether the host answers, not whether the request was
  // accepted.
  expect(got[0], "anthropic", 401, "0.234", true, "", false);
  expect(got[1], "telegram", 0, "0", false, "no_token", true);
  // curl's `000` reads as status 0, and the probe's word `failed` is replaced by the longer text
  // that the human view prints.
  expect(got[2], "gateway", 0, "5.001", false, "connection failed", false);
  expect(got[3], "x", 0, "1", false, "", false);
  expect(got[4], "y", 200, "1.5", true, "", false);
  // The fourth part here is `ok|more`, not `ok`, and the result is still reachable with no error,
  // so the extra text does no harm.
  expect(got[5], "z", 200, "1", true, "", false);
  // The word `skip` in the status place is enough to mark a skipped test; the missing reason
  // leaves the error empty.
  expect(got[6], "w", 0, "0", false, "", true);
}

TEST(InstanceTestAPI, HumanViewGolden) {
  ProbeBench b(kTestAPIOutput);
  auto r = b.cli.run({"instance", "test-api", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Names turn into labels and `no_token` into readable words. DNS reports time 0, and the view
  // then leaves out the parentheses. The last line of the scripted answer has no `|` and does not
  // show up.
  EXPECT_EQ(r.out, "Testing connectivity...\n"
                   "\nConnectivity\n" + kRule + "\n"
                   "  Anthropic API:     ok 401 (0.234s)\n"
                   "  Telegram API:      - (no bot token)\n"
                   "  Gateway (3000):    fail connection failed\n"
                   "  Caddy (3080):      ok 200 (0.010s)\n"
                   "  DNS resolution:    ok 200\n"
                   "\n");
  nlohmann::json sent = b.sentExec();
  EXPECT_EQ(sent["timeout"], 60);
  const std::string cmd = sent["command"];
  // `printf` writes the name without a newline, curl's `-w` adds the status and time, and the
  // final echo adds the fourth part, so one test makes one line. curl writes its `-w` text even
  // when the connection fails, which keeps the number of parts the same.
  EXPECT_THAT(cmd, HasSubstr("printf 'gateway|' && (curl -s -o /dev/null -w "
                             "'%{http_code}|%{time_total}|' --max-time 5 http://localhost:3000 && "
                             "echo 'ok' || echo 'failed')"));
  EXPECT_THAT(cmd, HasSubstr("printf 'caddy|' && (curl -s -o /dev/null -w "
                             "'%{http_code}|%{time_total}|' --max-time 5 http://localhost:3080 && "
                             "echo 'ok' || echo 'failed')"));
  EXPECT_THAT(cmd, HasSubstr("-H 'anthropic-version: 2023-06-01' -H 'content-type: application/json' -d '{}'"));
  // This echo has no name in it because it completes a `telegram|` prefix already written; the run
  // under bash below shows the joined line.
  EXPECT_THAT(cmd, HasSubstr("echo 'skip|0|no_token'"));
  EXPECT_THAT(cmd, HasSubstr("echo '0|0|failed'"));
}

TEST(InstanceTestAPI, ServiceFilterAndJSON) {
  ProbeBench b(kTestAPIOutput);
  // The filter ignores case: `Telegram` finds `telegram`. It is matched against the short name in
  // the probe output, not the label of the human view.
  auto one = b.cli.run({"instance", "test-api", kInstanceID, "--service", "Telegram", "-o", "json"});
  ASSERT_EQ(one.exitCode, 0) << one;
  EXPECT_EQ(jq(one.out, {"-c", "."}),
            R"([{"name":"telegram","status":0,"time":"0","ok":false,"error":"no_token","skipped":true}])");
  auto all = b.cli.run({"instance", "test-api", kInstanceID, "-o", "json"});
  ASSERT_EQ(all.exitCode, 0) << all;
  // jq shows `null` for the error of a reachable service, so a script can test for its presence;
  // it is not an empty string.
  EXPECT_EQ(jq(all.out, {"-c", "map([.name, .status, .ok, .error])"}),
            R"([["anthropic",401,true,null],["telegram",0,false,"no_token"],["gateway",0,false,"connection failed"],["caddy",200,true,null],["dns",200,true,null]])");
  // A filter that matches nothing prints `[]`, which differs from the `null` printed when no line
  // of the answer could be parsed.
  auto none = b.cli.run({"instance", "test-api", kInstanceID, "--service", "smtp", "-o", "json"});
  EXPECT_EQ(none.out, "[]\n") << none;
  auto filteredView = b.cli.run({"instance", "test-api", kInstanceID, "--service", "DNS", "--no-color"});
  EXPECT_EQ(filteredView.out,
            "Testing connectivity...\n\nConnectivity\n" + kRule + "\n  DNS resolution:    ok 200\n\n");
}

// An answer without any `|` line is not an error: the exit code stays 0, and the view prints its
// heading with nothing below it.
TEST(InstanceTestAPI, NothingParsedPrintsNullAndAnEmptyView) {
  ProbeBench b("curl: not found\n");
  auto json = b.cli.run({"instance", "test-api", kInstanceID, "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_EQ(json.out, "null\n");
  auto view = b.cli.run({"instance", "test-api", kInstanceID, "--no-color"});
  EXPECT_EQ(view.out, "Testing connectivity...\n\nConnectivity\n" + kRule + "\n\n");
}

TEST(InstanceTestAPI, NoApprovalGate) {
  ProbeBench b;
  // The same kind of 403 makes a gated action wait for approval and send its request again. Here
  // it must end the command: no poll of the confirmation, one exec request, exit code 2.
  b.api.on("POST", probetest::kExecPath, 403,
           R"({"error":"confirmation_required","confirmation_id":"c1","confirmation_url":"https://x/c1"})");
  auto r = b.cli.run({"instance", "test-api", kInstanceID, "--no-color"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_THAT(r.err, HasSubstr("failed to test connectivity: "));
  EXPECT_EQ(b.api.count("GET", "/api/v1/confirmations/*"), 0u);
  EXPECT_EQ(b.api.count("POST", probetest::kExecPath), 1u);
}

// The probe itself under bash, with curl and dig faked: five parseable lines, and the bot token
// never on a command line (curl reads the URL from its standard input).
TEST(InstanceTestAPI, ProbeRunsUnderBashAndKeepsTheTokenOffCommandLines) {
  bench::TempHome home;
  home.write(".openclaw/.env", "OTHER=1\nTELEGRAM_BOT_TOKEN=123456:SECRETTOKEN\n", 0600);
  bench::FakeBin bin;
  // The fake tells the calls apart by their arguments. `-K -` marks the Telegram call, whose
  // config arrives on standard input and is saved for the check below. Exit 7 is curl's code for a
  // failed connection and drives the `failed` branch; what is left over is the Anthropic call.
  bin.addScript("curl", R"(
case "$*" in
  *"-K -"*) cat > "$HOME/curl-config"; printf '200|0.050|' ;;
  *localhost:3000*) printf '000|0.001|'; exit 7 ;;
  *localhost:3080*) printf '502|0.002|' ;;
  *) printf '401|0.100|' ;;
esac)");
  bin.add("dig", {.out = "203.0.113.7\n"});
  base::RunOptions o;
  // The fake directory comes first in PATH so that its curl and dig win, while the system
  // directories still supply the ordinary tools. HOME leads the probe to the `.env` written above.
  o.env = {{"HOME", home.path()}, {"PATH", bin.dir() + ":/usr/bin:/bin"}};
  base::RunResult r = base::runBash(testAPIProbeCommand(), {}, o);
  ASSERT_TRUE(r.ok()) << r.statusText() << r.err;
  // Caddy's 502 ends in `ok`, since curl exits 0 for an HTTP error status; the gateway's exit 7
  // gives `failed` and still does not stop the tests after it.
  EXPECT_EQ(r.out,
            "anthropic|401|0.100|ok\n"
            "telegram|200|0.050|ok\n"
            "gateway|000|0.001|failed\n"
            "caddy|502|0.002|ok\n"
            "dns|200|0|ok\n");
  EXPECT_EQ(parseTestResults(r.out).size(), 5u);
  // Command-line arguments can be seen by other users in the process list, so the token must not
  // appear in any recorded argument.
  for (const auto& call : bin.allCalls()) {
    for (const auto& arg : call.args) EXPECT_THAT(arg, Not(HasSubstr("SECRETTOKEN"))) << call.program;
  }
  // Proves that the token did reach curl; without this check the loop above would also pass if the
  // token were never used.
  EXPECT_THAT(home.read("curl-config"), HasSubstr("/bot123456:SECRETTOKEN/getMe\""));

  // Without a token the Telegram test is skipped and curl is not called for it.
  home.write(".openclaw/.env", "OTHER=1\n", 0600);
  // Forgets the first run's calls, so the count below covers the second run alone: Anthropic,
  // gateway and Caddy make three.
  bin.clearCalls();
  r = base::runBash(testAPIProbeCommand(), {}, o);
  EXPECT_THAT(r.out, HasSubstr("\ntelegram|skip|0|no_token\n"));
  EXPECT_EQ(bin.calls("curl").size(), 3u);
}

}  // namespace
}  // namespace vandu::commands
