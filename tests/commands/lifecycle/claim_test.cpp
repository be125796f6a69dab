// `vandu claim apply`, `vandu claim pull` and `vandu init` over the real binary: the files a claim
// leaves (modes, the five-line profile, cli-config.json), the printed result, the ready report the
// fake API receives, the phase log, the no-op and dry runs, a failing write, and the pull of
// /tmp/claim-manifest.jwt inside a sandbox. systemctl is faked; `ss` is a fake that shows the
// watcher's restart at once (the real one is driven in tests/lifecycle/claim_apply_test.cpp).
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/bench.hpp"
#include "support/claim_tokens.hpp"
#include "support/fake_systemd.hpp"

namespace vandu::commands {
namespace {

using namespace vandu::bench;
using ::testing::HasSubstr;
using nlohmann::json;
using nlohmann::ordered_json;

// Each test builds one ClaimBench, runs the command line against its temporary home, and compares
// the output with the files, systemctl calls and API requests left behind. A claim starts as JSON
// in `manifest` and is minted into a token just before a run, so edits must come first. Its hash
// ties the parts together: it is printed, stored to make a repeated apply a no-op, sent back as
// the ETag by a pull, and shortened to name the phase log. Runs within a test share the home and
// the fakes, so their order matters.
const char* const kOpenclawJSON =
    R"({"channels":{"vanduchat":{"webhookToken":"gt-old"}},"gateway":{"auth":{"token":"gt-old"}},"models":{"providers":{"vandu":{"apiKey":"ak-old","baseUrl":"https://old.example"}}}})";

// Reads the log as one JSON object per line, in the order written. The file name holds only the
// first 12 characters of the hash. A line that is not valid JSON throws and so fails the test.
std::vector<json> phaseLog(const TempHome& home, const std::string& hash) {
  std::vector<json> out;
  std::istringstream lines(home.read(".vandu/logs/claim-" + hash.substr(0, 12) + ".jsonl"));
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

// Parses with ordered_json because plain json sorts its keys, which would hide the order in which
// the command wrote them.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  const ordered_json doc = ordered_json::parse(text);
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The members depend on each other in declaration order: the runner needs the API, and the fake
// systemctl needs the runner's bin directory. Reordering them would use a member before it is
// built.
struct ClaimBench {
  FakeAPI api;
  CliRunner cli{api};
  FakeSystemd sd{cli.bin()};
  json manifest = claimManifest();
  // Taken from a fresh claimManifest(), not from `manifest`, so it stays the hash of the default
  // claim even after a test edits `manifest`.
  std::string hash = claimHash(claimManifest());

  // The initializer list replaces the default initializers of `api` and `cli`, while `sd` still
  // uses its own. A sandbox has to reach both the fake API and the runner; with null, the runner's
  // option is left alone.
  explicit ClaimBench(const Sandbox* box = nullptr) : api(FakeAPI::Options{.sandbox = box}), cli(api) {
    // The fake keeps its state in a marker file. The first query whose second argument ends in
    // 42000 creates the marker and prints nothing, and the next one prints LISTEN, so the port
    // seems to close and reopen. The marker outlives a run, so a second apply on the same bench
    // sees the port listening from the start.
    const std::string seen = cli.bin().dir() + "/../ss-seen";
    cli.bin().addScript("ss", "case \"$2\" in *42000) if [ -e '" + seen + "' ]; then echo LISTEN; else : > '" +
                                  seen + "'; fi ;; *) echo LISTEN ;; esac");
    if (box) cli.options().inSandbox = box;
    api.on("POST", "/api/v1/instances/inst-1/ready", 200, R"({"ok":true})");
    home().write(".vandu/manifest-signing-key", kClaimSigningKey + "\n", 0600);
    // All four values differ from those in the claim, which is why the end-to-end test can expect
    // exactly four changed fields.
    home().write(".openclaw/openclaw.json", kOpenclawJSON, 0600);
    // The end-to-end test compares the whole file, so this `other` profile must be gone after an
    // apply: the file is replaced, not merged.
    home().write(".config/vandu/config.yaml", "current-profile: other\nprofiles:\n  other:\n    api-key: x\n", 0600);
  }
  TempHome& home() { return cli.home(); }
  // Mints the token again on each call, so changes made to `manifest` between calls take effect.
  // Extra arguments go after the fixed ones, which suits flags of `claim apply` but not arguments
  // that belong before `claim`.
  RunResult apply(std::vector<std::string> extra = {}) {
    home().write("manifest.jwt", mintClaimToken(manifest));
    std::vector<std::string> args = {"claim", "apply", "--manifest", home().path("manifest.jwt")};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli.run(args);
  }
};

TEST(ClaimApply, AppliesEndToEndThenIsANoOp) {
  ClaimBench b;
  RunResult r = b.apply();
  ASSERT_EQ(r.exitCode, 0) << r;

  // The result: keys in order, the files, the steps.
  json result = json::parse(r.out);
  // Takes the raw text, since the parsed `result` no longer knows the order of its keys.
  EXPECT_EQ(keysOf(r.out), (std::vector<std::string>{"applied", "manifest_hash", "files_written", "gateway_restarted",
                                                      "changed_fields", "duration_ms", "substeps", "callback_status"}));
  // These 22 characters end with the first space of the third line, which pins the line breaks and
  // the start of the indentation.
  EXPECT_EQ(r.out.substr(0, 22), "{\n  \"applied\": true,\n ");
  EXPECT_EQ(result["manifest_hash"], b.hash);
  // The order here is not the order of the steps: config.yaml stands before cli-config.json,
  // although write_cli-config runs first. The hash file is written too but is not listed.
  EXPECT_EQ(result["files_written"],
            json({"~/.vandu/domain", "~/.vandu/api-key", "~/.vandu/gateway-token", "~/.vandu/sso-secret",
                  "~/.config/vandu/config.yaml", "~/.vandu/cli-config.json", "~/.openclaw/openclaw.json"}));
  EXPECT_EQ(result["gateway_restarted"], true);
  EXPECT_EQ(result["changed_fields"],
            json({"gateway.auth.token", "channels.vanduchat.webhookToken", "models.providers.vandu.apiKey",
                  "models.providers.vandu.baseUrl"}));
  EXPECT_EQ(result["callback_status"], "ok");
  std::vector<std::string> steps;
  for (const auto& s : result["substeps"]) {
    steps.push_back(s["name"]);
    EXPECT_TRUE(s["duration_ms"].is_number_integer());
  }
  EXPECT_THAT(r.out, HasSubstr("\"substeps\": [\n    {\n      \"name\": \"write_domain\",\n      \"duration_ms\": "));
  // The hash comes last on purpose of the no-op rule: a run that stops at an earlier step leaves
  // the old hash, so the same claim is not mistaken for an applied one.
  EXPECT_EQ(steps, (std::vector<std::string>{"write_domain", "write_api-key", "write_gateway-token", "write_sso-secret",
                                             "write_cli-config", "write_cli_config_yaml", "merge_openclaw_json",
                                             "start_stopped_gateway", "update_auth_profiles", "ensure_claim_pull_timer",
                                             "backdate_openclaw_mtime", "wait_for_watcher_restart", "write_hash"}));

  // The files and their modes.
  for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>>{
           {".vandu/domain", "box.example\n"},
           {".vandu/api-key", "ak-new\n"},
           {".vandu/gateway-token", "gt-new\n"},
           {".vandu/sso-secret", "sso-new\n"},
           {".vandu/.claim-applied-hash", b.hash},
           {".config/vandu/config.yaml",
            "current-profile: default\nprofiles:\n  default:\n    api-url: https://api.example:8443\n    api-key: "
            "ak-new\n"},
           {".vandu/cli-config.json",
            "{\n  \"api_url\": \"https://api.example:8443\",\n  \"api_key\": \"ak-new\",\n  \"instance\": {\n    "
            "\"domain\": \"box.example\",\n    \"id\": \"inst-1\"\n  }\n}\n"},
       }) {
    // The hash file has no trailing newline, unlike the other files here, and the comparison is
    // exact.
    EXPECT_EQ(b.home().read(file), content) << file;
    EXPECT_EQ(fileMode(b.home().path(file)), 0600u) << file;
  }
  EXPECT_FALSE(b.home().exists(".vandu/.claim-staged"));
  json oc = json::parse(b.home().read(".openclaw/openclaw.json"));
  EXPECT_EQ(oc["gateway"]["auth"]["token"], "gt-new");
  EXPECT_EQ(oc["channels"]["vanduchat"]["webhookToken"], "gt-new");
  // The nested pairs build a JSON object, and comparing it whole also rules out leftover keys. The
  // base URL is the claim's API URL with /v1/ai appended.
  EXPECT_EQ(oc["models"]["providers"]["vandu"], json({{"apiKey", "ak-new"}, {"baseUrl", "https://api.example:8443/v1/ai"}}));
  json profiles = json::parse(b.home().read(".openclaw/agents/main/agent/auth-profiles.json"));
  EXPECT_EQ(profiles["profiles"]["vandu:default"]["token"], "ak-new");
  EXPECT_TRUE(b.home().exists(".config/systemd/user/vandu-claim-pull.timer"));

  // The gateway was started; the ready report went out with the key in force.
  EXPECT_EQ(b.sd.calls()[0], (std::vector<std::string>{"--user", "is-active", "openclaw-gateway.service"}));
  EXPECT_EQ(b.sd.calls()[1], (std::vector<std::string>{"--user", "start", "openclaw-gateway.service"}));
  auto ready = b.api.last("POST", "/api/v1/instances/inst-1/ready");
  // This is the key the run began with, not the ak-new that the claim has just stored.
  EXPECT_EQ(ready.header("authorization"), "Bearer test-key");
  EXPECT_EQ(keysOf(ready.body), (std::vector<std::string>{"applied", "applied_at", "gateway_running", "manifest_hash"}));
  EXPECT_EQ(ready.json()["applied"], true);
  EXPECT_EQ(ready.json()["gateway_running"], true);
  // The body is compact JSON on a single line, unlike the indented result on standard output.
  EXPECT_EQ(ready.body.find('\n'), std::string::npos);

  // The phase log, named by the hash.
  auto log = phaseLog(b.home(), b.hash);
  EXPECT_EQ(log.front()["event"], "claim_started");
  EXPECT_EQ(log.front()["domain"], "box.example");
  EXPECT_EQ(log.back()["event"], "claim_completed");
  EXPECT_EQ(log.back()["files_written"], 7);
  EXPECT_EQ(fileMode(b.home().path(".vandu/logs")), 0700u);

  // Again: the no-op, which still reports.
  b.api.clear();
  r = b.apply();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(keysOf(r.out), (std::vector<std::string>{"applied", "reason", "manifest_hash", "files_written",
                                                      "gateway_restarted", "duration_ms", "callback_status"}));
  result = json::parse(r.out);
  EXPECT_EQ(result["applied"], false);
  EXPECT_EQ(result["reason"], "manifest hash matches last applied (no-op)");
  // A no-op gives null here, not an empty list.
  EXPECT_TRUE(result["files_written"].is_null());
  EXPECT_EQ(b.api.last("POST", "/api/v1/instances/inst-1/ready").json()["applied"], false);
  log = phaseLog(b.home(), b.hash);
  // Both runs share a hash and therefore a log file, so the second run's entries are counted from
  // the end. Here the callback entry is the last one, whereas the full run ended with
  // claim_completed.
  EXPECT_EQ(log[log.size() - 3]["event"], "claim_started");
  EXPECT_EQ(log[log.size() - 2]["event"], "noop");
  EXPECT_EQ(log[log.size() - 2]["reason"], "hash_match");
  EXPECT_EQ(log.back()["event"], "callback_ok");
}

TEST(ClaimApply, DryRunWritesOnlyThePhaseLog) {
  ClaimBench b;
  RunResult r = b.apply({"--dry-run"});
  ASSERT_EQ(r.exitCode, 0) << r;
  json result = json::parse(r.out);
  EXPECT_EQ(result["reason"], "dry-run");
  EXPECT_EQ(result["applied"], false);
  // A dry run fills this field with descriptions instead of paths, one for the writes and one for
  // the merge.
  EXPECT_EQ(result["files_written"],
            json({"would-write ~/.vandu/{domain,api-key,gateway-token,sso-secret,cli-config.json}",
                  "would-merge ~/.openclaw/openclaw.json"}));
  EXPECT_FALSE(result.contains("callback_status"));
  EXPECT_FALSE(b.home().exists(".vandu/domain"));
  EXPECT_FALSE(b.home().exists(".vandu/.claim-applied-hash"));
  EXPECT_EQ(b.home().read(".openclaw/openclaw.json"), kOpenclawJSON);
  EXPECT_EQ(b.api.count("POST", "/api/v1/instances/*/ready"), 0u);
  // Not even the gateway's state is queried in a dry run.
  EXPECT_TRUE(b.sd.calls().empty());
  auto log = phaseLog(b.home(), b.hash);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["event"], "claim_started");
}

TEST(ClaimApply, AFailingWriteKeepsEarlierFilesAndTheOldHash) {
  ClaimBench b;
  // Writing a file below gateway-token turns that path into a directory, and a regular file cannot
  // be renamed over a directory. The domain and api-key steps come earlier and succeed, so the run
  // breaks off at the third write.
  b.home().write(".vandu/gateway-token/in-the-way", "");
  b.home().write(".vandu/.claim-applied-hash", "older", 0600);
  RunResult r = b.apply({"--no-callback"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("\nwrite gateway-token: rename " +
                               b.home().path(".vandu/.claim-staged/gateway-token") + ": is a directory\n"));
  // Nothing is rolled back: the two finished files keep their new content, while sso-secret, the
  // next step, is never reached.
  EXPECT_EQ(b.home().read(".vandu/domain"), "box.example\n");
  EXPECT_EQ(b.home().read(".vandu/api-key"), "ak-new\n");
  EXPECT_FALSE(b.home().exists(".vandu/sso-secret"));
  EXPECT_EQ(b.home().read(".vandu/.claim-applied-hash"), "older");
  EXPECT_FALSE(b.home().exists(".vandu/.claim-staged"));
  EXPECT_EQ(b.home().read(".openclaw/openclaw.json"), kOpenclawJSON);
  auto log = phaseLog(b.home(), b.hash);
  // The log stops at the failed step, with no claim_completed entry after it.
  EXPECT_EQ(log.back()["event"], "substep");
  EXPECT_EQ(log.back()["name"], "write_gateway-token");
  EXPECT_TRUE(log.back().contains("error"));
}

TEST(ClaimApply, WithoutAnyKeyTheReportIsSkipped) {
  ClaimBench b;
  // The edit has to precede the minting below. The token is written by hand because apply() cannot
  // put a flag before `claim`.
  b.manifest["api_key"] = "";
  b.home().write("manifest.jwt", mintClaimToken(b.manifest));
  // The flag lets the command start; the report looks up the stored key, which the claim emptied.
  RunResult r = b.cli.run({"--api-key", "flag-key", "claim", "apply", "--manifest", b.home().path("manifest.jwt")},
                          [](RunOptions& o) { o.unset.push_back("VANDU_API_KEY"); });
  // A report that cannot be sent does not fail the claim: the exit code stays 0 and the reason
  // appears in the result.
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(json::parse(r.out)["applied"], true);
  json result = json::parse(r.out);
  EXPECT_EQ(result["callback_status"], "skipped");
  EXPECT_EQ(result["callback_error"], "no api credentials available on VM");
}

TEST(ClaimPull, FetchesIntoTmpAndAsksConditionally) {
  VANDU_REQUIRE_SANDBOX();
  // Declared before the bench, which keeps a pointer to it, so that it is destroyed after the
  // bench.
  Sandbox box;
  ClaimBench b(&box);
  const std::string token = mintClaimToken(b.manifest);
  b.api.on("GET", "/api/v1/instances/me/manifest", Reply{.status = 200, .body = token, .contentType = "application/jwt"});

  RunResult r = b.cli.run({"claim", "pull", "--no-callback"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(json::parse(r.out)["applied"], true);
  auto sent = b.api.last("GET", "/api/v1/instances/me/manifest");
  EXPECT_EQ(sent.header("accept"), "application/jwt");
  EXPECT_EQ(sent.header("authorization"), "Bearer test-key");
  // Nothing has been applied in this home yet, so there is no hash to send as a condition.
  EXPECT_FALSE(sent.hasHeader("if-none-match"));
  EXPECT_EQ(readFile(box.path("/tmp/claim-manifest.jwt")), token);
  EXPECT_EQ(fileMode(box.path("/tmp/claim-manifest.jwt")), 0600u);
  EXPECT_EQ(b.api.count("POST", "/api/v1/instances/*/ready"), 0u);

  b.api.on("GET", "/api/v1/instances/me/manifest", Reply{.status = 304, .body = ""});
  r = b.cli.run({"claim", "pull"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "{\n  \"applied\": false,\n  \"reason\": \"etag_match\"\n}\n");
  // The pull before this one stored the hash, which now goes out in double quotes, as the ETag
  // syntax requires.
  EXPECT_EQ(b.api.last("GET", "/api/v1/instances/me/manifest").header("if-none-match"), "\"" + b.hash + "\"");

  b.api.on("GET", "/api/v1/instances/me/manifest", 401, "{\"error\":\"unauthorized\"}\n");
  r = b.cli.run({"claim", "pull"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("manifest pull failed: HTTP 401: {\"error\":\"unauthorized\"}\n"));
  EXPECT_EQ(r.out, "");
}

TEST(Init, DispatchesByManifestAndSentinel) {
  ClaimBench b;
  b.home().write("manifest.jwt", mintClaimToken(b.manifest));
  // The trailing word shows that init accepts a stray positional argument and still applies the
  // claim.
  RunResult r = b.cli.run({"init", "--manifest", b.home().path("manifest.jwt"), "ignored"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(json::parse(r.out)["applied"], true);
  EXPECT_EQ(b.api.count("POST", "/api/v1/instances/inst-1/ready"), 1u);

  // No sentinel: first boot, which refuses the plain-HTTP fake API before downloading.
  r = b.cli.run({"init"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("first-boot install failed: the init archive is downloaded only over HTTPS"));

  // With the sentinel: the drift check.
  b.home().write(".vandu/.bootstrapped", "2026-12-14T10:00:00Z\n", 0600);
  r = b.cli.run({"init"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(json::parse(r.out)["phase"], "reconcile");
}

}  // namespace
}  // namespace vandu::commands
