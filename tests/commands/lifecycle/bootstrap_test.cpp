// `vandu bootstrap` over the real binary: the init archive made with real tar and served by the
// fake API over HTTPS (its test CA trusted through SSL_CERT_FILE), systemctl faked, the phase log,
// the printed result and the files first boot leaves.
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Calls = std::vector<std::vector<std::string>>;
using nlohmann::json;

// A gzip-compressed tar stream of `files` (path → content), made by the real tar.
std::string makeArchive(const std::vector<std::pair<std::string, std::string>>& files) {
  // Packing "." from inside the temporary folder gives relative names such as ./www/index.html, so
  // the archive unpacks below whatever folder the command chooses.
  TempDir src("archive");
  for (const auto& [path, content] : files) writeFile(src.path(path), content, 0644);
  RunResult r = runProgram("tar", {"czf", "-", "-C", src.path(), "."});
  // Throwing keeps a broken archive from reaching the fake API, where it would look like a fault
  // of the command under test.
  if (r.exitCode != 0) throw std::runtime_error("tar: " + r.err);
  return r.out;
}

// The events of every line of a phase-log file.
std::vector<std::string> events(const std::string& text) {
  // Lines keep their order in the file. A line that is not JSON makes parse throw, so the log
  // format is checked along the way.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["event"]);
  return out;
}

// The single phase-log file of the given phase, read.
std::string onlyLog(const TempHome& home, const std::string& phase) {
  // The home path goes in as $1 and the phase is spliced into the pattern. With no match, ls
  // prints nothing to standard output, the list stays empty and the size check throws.
  RunResult ls = runProgram("bash", {"-c", "ls \"$1\"/.vandu/logs/" + phase + "-*.jsonl", "x", home.path()});
  std::istringstream names(ls.out);
  std::vector<std::string> files;
  for (std::string n; std::getline(names, n);) files.push_back(n);
  if (files.size() != 1) throw std::runtime_error("expected one " + phase + " log, found: " + ls.out);
  return readFile(files[0]);
}

// The JSON object that ends standard output (progress lines come before it).
json resultOf(const RunResult& r) {
  // The outer brace stands alone on its line, while nested ones follow a key, so the last match is
  // the start of the result. Without progress lines there is no newline before the brace, rfind
  // finds nothing and the whole output is parsed. The +1 skips the newline itself.
  auto pos = r.out.rfind("\n{\n");
  return json::parse(pos == std::string::npos ? r.out : r.out.substr(pos + 1));
}

// A working first boot over HTTPS, from which each test changes one thing. The archive is built as
// a member so that the constructor can serve it and the tests can compare its size.
struct BootBench {
  FakeAPI api{FakeAPI::Options{.https = true}};
  CliRunner cli{api};
  FakeSystemd sd{cli.bin()};
  // The script exits with 3 on purpose: the first-boot test needs a failing post-setup to show
  // that it is only a warning.
  std::string archive = makeArchive({{".vandu-init.sh", "echo post-setup ran in \"$PWD\"\nexit 3\n"},
                                     {"www/index.html", "<h1>home</h1>\n"}});

  BootBench() {
    // The API's certificate comes from a test CA, so without this variable the client would reject
    // the connection.
    cli.options().env["SSL_CERT_FILE"] = api.caFile();
    api.on("GET", "/api/v1/init", Reply{.status = 200, .body = archive, .contentType = "application/gzip"});
    // The reply carries more than is saved: only the name and version of each file should end up
    // in the workspace versions.
    api.on("GET", "/api/v1/workspace/updates", 200,
           json{{"files", {{{"name", "AGENTS.md"}, {"version", "v3"}, {"content", "x"}, {"size", 1}}}},
                {"manifest_version", "m1"}});
  }
  // The arguments replace the default list completely, so a test can put global flags before the
  // subcommand but must then name bootstrap itself.
  RunResult run(std::vector<std::string> args = {"bootstrap"}) const { return cli.run(args); }
};

