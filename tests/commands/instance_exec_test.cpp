// `instance exec`, `instance ssh` and `instance grant` against the fake API: the exact command
// text sent, the remote output and exit code, the firewall commands (also run for real under
// bash against a copy of the rule files), and the batch approval.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/instance/instance_exec.hpp"
#include "instance_fixtures.hpp"

namespace vandu::instancetest {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RecordedRequest;
using bench::Reply;
using bench::RunResult;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Shared fixture for the exec, ssh and grant tests. It scripts what the exec route of the fake API
// answers and reads back what the command sent there.
class RemoteAccess : public ResolvingBench {
 protected:
  // The HTTP status is fixed at 200, so a failing remote command is expressed by exit_code inside
  // the reply. The wildcard matches any instance ID, and a later call replaces the earlier answer,
  // which tests with several replies rely on.
  void answerExec(const nlohmann::json& reply) { api.on("POST", "/api/v1/instances/*/exec", 200, reply); }
  RecordedRequest lastExec() const { return api.last("POST", "/api/v1/instances/*/exec"); }
};

TEST_F(RemoteAccess, ExecSendsTheWordsAsOneCommandAndPrintsStdoutExactly) {
  answerExec({{"stdout", "total 0\nno newline at end"}, {"stderr", "warn"}, {"exit_code", 0}});
  // The "--" keeps "-la" from being read as an option of the CLI itself, and it is not part of the
  // command that is sent.
  RunResult r = cli.run({"instance", "exec", "alpha", "--", "ls", "-la"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // No newline may be added after the remote output, so that piped or redirected data stays byte
  // for byte the same.
  EXPECT_EQ(r.out, "total 0\nno newline at end");
  RecordedRequest sent = lastExec();
  EXPECT_EQ(sent.path, fmt::format("/api/v1/instances/{}/exec", kID));
  // Comparing the whole body also proves that no timeout key is sent when the flag is absent.
  EXPECT_EQ(sent.json(), nlohmann::json({{"command", "ls -la"}}));

  // One quoted word and separate words send the same text; --timeout goes out unchanged.
  ASSERT_EQ(cli.run({"instance", "exec", "alpha", "echo hi"}).exitCode, 0);
  EXPECT_EQ(lastExec().json()["command"], "echo hi");
  // The flag is recognised even after the command words, and must not end up in the command text.
  ASSERT_EQ(cli.run({"instance", "exec", "alpha", "echo", "hi", "--timeout", "600"}).exitCode, 0);
  EXPECT_EQ(lastExec().json(), nlohmann::json({{"command", "echo hi"}, {"timeout", 600}}));
}

TEST_F(RemoteAccess, ExecOfAFailingRemoteCommandExitsOneAfterItsOutput) {
  answerExec({{"stdout", "partial\n"}, {"stderr", "boom"}, {"exit_code", 2}});
  RunResult r = cli.run({"instance", "exec", "alpha", "false"});
  // The remote status 2 is not passed on as the exit code: the CLI exits 1 and names the status in
  // the message on stderr. The partial output is still printed.
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_THAT(r.err, EndsWith("remote command exited with status 2\n"));

  // Under -o json the reply itself goes to stdout, so a script can read the real status from
  // exit_code, although the process exits 1 here too.
  RunResult j = cli.run({"instance", "exec", "alpha", "false", "-o", "json"});
  EXPECT_EQ(j.exitCode, 1) << j;
  ASSERT_TRUE(jqParses(j.out)) << j;
  EXPECT_EQ(j.json()["exit_code"], 2);
  EXPECT_EQ(j.json()["stderr"], "boom");
  EXPECT_THAT(j.err, EndsWith("remote command exited with status 2\n"));
}

TEST_F(RemoteAccess, ExecWithoutAStringStdoutPrintsTheReply) {
  answerExec({{"stdout", nullptr}, {"exit_code", 0}, {"note", "x"}});
  RunResult r = cli.run({"instance", "exec", "alpha", "true"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // A null stdout cannot be printed as text, so the whole reply is shown as indented JSON with
  // sorted keys, including fields the command does not know, such as note.
  EXPECT_EQ(r.out, "{\n  \"exit_code\": 0,\n  \"note\": \"x\",\n  \"stdout\": null\n}\n");
}

TEST_F(RemoteAccess, ExecWaitsForApprovalAndRetriesOnce) {
  // The challenge answers the first request and the success answers the second. The header check
  // below ties the retry to the approved confirmation.
  api.onSequence("POST", "/api/v1/instances/*/exec",
                 {approvalChallenge(), Reply::json(200, {{"stdout", "ok\n"}, {"exit_code", 0}})});
  RunResult r = cli.run({"instance", "exec", kID, "uptime"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "ok\n");
  auto sent = api.find("POST", "/api/v1/instances/*/exec");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("X-Confirmation-Id"), "c1");
}

// ---- ssh --------------------------------------------------------------------------------------------

TEST_F(RemoteAccess, SSHRefusesBeforeAnyRemoteCommand) {
  // Each instance fails just one check: bravo has an address but is stopped, while alpha is
  // running but its address is empty, which counts as having none.
  api.on("GET", fmt::format("/api/v1/instances/{}", kID2), 200,
         nlohmann::json{{"id", kID2}, {"name", "bravo"}, {"status", "stopped"}, {"ipv6_address", "::1"}});
  api.on("GET", fmt::format("/api/v1/instances/{}", kID), 200,
         nlohmann::json{{"id", kID}, {"name", "alpha"}, {"status", "running"}, {"ipv6_address", ""}});
  RunResult stopped = cli.run({"instance", "ssh", "bravo"});
  EXPECT_EQ(stopped.exitCode, 1) << stopped;
  EXPECT_THAT(stopped.err, EndsWith("instance bravo is not running (status: stopped)\n"));
  // Disabling passes through the same checks as enabling, so it too is refused without an address.
  RunResult noIPv6 = cli.run({"instance", "ssh", "alpha", "--disable"});
  EXPECT_EQ(noIPv6.exitCode, 1) << noIPv6;
  EXPECT_THAT(noIPv6.err, EndsWith("instance alpha has no IPv6 address\n"));
  // Zero exec requests shows that both refusals came before the firewall could be touched.
  EXPECT_EQ(api.count("POST", "/api/v1/instances/*/exec"), 0u);
}

// Adds a running instance with an IPv6 address, so both checks pass and the tests reach the
// firewall step.
class SSHCommand : public RemoteAccess {
 protected:
  SSHCommand() {
    api.on("GET", fmt::format("/api/v1/instances/{}", kID), 200,
           nlohmann::json{{"id", kID}, {"name", "alpha"}, {"status", "running"}, {"ipv6_address", "2001:db8::1"}});
  }
};

TEST_F(SSHCommand, EnableSendsTheFirewallCommandAndPrintsTheWarnings) {
  answerExec({{"stdout", "Rule added\n"}, {"stderr", ""}, {"exit_code", 0}});
  RunResult r = cli.run({"instance", "ssh", "alpha", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // With --no-color the spinner is one plain line.
  EXPECT_EQ(r.out,
            "Enabling SSH access...\n"
            "! SSH enabled on alpha — port 22 is now publicly accessible\n"
            "\n"
            "  Connect: ssh openclaw@2001:db8::1\n"
            "\n"
            "! SECURITY WARNING: SSH is open to the internet.\n"
            "  Disable it when you're done:\n"
            "    vandu instance ssh --disable alpha\n");
  // The body must carry the same constant that the FirewallScript tests run under bash, which
  // links the two groups of tests.
  EXPECT_EQ(lastExec().json(),
            nlohmann::json({{"command", std::string(commands::kSSHEnableCommand)}, {"timeout", 30}}));
}

// HTTP 200 alone is not success. A non-zero exit_code fails, with the remote stderr appended when
// there is some and no dangling colon when it is empty. A reply without exit_code fails too, since
// nothing proves that the rules changed.
TEST_F(SSHCommand, SuccessIsJudgedByTheRemoteExitCode) {
  struct Case {
    std::vector<std::string> args;
    nlohmann::json reply;
    std::string err;
  };
  const Case cases[] = {
      {{"instance", "ssh", "alpha"},
       {{"stdout", ""}, {"stderr", "sudo: ufw: command not found\n"}, {"exit_code", 1}},
       "failed to enable SSH: remote command exited with status 1: sudo: ufw: command not found\n"},
      {{"instance", "ssh", "alpha", "--disable"}, {{"stdout", ""}, {"stderr", ""}, {"exit_code", 4}},
       "failed to disable SSH: remote command exited with status 4\n"},
      {{"instance", "ssh", "alpha"}, {{"stdout", "done"}},
       "failed to enable SSH: the service's answer has no exit code\n"},
  };
  for (const auto& c : cases) {
    answerExec(c.reply);
    RunResult r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    // Nothing on stdout means that no success message or connect hint was printed before the
    // failure was found.
    EXPECT_EQ(r.out, "") << r;
    EXPECT_THAT(r.err, EndsWith(c.err));
  }
  // An API error keeps its own exit code, 3 for a 404, and gets the same prefix as a remote
  // failure.
  api.on("POST", "/api/v1/instances/*/exec", 404, R"({"error":"agent unreachable"})");
  RunResult apiErr = cli.run({"instance", "ssh", "alpha"});
  EXPECT_EQ(apiErr.exitCode, 3) << apiErr;
  EXPECT_THAT(apiErr.err, HasSubstr("failed to enable SSH: "));
}

TEST_F(SSHCommand, DisableRestoresOrSaysThereWasNothingToRestore) {
  answerExec({{"stdout", ""}, {"stderr", ""}, {"exit_code", 0}});
  RunResult r = cli.run({"instance", "ssh", "alpha", "--disable", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Disabling SSH access...\n✓ SSH disabled on alpha — firewall restored to previous state\n");
  EXPECT_EQ(lastExec().json(),
            nlohmann::json({{"command", std::string(commands::kSSHDisableCommand)}, {"timeout", 30}}));

  // Exit code 0 covers both outcomes of disabling, so the marker text on stdout is what separates
  // "restored" from "nothing to restore".
  answerExec({{"stdout", "NO_SSH_BACKUP\n"}, {"stderr", ""}, {"exit_code", 0}});
  RunResult none = cli.run({"instance", "ssh", "alpha", "--disable", "--no-color"});
  ASSERT_EQ(none.exitCode, 0) << none;
  EXPECT_EQ(none.out,
            "Disabling SSH access...\n! Nothing to restore on alpha: no saved firewall rules were found (SSH was not opened "
            "with 'vandu instance ssh', or was already disabled); the firewall was left unchanged\n");
}

// The two firewall command texts run under bash, with the rule files in a temporary folder, a
// pass-through `sudo` and a fake `ufw`.
class FirewallScript : public ::testing::Test {
 protected:
  // The fake sudo runs its arguments as the current user, and the fake ufw records its calls. The
  // two rule files get different contents, so a mix-up of v4 and v6 would show in a backup or
  // restore.
  FirewallScript() {
    bin.addScript("sudo", "exec \"$@\"");
    bin.add("ufw");
    bench::writeFile(rules("user.rules"), "v4 closed\n");
    bench::writeFile(rules("user6.rules"), "v6 closed\n");
  }
  std::string rules(const std::string& name) const { return dir.path(name); }
  // Runs a command text with its paths moved into the temporary folder, so the machine's own
  // firewall files are not used.
  bench::RunResult run(std::string_view command) const {
    std::string text(command);
    // Each pass replaces one "/etc/ufw/", which is 9 characters long, and searches again from the
    // start. The loop ends because the folder's path does not contain that text itself.
    for (std::size_t at; (at = text.find("/etc/ufw/")) != std::string::npos;) {
      text.replace(at, 9, dir.path() + "/");
    }
    bench::RunOptions o;
    // The fakes must come first in the search path, or bash would find the real sudo and ufw.
    o.pathFirst = {bin.dir()};
    return bench::runProgram("bash", {"-c", text}, o);
  }
  bench::TempDir dir{"ufw"};
  bench::FakeBin bin;
};

TEST_F(FirewallScript, EnableTwiceKeepsTheFirstBackupAndDisableRestoresIt) {
  ASSERT_EQ(run(commands::kSSHEnableCommand).exitCode, 0);
  EXPECT_EQ(bench::readFile(rules("user.rules.pre-ssh")), "v4 closed\n");
  EXPECT_EQ(bench::readFile(rules("user6.rules.pre-ssh")), "v6 closed\n");
  // The exact list shows one rule and one reload, in that order.
  EXPECT_EQ(bin.calls("ufw"), (std::vector<std::vector<std::string>>{{"allow", "22/tcp"}, {"reload"}}));

  // ufw now holds the open rules; a second enable must not save those as "previous".
  bench::writeFile(rules("user.rules"), "v4 open\n");
  // The fake ufw changes no files, so the test writes the opened rules itself.
  bench::writeFile(rules("user6.rules"), "v6 open\n");
  ASSERT_EQ(run(commands::kSSHEnableCommand).exitCode, 0);
  EXPECT_EQ(bench::readFile(rules("user.rules.pre-ssh")), "v4 closed\n");
  EXPECT_EQ(bench::readFile(rules("user6.rules.pre-ssh")), "v6 closed\n");

  bench::RunResult off = run(commands::kSSHDisableCommand);
  ASSERT_EQ(off.exitCode, 0) << off;
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(bench::readFile(rules("user.rules")), "v4 closed\n");
  EXPECT_EQ(bench::readFile(rules("user6.rules")), "v6 closed\n");
  // Disabling must delete the backups. A leftover one would stop the next enable from saving the
  // then current rules, and a later disable would bring back old ones.
  EXPECT_NE(::access(rules("user.rules.pre-ssh").c_str(), F_OK), 0);
  EXPECT_NE(::access(rules("user6.rules.pre-ssh").c_str(), F_OK), 0);

  // Nothing left to restore: the marker, no change, no reload.
  bin.clearCalls();
  // New contents make an unwanted restore visible, as the file would go back to "v4 closed".
  bench::writeFile(rules("user.rules"), "v4 other\n");
  bench::RunResult again = run(commands::kSSHDisableCommand);
  EXPECT_EQ(again.exitCode, 0) << again;
  EXPECT_EQ(again.out, std::string(commands::kSSHNoBackupMarker) + "\n");
  EXPECT_EQ(bench::readFile(rules("user.rules")), "v4 other\n");
  EXPECT_TRUE(bin.calls("ufw").empty());
}

TEST_F(FirewallScript, AFailedBackupStopsBeforeThePortOpens) {
  ::unlink(rules("user6.rules").c_str());
  // With user6.rules gone, one of the two backups cannot be made. The command has to fail as a
  // whole and never call ufw, because an opened port could then not be fully restored.
  bench::RunResult r = run(commands::kSSHEnableCommand);
  EXPECT_NE(r.exitCode, 0) << r;
  EXPECT_TRUE(bin.calls("ufw").empty());
}

// ---- grant ------------------------------------------------------------------------------------------

TEST_F(RemoteAccess, GrantSendsTheNamesAsTypedAndShowsTheLink) {
  api.on("POST", "/api/v1/confirmations", 201, R"({"id":"g1","url":"https://x/g1","expires_at":"t",
         "instance_count":3,"instances":[{"id":"1","name":"a"},{"id":"2","name":"b"},{"id":"3","name":"c"}]})");
  RunResult r = cli.run({"instance", "grant", "a,b", "c", "--duration", "30"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The link and the list go to stderr, leaving stdout empty.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, EndsWith("\n→ Approve ONCE to unlock 3 instance(s) for 30 min:\n"
                              "    • a\n    • b\n    • c\n"
                              "  Approve here: https://x/g1\n"));
  // Commas and separate arguments both divide names, so "a,b" and "c" make three. The 30 minutes
  // are sent as 1800 seconds.
  EXPECT_EQ(api.last("POST", "/api/v1/confirmations").json(),
            nlohmann::json({{"instances", {"a", "b", "c"}}, {"session_duration_seconds", 1800}}));
  EXPECT_EQ(api.count("GET", "/api/v1/instances"), 0u) << "names are not resolved";

  // Names are trimmed and empty ones dropped, but the repeated "a" is kept. Without --duration the
  // window is 900 seconds, or 15 minutes.
  ASSERT_EQ(cli.run({"instance", "grant", " a , , b ", "a"}).exitCode, 0);
  EXPECT_EQ(api.last("POST", "/api/v1/confirmations").json(),
            nlohmann::json({{"instances", {"a", "b", "a"}}, {"session_duration_seconds", 900}}));
}

TEST_F(RemoteAccess, GrantWaitsForTheDecision) {
  api.on("POST", "/api/v1/confirmations", 201, R"({"id":"g1","url":"https://x/g1","instance_count":1,
         "instances":[{"id":"1","name":"a"}]})");
  api.on("GET", "/api/v1/confirmations/g1", 200, R"({"status":"approved"})");
  RunResult r = cli.run({"instance", "grant", "a", "--wait", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Standard output must parse as JSON even while waiting, so the progress lines belong on stderr.
  ASSERT_TRUE(jqParses(r.out)) << r;
  EXPECT_EQ(r.json()["id"], "g1");
  EXPECT_THAT(r.err, HasSubstr("  (waiting — Ctrl-C to abort)\n"));
  EXPECT_THAT(r.err, EndsWith("✓ approved — trusted window now open across all listed instances\n"));
  // The first status answer is already "approved", so one request is enough.
  EXPECT_EQ(api.count("GET", "/api/v1/confirmations/g1"), 1u);

  // This replaces the approved answer for the same confirmation; a denial has its own exit code,
  // 6.
  api.on("GET", "/api/v1/confirmations/g1", 200, R"({"status":"denied","denial_reason":"no"})");
  RunResult denied = cli.run({"instance", "grant", "a", "--wait"});
  EXPECT_EQ(denied.exitCode, 6) << denied;
}

TEST_F(RemoteAccess, GrantWithAnUnexpectedReplyPrintsItAndDoesNotWait) {
  // Plain text holds no confirmation to wait for, so --wait is dropped and the text is printed
  // with a newline added.
  api.on("POST", "/api/v1/confirmations", Reply::text(200, "proxy says hello"));
  RunResult r = cli.run({"instance", "grant", "a", "--wait"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "proxy says hello\n");
  EXPECT_EQ(api.count("GET", "/api/v1/confirmations/*"), 0u);

  // A page of markup (a proxy's or a wrong API URL's web page) is refused, naming the URL.
  api.on("POST", "/api/v1/confirmations", Reply::text(200, "<html>proxy</html>", "text/html"));
  RunResult page = cli.run({"instance", "grant", "a", "--wait"});
  EXPECT_EQ(page.exitCode, 1) << page;
  EXPECT_THAT(page.err, HasSubstr("the service's answer from " + api.url() + "/api/v1/confirmations was not JSON"));
  EXPECT_EQ(api.count("GET", "/api/v1/confirmations/*"), 0u);
}

}  // namespace
}  // namespace vandu::instancetest
