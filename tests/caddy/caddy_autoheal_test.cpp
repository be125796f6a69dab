// The Caddy auto-heal: the decision table, and the start attempt over fake systemctl/ss and the
// real `caddy validate`, with the repair entries it records and its marker files.
#include "caddy/caddy_autoheal.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "host/host_bench.hpp"

namespace vandu::caddy {
namespace {

using namespace vandu::host::testing;
using D = CaddyHealDecision;

// Rows 1 to 6 each set two blockers at once, a rule and the one below it, so the table pins the
// order of the checks as well as their answers. A reordering in decideCaddyAutoHeal makes the
// matching row fail.
TEST(DecideCaddyAutoHeal, FirstMatchingRowWins) {
  struct Case {
    const char* name;
    caddyAutoHealInputs in;
    D want;
  };
  // Everything that allows an attempt; each row below changes what it needs.
  const caddyAutoHealInputs go{.UnitFileExists = true, .IsEnabled = true, .CaddyfileExists = true};
  // Works on a copy of `go`, so a row's change does not carry over into the next row and a row
  // needs to name only the inputs it alters.
  auto with = [&](auto change) {
    caddyAutoHealInputs in = go;
    change(in);
    return in;
  };
  // The expected values step down the ladder: unit, opt-out, enabled, active, cool-down, failures,
  // Caddyfile, attempt. The rows with FailureCount 2 and 3 fix the limit between them: 2 still
  // gives Attempt, 3 gives GaveUp.
  const Case cases[] = {
      {"no unit beats everything", with([](auto& i) { i.UnitFileExists = false; i.OptOutFileExists = true; }), D::NoUnit},
      {"opt-out beats not enabled", with([](auto& i) { i.OptOutFileExists = true; i.IsEnabled = false; }), D::OptOut},
      {"not enabled beats active", with([](auto& i) { i.IsEnabled = false; i.IsActive = true; }), D::NotEnabled},
      {"active beats cool-down", with([](auto& i) { i.IsActive = true; i.CooldownActive = true; }), D::Active},
      {"cool-down beats three failures", with([](auto& i) { i.CooldownActive = true; i.FailureCount = 3; }),
       D::Cooldown},
      {"three failures beat a missing Caddyfile", with([](auto& i) { i.FailureCount = 3; i.CaddyfileExists = false; }),
       D::GaveUp},
      {"two failures still attempt", with([](auto& i) { i.FailureCount = 2; }), D::Attempt},
      {"no Caddyfile", with([](auto& i) { i.CaddyfileExists = false; }), D::NoCaddyfile},
      {"everything allows it", go, D::Attempt},
  };
  for (const auto& c : cases) EXPECT_EQ(decideCaddyAutoHeal(c.in), c.want) << c.name;
}

// ---- healLocalCaddy ------------------------------------------------------------------------------

constexpr const char* kValidCaddyfile = "{\n\tadmin off\n}\n:3080 {\n\trespond ok\n}\n";

// The defaults describe a unit that is enabled but down, has a valid Caddyfile and comes up when
// started; a row states only its differences. The expected fields default to no state, no
// description, no entries and no start, so a row without them asserts that the heal stays silent.
// Designated initializers must follow the order of the fields here, so a new field's position
// matters to the rows.
struct HealCase {
  const char* name;
  bool unit = true;
  bool optOut = false;
  // Echoed as the is-enabled answer. The rows with "static" and "linked" show that those answers
  // do not count as enabled.
  const char* enabled = "enabled";
  const char* active = "inactive";         // is-active before a start
  const char* afterStart = "active";       // is-active after a start
  // Exit status of the fake start. The fake changes its state and listen files before it exits, so
  // a start with status 1 still leaves "active" and a listener behind; the row expects a failure
  // all the same, which makes the exit status decisive.
  int startExit = 0;
  bool listeningBefore = false;
  bool listeningAfterStart = true;
  // Age of the last-attempt marker; nothing means there is no marker, hence no cool-down.
  std::optional<int> lastAttemptMinutesAgo{};
  // Raw text of the failures file, not a number, so that rows can hold unreadable counts: "x" and
  // "-5" are both taken as 0, and the failed start then writes "1".
  std::optional<const char*> failures{};
  const char* caddyfile = kValidCaddyfile;  // nullptr: none
  // Expected:
  const char* state = "";
  const char* description = "";
  std::vector<const char*> events{};
  bool started = false;
  std::optional<const char*> failuresAfter{};  // nothing: file absent
  bool lastAttemptWritten = false;
  // The count as it stood before the attempt: a file holding "2" gives 2 here and, if the start
  // fails, "3" afterwards.
  int countAtAttempt = 0;  // consecutive_failures of caddy_start_attempt
};

// Each row seeds the home folder, installs fake systemctl and ss that share two state files, runs
// one heal and then checks the outcome, the log entries, the start call and the markers.
TEST(HealLocalCaddy, DecisionRowsAndAttempts) {
  const HealCase cases[] = {
      {.name = "no unit: nothing at all", .unit = false, .failures = "3", .failuresAfter = "3"},
      {.name = "opt-out while running: no entry", .optOut = true, .active = "active"},
      {.name = "opt-out while down", .optOut = true, .state = "skipped_optout",
       .events = {"caddy_autoheal_skipped_user_optout"}},
      {.name = "static unit is never started", .enabled = "static"},
      {.name = "not enabled but running clears the count", .enabled = "linked", .active = "active", .failures = "3"},
      {.name = "running clears the count", .active = "active", .failures = "3"},
      {.name = "port 3080 listening counts as running", .listeningBefore = true, .failures = "2"},
      {.name = "cool-down at 59 minutes", .lastAttemptMinutesAgo = 59, .state = "skipped_cooldown",
       .events = {"caddy_autoheal_skipped_cooldown"}},
      {.name = "three failures: giving up", .failures = "3", .state = "failed_3x",
       .events = {"caddy_autoheal_giving_up"}, .failuresAfter = "3"},
      {.name = "no Caddyfile", .caddyfile = nullptr},
      {.name = "invalid Caddyfile: no markers change", .failures = "1", .caddyfile = ":3080 {\n\tnot_a_directive\n}\n",
       .state = "skipped_invalid_config", .events = {"caddy_validate_failed"}, .failuresAfter = "1"},
      {.name = "started and listening; 60 minutes is past the cool-down", .lastAttemptMinutesAgo = 60,
       .failures = "2", .description = "Restarted local Caddy (was inactive, :3080 now listening)",
       .events = {"caddy_start_attempt", "caddy_start_ok"}, .started = true, .lastAttemptWritten = true,
       .countAtAttempt = 2},
      {.name = "start refused; a count of x reads as 0", .startExit = 1, .failures = "x",
       .description = "Caddy auto-heal: systemctl start returned error (failure count incremented)",
       .events = {"caddy_start_attempt", "caddy_start_failed"}, .started = true, .failuresAfter = "1",
       .lastAttemptWritten = true},
      {.name = "active but nothing listens; -5 reads as 0", .listeningAfterStart = false, .failures = "-5",
       .description = "Caddy auto-heal: active but :3080 has no listener",
       .events = {"caddy_start_attempt", "caddy_start_failed"}, .started = true, .failuresAfter = "1",
       .lastAttemptWritten = true},
      {.name = "never active", .afterStart = "failed", .failures = "2",
       .description = "Caddy auto-heal: started but never reached active state",
       .events = {"caddy_start_attempt", "caddy_start_failed"}, .started = true, .failuresAfter = "3",
       .lastAttemptWritten = true, .countAtAttempt = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEnv env;
    if (c.unit) env.user.home.write(".config/systemd/user/caddy.service", "[Service]\n");
    if (c.optOut) env.user.home.write(".vandu/no-auto-heal-caddy", "");
    if (c.caddyfile) env.user.home.write("Caddyfile", c.caddyfile);
    if (c.failures) env.user.home.write(".vandu/caddy-autoheal-failures", *c.failures);
    // The wall clock stands still, so the marker's age does not depend on how fast the test runs.
    base::Clock clock = env.clock();
    const auto fixedNow = std::chrono::system_clock::now();
    // The lambda holds fixedNow by value, and only the wall clock is replaced; the rest of the
    // clock stays as the environment supplies it.
    clock.wallNow = [fixedNow] { return fixedNow; };
    if (c.lastAttemptMinutesAgo) {
      // The text "x" holds no time, so the age the heal reports can come only from the file's
      // modification time set below.
      env.user.home.write(".vandu/caddy-autoheal-last-attempt", "x");
      struct utimbuf t;
      // One extra second puts the marker just past the whole minute, clear of rounding at the
      // boundary. For 59 the age is 3541 seconds, still inside the 60 minute cool-down and printed
      // as "59.0"; for 60 it is 3601 seconds, which is past it.
      t.actime = t.modtime = std::chrono::system_clock::to_time_t(fixedNow) - *c.lastAttemptMinutesAgo * 60 - 1;
      ::utime(env.path(".vandu/caddy-autoheal-last-attempt").c_str(), &t);
    }
    // These two files are the memory of the fakes: separate processes answer is-active and ss from
    // them, and the fake start rewrites both, so later queries see the effect of the start.
    const std::string state = env.path("state"), listen = env.path("listen");
    writeFile(state, std::string(c.active) + "\n");
    writeFile(listen, c.listeningBefore ? "127.0.0.1:3080" : "127.0.0.1:1");
    // The shell takes the first matching pattern against the joined arguments. The start branch
    // writes the new state and listener first and exits last, because nothing after `exit` would
    // run.
    env.bin.addScript("systemctl", fmt::format("case \"$*\" in\n"
                                               "  *is-enabled*) echo {} ;;\n"
                                               "  *is-active*) cat {} ;;\n"
                                               "  *start*) echo {} > {}; echo {} > {}; exit {} ;;\n"
                                               "esac",
                                               c.enabled, state, c.afterStart, state,
                                               c.listeningAfterStart ? "127.0.0.1:3080" : "127.0.0.1:1", listen,
                                               c.startExit));
    // The `cat` runs at each call of ss, not when the script is written, so the same fake shows
    // the old address before a start and the new one after it.
    env.bin.addScript("ss", "echo 'State Recv-Q Send-Q Local Address:Port'; echo \"LISTEN 0 5 $(cat " + listen +
                                ") 0.0.0.0:*\"");

    std::vector<nlohmann::json> entries;
    auto log = [&](const std::string& event, const std::string& level, const nlohmann::json& data) {
      entries.push_back({{"event", event}, {"level", level}, {"data", data}});
    };
    CaddyHealOutcome out = healLocalCaddy(env.home(), log, clock);
    EXPECT_EQ(out.State, c.state);
    EXPECT_EQ(out.Description, c.description);
    std::vector<std::string> events;
    for (const auto& e : entries) events.push_back(e["event"]);
    // Comparing the whole list checks the order as well as the content, and an unexpected
    // additional entry fails the row.
    EXPECT_EQ(events, std::vector<std::string>(c.events.begin(), c.events.end()));

    bool started = false;
    // The full argument list has to match, so a start without `--user` or of another unit would
    // not count. The is-active and is-enabled calls in the same record are passed over.
    for (const auto& call : env.bin.calls("systemctl")) started |= call == std::vector<std::string>{"--user", "start", "caddy.service"};
    EXPECT_EQ(started, c.started);
    // A cleared count is an absent file, not a file holding "0"; the rows where Caddy already runs
    // rely on this.
    if (c.failuresAfter) {
      EXPECT_EQ(env.user.home.read(".vandu/caddy-autoheal-failures"), *c.failuresAfter);
    } else {
      EXPECT_FALSE(env.user.home.exists(".vandu/caddy-autoheal-failures"));
    }
    // A row with an older marker began with the text "x", so a match with the UTC time pattern
    // proves that the attempt rewrote the file.
    if (c.lastAttemptWritten) {
      std::string stamp = env.user.home.read(".vandu/caddy-autoheal-last-attempt");
      EXPECT_THAT(stamp, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
      EXPECT_EQ(fileMode(env.path(".vandu/caddy-autoheal-last-attempt")), 0644u);
    }
    // The data each entry carries.
    for (const auto& e : entries) {
      const auto& d = e["data"];
      if (e["event"] == "caddy_autoheal_skipped_user_optout") {
        EXPECT_EQ(d, (nlohmann::json{{"reason", "operator opt-out file present"},
                                     {"file", env.path(".vandu/no-auto-heal-caddy")}}));
        EXPECT_EQ(e["level"], "warn");
      } else if (e["event"] == "caddy_autoheal_skipped_cooldown") {
        EXPECT_EQ(d["cooldown_minutes"], 60);
        // The age is text with one decimal, not a number: 3541 seconds are about 59.02 minutes,
        // which gives "59.0".
        EXPECT_EQ(d["last_attempt_age_minutes"], "59.0");
        EXPECT_EQ(e["level"], "info");
      } else if (e["event"] == "caddy_autoheal_giving_up") {
        EXPECT_EQ(d, (nlohmann::json{{"consecutive_failures", 3},
                                     {"max", 3},
                                     {"hint", "manual fix required — successful start clears counter"}}));
      } else if (e["event"] == "caddy_validate_failed") {
        EXPECT_EQ(d["error"], "exit status 1");
        // The validator's output goes into the entry cut to 400 bytes at the most, and must not be
        // empty, so the log keeps a usable reason.
        EXPECT_LE(d["output"].get<std::string>().size(), 400u);
        EXPECT_FALSE(d["output"].get<std::string>().empty());
      } else if (e["event"] == "caddy_start_attempt") {
        EXPECT_EQ(d["reason"], "enabled_but_inactive");
        EXPECT_EQ(d["consecutive_failures"], c.countAtAttempt);
      } else if (e["event"] == "caddy_start_failed") {
        EXPECT_EQ(e["level"], "error");
        EXPECT_TRUE(d.contains("phase"));
      }
    }
  }
}

// Without a unit file both fields stay empty, which differs from false, even though the fakes
// report a running and listening Caddy. With a unit, a listener on 3080 sets Active even when
// systemctl says inactive.
TEST(CollectCaddyState, AbsentWithoutUnitListeningCountsAsActive) {
  struct Case {
    bool unit;
    const char* active;
    const char* listen;
    std::optional<bool> wantActive, wantListening;
  };
  // The last row guards the port match: 13080 ends in the digits 3080, so the comparison has to
  // include the colon before the port. The IPv6 row shows that the address in front of that colon
  // may vary.
  const Case cases[] = {
      {false, "active", "127.0.0.1:3080", std::nullopt, std::nullopt},
      {true, "active", "127.0.0.1:1", true, false},
      {true, "inactive", "[::]:3080", true, true},
      {true, "inactive", "127.0.0.1:13080", false, false},
  };
  for (const auto& c : cases) {
    HostEnv env;
    if (c.unit) env.user.home.write(".config/systemd/user/caddy.service", "x");
    env.bin.add("systemctl", {.out = std::string(c.active) + "\n"});
    env.bin.add("ss", {.out = std::string("State Recv-Q Send-Q Local\nLISTEN 0 5 ") + c.listen + " x\n"});
    caddyState s = collectCaddyState(env.home());
    EXPECT_EQ(s.Active, c.wantActive) << c.active << " " << c.listen;
    EXPECT_EQ(s.Listening3080, c.wantListening) << c.active << " " << c.listen;
  }
}

}  // namespace
}  // namespace vandu::caddy