TEST(Bootstrap, FirstBootOverTLS) {
  BootBench b;
  // The added slash is there to be removed: the recorded api-url is compared with the plain URL
  // further down.
  b.cli.options().env["VANDU_API_URL"] = b.api.url() + "/";
  const std::string home = b.cli.home().path();

  RunResult r = b.run();
  ASSERT_EQ(r.exitCode, 0) << r;

  // Progress, then the result.
  EXPECT_EQ(r.out.substr(0, r.out.find("\n{\n") + 1),
            "Downloading files...\n"
            "✓ Downloaded " + std::to_string(b.archive.size()) + " bytes\n"
            "✓ Files extracted to " + home + "\n"
            "Running post-setup...\n"
            "post-setup ran in " + home + "\n"
            "! Post-setup script returned error: exit status 3\n"
            "✓ Workspace versions saved\n"
            "✓ Exec approvals allowlisted vandu\n"
            "✓ Instance initialized\n");
  // Exit code 0 and "applied": true hold despite the script's exit status 3, which shows only in
  // the progress lines.
  json result = resultOf(r);
  EXPECT_EQ(result["applied"], true);
  EXPECT_EQ(result["phase"], "bootstrap");
  EXPECT_EQ(result["sentinel"], home + "/.vandu/.bootstrapped");
  EXPECT_TRUE(result["duration_ms"].is_number_integer());
  // The reason appears when nothing was applied, as in ReRunIsANoOpUntilForced.
  EXPECT_FALSE(result.contains("reason"));
  // These 18 characters pin the layout that parsing would hide: two-space indent, and "applied" as
  // the first key.
  EXPECT_EQ(r.out.substr(r.out.rfind("\n{\n") + 1, 18), "{\n  \"applied\": tru");

  // The archive was fetched with the key and unpacked; the script ran once and is gone.
  auto sent = b.api.last("GET", "/api/v1/init");
  // The key is the one the runner supplies by default, as this test sets none.
  EXPECT_EQ(sent.header("authorization"), "Bearer test-key");
  EXPECT_EQ(sent.header("accept"), "application/gzip");
  EXPECT_EQ(b.cli.home().read("www/index.html"), "<h1>home</h1>\n");
  EXPECT_FALSE(b.cli.home().exists(".vandu-init.sh"));

  // Sentinel, api-url without the trailing slash, workspace versions.
  EXPECT_THAT(b.cli.home().read(".vandu/.bootstrapped"), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n"));
  EXPECT_EQ(fileMode(b.cli.home().path(".vandu/.bootstrapped")), 0600u);
  EXPECT_EQ(b.cli.home().read(".vandu/api-url"), b.api.url() + "\n");
  EXPECT_EQ(fileMode(b.cli.home().path(".vandu/api-url")), 0600u);
  // The reply's list becomes a map from name to version: AGENTS.md gives "v3", while content, size
  // and manifest_version are dropped.
  EXPECT_EQ(json::parse(b.cli.home().read(".openclaw/workspace/.workspace-versions.json")),
            json({{"versions", {{"AGENTS.md", "v3"}}}}));
  EXPECT_EQ(fileMode(b.cli.home().path(".openclaw/workspace/.workspace-versions.json")), 0600u);
  EXPECT_EQ(fileMode(b.cli.home().path(".openclaw/workspace")), 0700u);

  // The exec allow-list, byte for byte (no final newline).
  EXPECT_EQ(b.cli.home().read(".openclaw/exec-approvals.json"),
            "{\n"
            "  \"agents\": {\n"
            "    \"*\": {\n"
            "      \"allowlist\": [\n"
            "        {\n"
            "          \"pattern\": \"~/.local/bin/vandu\",\n"
            "          \"source\": \"allow-always\"\n"
            "        },\n"
            "        {\n"
            "          \"pattern\": \"~/.local/bin/vandu *\",\n"
            "          \"source\": \"allow-always\"\n"
            "        },\n"
            "        {\n"
            "          \"pattern\": \"" + home + "/.local/bin/vandu\",\n"
            "          \"source\": \"allow-always\"\n"
            "        },\n"
            "        {\n"
            "          \"pattern\": \"" + home + "/.local/bin/vandu *\",\n"
            "          \"source\": \"allow-always\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"version\": 1\n"
            "}");
  EXPECT_EQ(fileMode(b.cli.home().path(".openclaw/exec-approvals.json")), 0600u);

  // The timers, in order; the retired one was never there, the gateway hook is not first boot's.
  EXPECT_EQ(b.sd.calls(), (Calls{{"--user", "daemon-reload"},
                                 {"--user", "enable", "--now", "vandu-metrics.timer"},
                                 {"--user", "daemon-reload"},
                                 {"--user", "enable", "--now", "vandu-autoupdate.timer"},
                                 {"--user", "daemon-reload"},
                                 {"--user", "enable", "--now", "vandu-sso-sweep.timer"},
                                 {"--user", "daemon-reload"},
                                 {"--user", "enable", "vandu-claim-pull.timer"},
                                 {"--user", "start", "vandu-claim-pull.timer"}}));
  EXPECT_FALSE(b.cli.home().exists(".config/systemd/user/openclaw-gateway.service.d"));

  // sentinel_written comes after install_completed, so an install that fails leaves no sentinel
  // and the next run tries again.
  EXPECT_EQ(events(onlyLog(b.cli.home(), "bootstrap")),
            (std::vector<std::string>{"bootstrap_started", "install_started", "install_completed", "sentinel_written",
                                      "bootstrap_completed"}));
}

TEST(Bootstrap, ReRunIsANoOpUntilForced) {
  BootBench b;
  // The sentinel alone marks the instance as done. Its old timestamp also lets the forced run show
  // that the file was rewritten.
  b.cli.home().write(".vandu/.bootstrapped", "2026-01-01T00:00:00Z\n", 0600);

  RunResult r = b.run();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(b.api.count("GET", "/api/v1/init"), 0u);
  // The whole output is parsed without resultOf, so a progress line before the object would fail
  // the test.
  json result = json::parse(r.out);
  EXPECT_EQ(result["applied"], false);
  EXPECT_EQ(result["reason"], "already bootstrapped (re-run with --force)");
  EXPECT_EQ(result["sentinel"], b.cli.home().path(".vandu/.bootstrapped"));
  EXPECT_EQ(events(onlyLog(b.cli.home(), "bootstrap")), (std::vector<std::string>{"bootstrap_started", "noop"}));
  // The first line is bootstrap_started, which records the flag. It is read before the next run,
  // because onlyLog accepts exactly one file.
  auto first = json::parse(onlyLog(b.cli.home(), "bootstrap").substr(0, onlyLog(b.cli.home(), "bootstrap").find('\n')));
  EXPECT_EQ(first["force"], false);

  // -o json changes nothing: the same one object.
  RunResult again = b.run({"-o", "json", "bootstrap"});
  EXPECT_EQ(json::parse(again.out)["applied"], false);

  RunResult forced = b.run({"bootstrap", "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced;
  // The count covers all three runs, so 1 means that only the forced one downloaded anything.
  EXPECT_EQ(b.api.count("GET", "/api/v1/init"), 1u);
  EXPECT_EQ(resultOf(forced)["applied"], true);
  EXPECT_NE(b.cli.home().read(".vandu/.bootstrapped"), "2026-01-01T00:00:00Z\n");
}

TEST(Bootstrap, BuiltInOriginRemovesTheRecordedURL) {
  // The client goes to the fake API through --api-url; the URL recorded is LoadAPIURL's, which
  // without VANDU_API_URL or a profile is the built-in origin: the file is removed.
  BootBench b;
  // Any value left in this variable would be recorded as the URL, and the removal would never be
  // reached.
  b.cli.options().unset.push_back("VANDU_API_URL");
  b.cli.home().write(".vandu/api-url", "https://old.example\n", 0600);
  RunResult r = b.run({"--api-url", b.api.url(), "bootstrap"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_FALSE(b.cli.home().exists(".vandu/api-url"));
}

TEST(Bootstrap, PlainHTTPIsRefusedBeforeAnyRequest) {
  // The default FakeAPI is used in place of BootBench because it speaks plain HTTP.
  FakeAPI api;
  // The route would answer with 200, so a request that got through would be counted below and not
  // hidden by a missing route.
  api.on("GET", "/api/v1/init", Reply{.status = 200, .body = "x", .contentType = "application/gzip"});
  CliRunner cli(api);
  FakeSystemd sd(cli.bin());
  RunResult r = cli.run({"bootstrap"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("first-boot install failed: the init archive is downloaded only over HTTPS"));
  EXPECT_EQ(api.count("GET", "/api/v1/init"), 0u);
  EXPECT_FALSE(cli.home().exists(".vandu/.bootstrapped"));
  EXPECT_THAT(sd.calls(), ::testing::IsEmpty());
  // The log stops at install_failed with no completion event, and the reason is stored in its
  // error field as well as printed.
  const std::string log = onlyLog(cli.home(), "bootstrap");
  EXPECT_EQ(events(log), (std::vector<std::string>{"bootstrap_started", "install_started", "install_failed"}));
  EXPECT_THAT(log, HasSubstr("\"error\":\"the init archive is downloaded only over HTTPS"));
}

TEST(Bootstrap, FailedDownloadKeepsTheAPIStatusForTheExitCode) {
  BootBench b;
  // This replaces the archive reply that the bench registered for the same route.
  b.api.on("GET", "/api/v1/init", 401, json{{"error", "bad key"}});
  RunResult r = b.run();
  // A 401 gives exit code 2, while other first-boot failures in these tests give 1, so the status
  // must survive being wrapped in the two error prefixes.
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_THAT(r.err, HasSubstr("first-boot install failed: download failed: "));
  EXPECT_FALSE(b.cli.home().exists(".vandu/.bootstrapped"));
}

TEST(Bootstrap, BrokenArchiveFailsTheExtraction) {
  BootBench b;
  // The download itself succeeds with 200, so the failure can come only from unpacking.
  b.api.on("GET", "/api/v1/init", Reply{.status = 200, .body = "not a tar stream", .contentType = "application/gzip"});
  RunResult r = b.run();
  EXPECT_EQ(r.exitCode, 1) << r;
  // Status 2 is tar's code for a fatal error. It is quoted in the message, while the command exits
  // with 1.
  EXPECT_THAT(r.err, HasSubstr("first-boot install failed: extract failed: exit status 2"));
  EXPECT_FALSE(b.cli.home().exists(".vandu/.bootstrapped"));
}

}  // namespace
}  // namespace vandu::commands
