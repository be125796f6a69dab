// The claim run in this process: the gateway decision and its systemctl calls (fake systemd),
// the watcher wait against the real `ss` and throw-away listeners on 3000 and 42000 in a sandbox
// network, the lock between runs, refusals that write nothing, and the ready report. Every wait
// runs on a fake clock.
#include "lifecycle/claim_apply.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "support/claim_tokens.hpp"
#include "support/fake_api.hpp"
#include "support/fake_bin.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_systemd.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace vandu::lifecycle {
namespace {

using namespace vandu::bench;
using nlohmann::json;
using ::testing::HasSubstr;
using Calls = std::vector<std::vector<std::string>>;

// An openclaw.json that already holds the values of the default manifest: the table below gets no
// changed_fields from it. Its other starting texts differ from it in one value, such as ak-old for
// ak-new, so the changed field of each case is known.
const char* const kInSync =
    R"({"gateway":{"auth":{"token":"gt-new"}},"models":{"providers":{"vandu":{"apiKey":"ak-new","baseUrl":"https://api.example:8443/v1/ai"}}}})";

// A listening socket on 127.0.0.1:port of the calling thread's network, closed when dropped.
struct Listener {
  // Owned by this object and closed in the destructor. Hold a Listener through one owner, as the
  // watcher test does with unique_ptr: a copy would close the same descriptor twice.
  int fd = -1;
  explicit Listener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Throws instead of carrying on, so a port that is already taken shows up as itself and not as
    // a puzzling list of sleeps later.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      throw std::runtime_error("listen on " + std::to_string(port) + " failed");
    }
  }
  ~Listener() { ::close(fd); }
};

// Keeps the order of the log, which tests use to compare neighbours and the last event. An entry
// without "event" throws here.
std::vector<std::string> eventsOf(const std::vector<json>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.at("event"));
  return out;
}

// Fixture for whole claim runs: a temporary home, fake commands found through PATH, a fake API and
// a fake clock, all reached through `env`. The order of the members matters, as `sd` is built on
// `bin` and `env` keeps pointers and lambdas into the other members. Tests change `env`, the files
// or the fake replies, call apply(), then look at result(), `logged` and the home.
struct ClaimTest : ::testing::Test {
  UserEnv user;
  FakeBin bin;
  FakeSystemd sd{bin};
  FakeAPI api;
  FakeClock fake;
  std::ostringstream out;
  ClaimEnv env;
  std::vector<json> logged;  // the phase log of the last run

  ClaimTest() {
    // The fake directory comes first, so its systemctl and ss are found before the real ones,
    // while the scripts still reach the ordinary tools.
    user.env.set("PATH", bin.dir() + ":/usr/bin:/bin");
    // The watcher's restart as ss shows it: port 42000 is gone at the first look, then both
    // ports listen.
    const std::string seen = bin.dir() + "/../ss-seen";
    // The marker file is the script's memory between calls. The first query whose second argument
    // ends in 42000 finds no marker, creates it and prints nothing (port gone); later ones print
    // LISTEN. Other ports print LISTEN from the start. A test that needs the restart again in
    // another run must delete ss-seen first.
    bin.addScript("ss", "case \"$2\" in *42000) if [ -e '" + seen + "' ]; then echo LISTEN; else : > '" + seen +
                            "'; fi ;; *) echo LISTEN ;; esac");
    api.on("POST", "/api/v1/instances/*/ready", 200, R"({"ok":true})");
    home().write(".vandu/manifest-signing-key", kClaimSigningKey + "\n", 0600);
    home().write(".openclaw/openclaw.json", kInSync, 0600);
    env.home = home().path();
    env.out = &out;
    env.clock = fake.clock();
    // The trailing slash has to be dropped before the path is joined: ReadyReportOutcomes expects
    // a single slash between this URL and api/v1.
    env.loadAPIURL = [this] { return api.url() + "/"; };
    env.loadAPIKey = [] { return std::string("instance-key"); };
    env.warn = [](const std::string&) {};
  }

  const TempHome& home() const { return user.home; }

  // Runs the claim of `manifest` (signed) and returns its error text ("" on success).
  std::string apply(const json& manifest, bool dryRun = false, bool noCallback = false) {
    return applyToken(mintClaimToken(manifest), dryRun, noCallback);
  }
  // Does one run from start to end: writes the token file, empties `out`, turns an exception into
  // the returned text and collects the phase log. Takes a raw token, so that refusal tests can
  // pass ones that apply() would not mint.
  std::string applyToken(const std::string& token, bool dryRun = false, bool noCallback = false) {
    home().write("manifest.jwt", token + "\n");
    out.str("");
    std::string error;
    try {
      runClaimApply(env, home().path("manifest.jwt"), dryRun, noCallback);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The log is read after failed runs too, since tests check what was logged before the error. A
    // run that made no log directory leaves `logged` empty, which is how refusals are recognised.
    logged.clear();
    std::error_code ec;
    if (std::filesystem::exists(home().path(".vandu/logs"), ec)) {
      // Lines keep their order within a file, but directory_iterator promises no order between
      // files, so checks on neighbouring events rely on a run writing a single log file.
      for (const auto& f : std::filesystem::directory_iterator(home().path(".vandu/logs"))) {
        std::istringstream lines(readFile(f.path()));
        for (std::string line; std::getline(lines, line);) logged.push_back(json::parse(line));
      }
      // Removed after reading, so that the next run's `logged` holds none of these entries.
      std::filesystem::remove_all(home().path(".vandu/logs"));
    }
    return error;
  }
  // Parses what the last run printed. A failed run prints nothing, and parsing that throws, so
  // assert that apply() returned "" first.
  json result() const { return json::parse(out.str()); }
  std::vector<std::string> substepNames() const {
    std::vector<std::string> names;
    for (const auto& s : result().value("substeps", json::array())) names.push_back(s.at("name"));
    return names;
  }
  // Picks the calls that act on the gateway, in order: exactly three arguments, `--user <verb>
  // openclaw-gateway.service`. The is-active queries are left out because they change nothing, and
  // so are calls for other units.
  static Calls gatewayVerbs(const FakeSystemd& s) {
    Calls verbs;
    for (const auto& c : s.calls()) {
      if (c.size() == 3 && c[2] == "openclaw-gateway.service" && c[1] != "is-active") verbs.push_back(c);
    }
    return verbs;
  }
};

// Runs one table of starting states through the claim. Each row fixes the openclaw.json, whether
// the gateway is active and how systemctl answers, then states the calls, result fields and log
// entries that must follow. The loop resets whatever an earlier row could leave behind.
TEST_F(ClaimTest, GatewayTransitions) {
  struct Case {
    std::string name;
    std::string openclawJSON;  // before the run
    bool active;
    std::function<void(json&)> edit;  // of the manifest
    std::function<void(FakeSystemd&)> script;
    // The exact calls in order; an empty list means that the gateway must not be touched.
    Calls verbs;
    // `restarted` is also true for a plain start. `reloaded` is true only when the reload itself
    // worked, so the row that falls back has restarted true and reloaded false.
    bool restarted, reloaded;
    std::vector<std::string> changedFields;
    // True in the rows where a field of openclaw.json changes. Without such a change there is no
    // watcher restart to wait for and no file time to move back.
    bool waitsForWatcher;
    // The decision, not its outcome: it stays reload_running_gateway even when the reload is
    // refused and a restart follows. It is empty when nothing changed on a running gateway.
    std::string action;  // of gateway_transition / sentinel_cleared
  };
  const std::vector<Case> cases = {
      {"key change on a running gateway reloads it",
       R"({"gateway":{"auth":{"token":"gt-new"}},"models":{"providers":{"vandu":{"apiKey":"ak-old","baseUrl":"https://api.example:8443/v1/ai"}}}})",
       true, nullptr, nullptr, Calls{{"--user", "reload", "openclaw-gateway.service"}}, false, true,
       {"models.providers.vandu.apiKey"}, true, "reload_running_gateway"},
      {"a unit without reload is restarted",
       R"({"gateway":{"auth":{"token":"gt-new"}},"models":{"providers":{"vandu":{"apiKey":"ak-old","baseUrl":"https://api.example:8443/v1/ai"}}}})",
       true, nullptr,
       [](FakeSystemd& s) {
         // Exit status 1 together with the "not applicable" text leads to the restart. A failing
         // command without that text ends the run, as the test with the failing start shows.
         s.systemctl().on("--user reload openclaw-gateway.service",
                          {.err = "Failed to reload openclaw-gateway.service: Job type reload is not applicable for "
                                  "unit openclaw-gateway.service.\n",
                           .exitCode = 1});
       },
       Calls{{"--user", "reload", "openclaw-gateway.service"}, {"--user", "restart", "openclaw-gateway.service"}},
       true, false, {"models.providers.vandu.apiKey"}, true, "reload_running_gateway"},
      {"a token change is left to the watcher",
       R"({"gateway":{"auth":{"token":"gt-old"}},"models":{"providers":{"vandu":{"apiKey":"ak-new","baseUrl":"https://api.example:8443/v1/ai"}}}})",
       true, nullptr, nullptr, Calls{}, false, false, {"gateway.auth.token"}, true, "watcher_handles_change"},
      {"a stopped gateway starts though nothing changed", kInSync, false, nullptr, nullptr,
       Calls{{"--user", "start", "openclaw-gateway.service"}}, true, false, {}, false, "start_stopped_gateway"},
      {"a USER.md change leaves openclaw.json and the gateway alone", kInSync, true,
       [](json& m) { m["workspace"] = {{"user_md", "# Ada\n"}}; }, nullptr, Calls{}, false, false, {}, false,
       "watcher_handles_change"},
      {"nothing changed on a running gateway", kInSync, true, nullptr, nullptr, Calls{}, false, false, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemd s(bin);  // fresh state and rules per case
    s.setActive("openclaw-gateway.service", {c.active ? "active" : "inactive"});
    if (c.script) c.script(s);
    // The new FakeSystemd shares `bin` with the earlier ones, so recorded calls must be cleared or
    // this row would count those of the row before.
    bin.clearCalls();
    // Rows often use the same manifest. With the stored hash left in place the run would be a
    // no-op and report applied false.
    std::filesystem::remove(home().path(".vandu/.claim-applied-hash"));
    // Lets the fake ss show port 42000 as gone once more. With the marker left over, the wait
    // would never see a shutdown.
    std::filesystem::remove(bin.dir() + "/../ss-seen");
    home().write(".openclaw/openclaw.json", c.openclawJSON, 0600);
    home().write(".vandu/pre-warmed-gateway-stopped", "");
    fake.sleeps.clear();

    json m = claimManifest();
    if (c.edit) c.edit(m);
    // ASSERT, because result() below cannot parse the empty output of a failed run.
    ASSERT_EQ(apply(m), "");
    json r = result();
    EXPECT_EQ(r["applied"], true);
    EXPECT_EQ(gatewayVerbs(s), c.verbs);
    EXPECT_EQ(r["gateway_restarted"], c.restarted);
    EXPECT_EQ(r.value("gateway_reloaded", false), c.reloaded);
    EXPECT_EQ(r.value("changed_fields", std::vector<std::string>{}), c.changedFields);

    const auto names = substepNames();
    const bool waited = std::find(names.begin(), names.end(), "wait_for_watcher_restart") != names.end();
    const bool backdated = std::find(names.begin(), names.end(), "backdate_openclaw_mtime") != names.end();
    // The wait and the backdating go together: both substeps appear, or neither does.
    EXPECT_EQ(waited, c.waitsForWatcher);
    EXPECT_EQ(backdated, c.waitsForWatcher);
    if (c.waitsForWatcher) {
      // Both times an hour before the run's clock.
      struct stat st {};
      ASSERT_EQ(::stat(home().path(".openclaw/openclaw.json").c_str(), &st), 0);
      // fake.wall is read after the run, so this also needs the wall time to have stood still
      // since the file was backdated.
      EXPECT_EQ(st.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(fake.wall) - 3600);
      EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);
    }

    // The sentinel is consumed whatever the action; the transition is logged only with a verb.
    EXPECT_FALSE(home().exists(".vandu/pre-warmed-gateway-stopped"));
    auto events = eventsOf(logged);
    const bool hasTransition = std::count(events.begin(), events.end(), "gateway_transition") == 1;
    EXPECT_EQ(hasTransition, !c.verbs.empty());
    for (const auto& e : logged) {
      if (e["event"] == "sentinel_cleared") {
        EXPECT_EQ(e["gateway_action"], c.action);
      }
      if (e["event"] == "gateway_transition") {
        EXPECT_EQ(e["action"], c.action);
        EXPECT_EQ(e["was_active_before"], c.active);
        EXPECT_EQ(e["sentinel_existed"], true);
        // The first verb tried. In the fallback row this is "reload", although a restart followed
        // it.
        EXPECT_EQ(e["systemd_verb"], c.verbs.empty() ? "" : c.verbs.front()[1]);
      }
    }
    // Two verbs occur just in the row where the reload is refused, so the count of calls tells
    // whether the fallback event is due.
    const bool fellBack = std::count(events.begin(), events.end(), "reload_unsupported_fallback_restart") == 1;
    EXPECT_EQ(fellBack, c.verbs.size() == 2);
    EXPECT_EQ(events.back(), "claim_completed");
  }
}

// A substep is logged when its step ends, so an event raised inside the step comes before it.
// Expected here: the fallback event, then the substep reload_running_gateway, then
// gateway_transition.
TEST_F(ClaimTest, EventsInsideATimedStepPrecedeItsSubstep) {
  home().write(".openclaw/openclaw.json",
               R"({"gateway":{"auth":{"token":"gt-new"}},"models":{"providers":{"vandu":{"apiKey":"ak-old"}}}})", 0600);
  sd.setActive("openclaw-gateway.service", {"active"});
  // The refusal comes on stdout here and on stderr in the table above; the fallback has to
  // recognise it on either.
  sd.systemctl().on("--user reload *", {.out = "Job type reload is not applicable for unit x\n", .exitCode = 1});
  ASSERT_EQ(apply(claimManifest()), "");
  auto events = eventsOf(logged);
  auto fallback = std::find(events.begin(), events.end(), "reload_unsupported_fallback_restart");
  ASSERT_NE(fallback, events.end());
  ASSERT_NE(fallback + 1, events.end());
  EXPECT_EQ(*(fallback + 1), "substep");
  // `events` was built from `logged` entry by entry, so a position in one is valid in the other.
  EXPECT_EQ(logged[fallback + 1 - events.begin()]["name"], "reload_running_gateway");
  EXPECT_EQ(*(fallback + 2), "gateway_transition");
  for (const auto& e : logged) {
    EXPECT_EQ(e["phase"], "claim");
    // claim_started is exempt from the instance_id check; the entries after it must carry the id.
    if (e["event"] != "claim_started") {
      EXPECT_EQ(e["instance_id"], "inst-1");
    }
  }
}

// Order is what counts here: the sentinel is cleared and the hash stored only after the gateway
// command has worked. With no hash, the next run with the same manifest is not taken for a no-op
// and tries again.
TEST_F(ClaimTest, AFailingGatewayCommandEndsTheRunBeforeTheSentinelAndTheHash) {
  sd.setActive("openclaw-gateway.service", {"inactive"});
  // The blanks and newline around the output must be trimmed, giving "(Job failed)" in the error
  // text.
  sd.systemctl().on("--user start openclaw-gateway.service", {.out = "  Job failed  \n", .exitCode = 1});
  home().write(".vandu/pre-warmed-gateway-stopped", "");
  EXPECT_EQ(apply(claimManifest()), "systemctl start: exit status 1 (Job failed)");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(home().exists(".vandu/pre-warmed-gateway-stopped"));
  EXPECT_FALSE(home().exists(".vandu/.claim-applied-hash"));
  // The staging entry goes away on failure as well, unlike the sentinel.
  EXPECT_FALSE(home().exists(".vandu/.claim-staged"));
  // The failing step is still logged, with its error, and is the last entry: no claim_completed
  // follows.
  EXPECT_EQ(logged.back()["event"], "substep");
  EXPECT_EQ(logged.back()["name"], "start_stopped_gateway");
  EXPECT_EQ(logged.back()["error"], "systemctl start: exit status 1 (Job failed)");
  EXPECT_EQ(api.count("POST", "/api/v1/instances/*/ready"), 0u);
}

// Each refusal must come before the first side effect. The checks after each run cover the printed
// result, the phase log, the lock file, the staged and final files and the systemctl calls.
TEST_F(ClaimTest, RefusedManifestsWriteNothing) {
  // Edits a fresh default manifest, so a change made for one case does not reach another.
  const auto with = [](std::function<void(json&)> edit) {
    json m = claimManifest();
    edit(m);
    return m;
  };
  // Seconds on the run's fake clock, not the machine's: the expiry must be judged against
  // env.clock for this case to mean anything.
  const long past = std::chrono::duration_cast<std::chrono::seconds>(fake.wall.time_since_epoch()).count() - 40;
  json claims = claimClaims(claimManifest());
  // `keyFile` is the text put in the signing key file, separate from the key that the token was
  // signed with. An `error` that ends in "*" is compared as a prefix.
  struct Case {
    std::string name;
    std::string token;
    std::string keyFile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain JSON", claimManifest().dump(), kClaimSigningKey,
       "manifest at " + home().path("manifest.jwt") +
           " is not a JWT (expected base64url header starting with 'eyJ'). Rails-issued manifests are now "
           "JWT-signed; plain JSON is no longer accepted."},
      {"HS512", mintToken(claims, kClaimSigningKey, "HS512"), kClaimSigningKey,
       "JWT verification failed: token is unverifiable: error while executing keyfunc: unexpected JWT algorithm: "
       "HS512 (expected HS256)"},
      {"expired 40 s ago", mintToken(claimClaims(claimManifest(), past)), kClaimSigningKey,
       "JWT verification failed: token has invalid claims: token is expired"},
      {"signed with another key", mintClaimToken(claimManifest(), "other"), kClaimSigningKey,
       "JWT verification failed: token signature is invalid: *"},
      {"blank key file", mintClaimToken(claimManifest()), " \n",
       "cannot verify manifest signature: signing key file " + home().path(".vandu/manifest-signing-key") +
           " is empty"},
      {"version 3", mintClaimToken(with([](json& m) { m["version"] = 3; })), kClaimSigningKey,
       "manifest version 3 is newer than this CLI supports (v1+v2). Upgrade the CLI or downgrade the issuer."},
      {"version 0", mintClaimToken(with([](json& m) { m["version"] = 0; })), kClaimSigningKey,
       "unsupported manifest version: 0 (this CLI supports v1+v2)"},
      {"no domain", mintClaimToken(with([](json& m) { m["domain"] = ""; })), kClaimSigningKey,
       "manifest is missing required fields (instance_id, domain)"},
      {"empty gateway token", mintClaimToken(with([](json& m) { m["gateway_token"] = ""; })), kClaimSigningKey,
       "manifest is missing required fields (gateway_token)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the blank key of one case would otherwise make the
    // following ones fail for the wrong reason.
    home().write(".vandu/manifest-signing-key", c.keyFile, 0600);
    const std::string error = applyToken(c.token);
    // rfind with position 0 can match only at the start, so 0 means that the error begins with the
    // text before the "*".
    if (c.error.ends_with("*")) {
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(logged.empty());
    // .claim.lock is in the list because a refusal comes before the lock is taken, so a bad
    // manifest neither waits for another run nor leaves a lock file.
    for (const char* f : {".vandu/domain", ".vandu/gateway-token", ".vandu/.claim.lock", ".vandu/.claim-staged",
                          ".config/vandu/config.yaml"}) {
      EXPECT_FALSE(home().exists(f)) << f;
    }
    EXPECT_EQ(home().read(".openclaw/openclaw.json"), kInSync);
    // Not even an is-active query may have been made.
    EXPECT_TRUE(sd.calls().empty());
  }
}

// The URL ends up inside a systemd unit file, where a newline starts a new directive: written raw,
// the first URL would add an ExecStartPre line. The others fail for a blank, a scheme other than
// http(s) and a missing scheme. In each case the drop-in file must not appear.
TEST_F(ClaimTest, AnIdentityURLThatWouldAddAUnitDirectiveRefusesItsSection) {
  const std::string dropIn = ".config/systemd/user/vandu-api.service.d/dev-idp.conf";
  for (const std::string url : {"https://idp.example\nExecStartPre=/bin/sh -c 'touch /tmp/x'", "https://idp.example x",
                                "file:///etc/passwd", "idp.example"}) {
    SCOPED_TRACE(url);
    json m = claimManifest();
    m["dev_idp_drop_in"] = {{"enabled", true}, {"api_base_url", url}};
    const std::string error = apply(m);
    EXPECT_NE(error.find("dev_idp_drop_in: api_base_url must be an absolute http(s) URL"), std::string::npos) << error;
    EXPECT_FALSE(home().exists(dropIn));
  }
  // A signed URL that systemd would read otherwise ("%" is a specifier there) is written so that
  // the service gets it unchanged.
  json m = claimManifest();
  // systemd turns "%%" back into "%", so "a%2Fb" is stored as "a%%2Fb" and the service sees
  // "a%2Fb".
  m["dev_idp_drop_in"] = {{"enabled", true}, {"api_base_url", "https://idp.example/a%2Fb"}};
  EXPECT_EQ(apply(m), "");
  EXPECT_EQ(home().read(dropIn), "[Service]\nEnvironment=\"VANDU_IDP_BASE=https://idp.example/a%%2Fb\"\n");
}

TEST_F(ClaimTest, AnEmptySSOSecretKeepsTheFileAsItIs) {
  json m = claimManifest();
  m["sso_secret"] = "";
  home().write(".vandu/sso-secret", "kept\n", 0600);
  // The dry run comes first and must not store the applied hash; otherwise the real run after it
  // would be a no-op and list no written files.
  ASSERT_EQ(apply(m, true), "");
  EXPECT_EQ(result()["files_written"][0], "would-write ~/.vandu/{domain,api-key,gateway-token,cli-config.json}");
  ASSERT_EQ(apply(m), "");
  EXPECT_EQ(home().read(".vandu/sso-secret"), "kept\n");
  EXPECT_EQ(result()["files_written"],
            json({"~/.vandu/domain", "~/.vandu/api-key", "~/.vandu/gateway-token", "~/.config/vandu/config.yaml",
                  "~/.vandu/cli-config.json"}));
  // A named copy, because looping directly over result()["substeps"] would leave the loop reading
  // from a temporary that is already destroyed.
  const json written = result();
  for (const auto& s : written["substeps"]) EXPECT_NE(s["name"], "write_sso-secret");

  // And on a machine that never had one, none is made.
  std::filesystem::remove(home().path(".vandu/sso-secret"));
  // Without this the same manifest would be a no-op, and the check below would pass without the
  // secret step having been tried.
  std::filesystem::remove(home().path(".vandu/.claim-applied-hash"));
  ASSERT_EQ(apply(m), "");
  EXPECT_FALSE(home().exists(".vandu/sso-secret"));
}

// The test plays the first run by holding the lock itself. The second run polls every 500 ms for
// 60 s, which makes 120 sleeps, then gives up without writing the domain or a log.
TEST_F(ClaimTest, ASecondRunWaitsForTheFirstThenGivesUp) {
  // The fixture has already put a file in .vandu, so EEXIST is as good as success.
  ASSERT_EQ(::mkdir(home().path(".vandu").c_str(), 0700) == 0 || errno == EEXIST, true);
  int held = ::open(home().path(".vandu/.claim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock belongs to the open file description, so this descriptor blocks the one that the run
  // opens for itself even though both are in the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(apply(claimManifest()),
            "another claim run is in progress (waited 60s for ~/.vandu/.claim.lock); try again when it has finished");
  EXPECT_EQ(fake.sleeps, std::vector<long>(120, 500));
  EXPECT_FALSE(home().exists(".vandu/domain"));
  EXPECT_TRUE(logged.empty());

  // Released while the second run waits: it goes on.
  fake.sleeps.clear();
  // Replaces the fake sleep but must keep recording and advancing: without the advance the run's
  // 60 s limit would never be reached. The third sleep releases the lock, so the next try gets it.
  env.clock.sleep = [&](std::chrono::milliseconds d) {
    fake.sleeps.push_back(static_cast<long>(d.count()));
    fake.advance(d);
    if (fake.sleeps.size() == 3) ::flock(held, LOCK_UN);
  };
  EXPECT_EQ(apply(claimManifest()), "");
  // Also guards the iterator range below, which needs three elements. Just the first three sleeps
  // are compared, so later steps of the run are free to sleep too.
  ASSERT_GE(fake.sleeps.size(), 3u) << "the second run went on without waiting for the lock";
  EXPECT_EQ(std::vector<long>(fake.sleeps.begin(), fake.sleeps.begin() + 3), std::vector<long>(3, 500));
  EXPECT_EQ(home().read(".vandu/domain"), "box.example\n");
  ::close(held);
}

// A failed or skipped report never fails the run: apply() returns "" in all three parts, and the
// outcome shows in callback_status and callback_error.
TEST_F(ClaimTest, ReadyReportOutcomes) {
  // Takes the place of the fixture's wildcard rule for this instance. The blanks around the body
  // are trimmed in callback_error, while the log entry keeps the response as it came.
  api.on("POST", "/api/v1/instances/inst-1/ready", 500, "  upstream down \n");
  ASSERT_EQ(apply(claimManifest()), "");
  EXPECT_EQ(result()["callback_status"], "error");
  EXPECT_EQ(result()["callback_error"], "HTTP 500: upstream down");
  const auto sent = api.last("POST", "/api/v1/instances/inst-1/ready");
  EXPECT_EQ(sent.header("authorization"), "Bearer instance-key");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // Compared as text, so the order of the keys and the absence of spaces count. The manifest_hash
  // sent must be the one in the printed result.
  EXPECT_EQ(sent.body, R"({"applied":true,"applied_at":"2023-11-14T22:13:20Z","gateway_running":true,"manifest_hash":")" +
                           result()["manifest_hash"].get<std::string>() + "\"}");
  bool logged500 = false;
  for (const auto& e : logged) {
    if (e["event"] == "callback_error") {
      logged500 = true;
      EXPECT_EQ(e["http_status"], 500);
      EXPECT_EQ(e["response"], "  upstream down \n");
    }
  }
  EXPECT_TRUE(logged500);

  // No key left to report with: skipped, and the run still succeeds (the no-op run here).
  env.loadAPIKey = [] { return std::string(); };
  api.clear();
  ASSERT_EQ(apply(claimManifest()), "");
  EXPECT_EQ(result()["applied"], false);
  EXPECT_EQ(result()["callback_status"], "skipped");
  EXPECT_EQ(result()["callback_error"], "no api credentials available on VM");
  EXPECT_EQ(api.requests().size(), 0u);
  // The whole log of a no-op run: it ends with the callback entry and has no claim_completed.
  EXPECT_EQ(eventsOf(logged), (std::vector<std::string>{"claim_started", "noop", "callback_skipped"}));

  // A service that does not answer within the limit.
  env.loadAPIKey = [] { return std::string("instance-key"); };
  // Far below the 5 s delay of the reply, so the limit always runs out first. The manifest is
  // still the one already applied, so this also shows that a no-op run sends its report.
  env.timings.readyReport = std::chrono::milliseconds(300);
  api.on("POST", "/api/v1/instances/inst-1/ready", Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(5)});
  ASSERT_EQ(apply(claimManifest()), "");
  EXPECT_EQ(result()["callback_status"], "error");
  EXPECT_THAT(result()["callback_error"].get<std::string>(), HasSubstr("Post \"" + api.url() + "/api/v1/instances/inst-1/ready\""));
}

// The watcher wait with the real ss: listeners opened and closed by the fake clock's sleeps,
// all inside the sandbox's network.
TEST(ClaimWatcher, FollowsTheRealPorts) {
  VANDU_REQUIRE_SANDBOX();
  if (::access("/usr/bin/ss", X_OK) != 0 && ::access("/bin/ss", X_OK) != 0) GTEST_SKIP() << "ss is not installed";
  Sandbox box;
  struct Case {
    std::string name;
    bool web, chat;  // listening at the start
    // Keyed by the number of sleeps so far, counted from 1: key 2 acts right after the second
    // sleep and before the next look at the ports.
    std::map<std::size_t, std::function<void(std::unique_ptr<Listener>&, std::unique_ptr<Listener>&)>> onSleep;
    std::vector<long> sleeps;
    std::vector<std::string> events;
  };
  // First row: 42000 is still up at the first two looks (200, 200), closes during the second sleep
  // and is back after one restart poll (250). The timeouts follow from the bounds set below:
  // 1000/200 gives 5 sleeps, 2000/250 gives 8. In the last row 42000 returns first, and the wait
  // must go on until 3000 listens too.
  const std::vector<Case> cases = {
      {"restart seen", true, true,
       {{2, [](auto&, auto& chat) { chat.reset(); }}, {3, [](auto&, auto& chat) { chat = std::make_unique<Listener>(42000); }}},
       {200, 200, 250},
       {}},
      {"no shutdown in time", true, true, {}, std::vector<long>(5, 200), {"watcher_no_shutdown"}},
      {"no restart in time", true, false, {}, std::vector<long>(8, 250), {"gateway_wait_timeout"}},
      {"3000 comes back last", false, false,
       {{1, [](auto&, auto& chat) { chat = std::make_unique<Listener>(42000); }},
        {2, [](auto& web, auto&) { web = std::make_unique<Listener>(3000); }}},
       {250, 250},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Listeners are opened inside the callback because a socket belongs to the network its thread
    // is in when it is created. They close when the callback returns, which frees both ports for
    // the next row.
    box.inNetwork([&] {
      std::unique_ptr<Listener> web, chat;
      if (c.web) web = std::make_unique<Listener>(3000);
      if (c.chat) chat = std::make_unique<Listener>(42000);
      FakeClock fake;
      base::Clock clock = fake.clock();
      clock.sleep = [&](std::chrono::milliseconds d) {
        fake.sleeps.push_back(static_cast<long>(d.count()));
        fake.advance(d);
        if (auto it = c.onSleep.find(fake.sleeps.size()); it != c.onSleep.end()) it->second(web, chat);
      };
      std::vector<json> events;
      // Shorter bounds than the real 8 s and 25 s (those are run without ss below): each poll
      // here starts ss.
      ClaimTimings timings;
      timings.watcherShutdown = std::chrono::milliseconds(1000);
      timings.watcherRestart = std::chrono::milliseconds(2000);
      // The event name arrives apart from its fields, so it is merged in to give entries of the
      // shape that eventsOf reads.
      waitForWatcherRestart(clock, timings, [&](const std::string& event, const json& fields) {
        json e = fields;
        e["event"] = event;
        events.push_back(e);
      });
      EXPECT_EQ(fake.sleeps, c.sleeps);
      EXPECT_EQ(eventsOf(events), c.events);
      for (const auto& e : events) {
        if (e["event"] == "watcher_no_shutdown") {
          EXPECT_EQ(e["note"], "openclaw.json change but no watcher restart — already in sync?");
        }
        if (e["event"] == "gateway_wait_timeout") {
          EXPECT_EQ(e["ports"], "3000+42000");
        }
      }
    });
  }
}

// With no ss on PATH no port is seen listening. The shutdown wait therefore ends at the first look
// without a sleep, and the restart wait runs to its default limit: 25 s in steps of 250 ms is 100
// sleeps.
TEST(ClaimWatcher, WithoutSsTheShutdownIsSeenAndTheRestartTimesOut) {
  TempDir emptyBin("nobin");
  ScopedEnv env;
  env.set("PATH", emptyBin.path());
  FakeClock fake;
  std::vector<std::string> events;
  waitForWatcherRestart(fake.clock(), ClaimTimings{},
                        [&](const std::string& event, const json&) { events.push_back(event); });
  EXPECT_EQ(fake.sleeps, std::vector<long>(100, 250));
  EXPECT_EQ(events, std::vector<std::string>{"gateway_wait_timeout"});
}

TEST(ClaimHelpers, ExtractHostAndProfile) {
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"https://api.example/v1/ai", "api.example"},
      {"https://api.example:8443/x", "api.example:8443"},
      {"api.example/path", "api.example"},
      {"", ""},
      {"http://a://b/c", "a:"},
  };
  for (const auto& [url, host] : hosts) EXPECT_EQ(extractHost(url), host) << url;
  // The URL and the key go into the YAML as they are, without quotes.
  EXPECT_EQ(claimProfileYAML("https://h", "k"),
            "current-profile: default\nprofiles:\n  default:\n    api-url: https://h\n    api-key: k\n");
}

}  // namespace
}  // namespace vandu::lifecycle
