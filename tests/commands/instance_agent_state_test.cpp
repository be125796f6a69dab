// `instance agent-state`: the include list, number texts, the panels (golden through the real
// binary, edge cases in-process), the JSON pass-through, and the --watch loop: in-process on a
// fake clock, and once in the real binary under a pseudo-terminal with the real 5-second
// interval, ended by SIGINT.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "api/agent_state.hpp"
#include "base/json.hpp"
#include "cli/command.hpp"
#include "commands/instance/instance_agent_state.hpp"
#include "commands/root.hpp"
#include "operator_view_fixtures.hpp"
#include "output/output.hpp"
#include "run_fixture.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testfix::kInstanceID;

// Drives the agent-state code at four depths: text helpers alone, the whole command through a
// runner against a fake API, the panel renderer on decoded JSON, and the watch loop. One snapshot
// answer and the screen text derived from it serve the golden run, the refresh test and the
// terminal test, so a change to the layout shows up in each of them. The loop tests swap the
// context's sleep for one that throws, because the loop has no end of its own; the last test
// leaves the clock real and stops the process with a signal.
const std::string kRule60 = [] {
  std::string r;
  // The rule character takes three bytes in UTF-8, so the string constructor that repeats a single
  // char cannot build this line. The result is 60 columns wide but 180 bytes long.
  for (int i = 0; i < 60; ++i) r += "─";
  return r;
}();

// The order given by the user is kept, not sorted. A text made of blanks and commas yields an
// empty list rather than a list of empty names, and the command test with " , " relies on that to
// leave the query parameter out.
TEST(AgentStateInclude, SplitsTrimsAndDropsEmptyPieces) {
  EXPECT_EQ(splitInclude("apps,events,vm"), (std::vector<std::string>{"apps", "events", "vm"}));
  EXPECT_EQ(splitInclude("  vm , apps "), (std::vector<std::string>{"vm", "apps"}));
  EXPECT_EQ(splitInclude(""), std::vector<std::string>{});
  EXPECT_EQ(splitInclude(" , ,, "), std::vector<std::string>{});
}

TEST(AgentStateNumbers, NumberTextsStayAsSent) {
  // Exact number parsing is what the expectations rest on: a double has no trailing zeros, so
  // 12.50 would come back as 12.5 and 1e3 as 1000. The texts inside the list and the object are
  // kept the same way.
  const auto tree = base::parseJSON(
      R"({"a":12.50,"b":7,"c":"x","d":true,"e":null,"f":1e3,"g":["p",2.0],"h":{"k":0.10}})",
      base::JsonNumbers::Exact);
  EXPECT_EQ(numToString(tree["a"]), "12.50");
  EXPECT_EQ(numToString(tree["b"]), "7");
  EXPECT_EQ(numToString(tree["c"]), "x");
  EXPECT_EQ(numToString(tree["d"]), "true");
  EXPECT_EQ(numToString(tree["e"]), "");
  // A default-constructed JSON value is null, so it gives the same empty text as the explicit null
  // of the line above.
  EXPECT_EQ(numToString(nlohmann::json()), "");
  EXPECT_EQ(numToString(tree["f"]), "1e3");
  EXPECT_EQ(numToString(tree["g"]), "[p 2.0]");
  EXPECT_EQ(numToString(tree["h"]), "map[k:0.10]");
}

// The realistic snapshot of the golden tests.
const char* const kSnapshot = R"({
  "instance": {"id": "11111111-2222-3333-4444-555555555555", "name": "demo-bot",
               "domain": "demo-bot.example.net", "env": "production",
               "checked_at": "2026-05-20T12:00:00Z"},
  "agent": {"thinking_since": "2026-05-20T11:59:40Z", "pending_dispatch_count": 1,
            "current_dispatch": {"tid": "t-42", "started_at": "2026-05-20T11:59:40Z",
                                 "current_tool": "exec", "current_label": ""},
            "last_dispatch_summary": {"tid": "t-41", "deliveries": 2, "skips": 0, "errors": 1,
                                      "elapsed_ms": 1234.50, "dispatch_error": true,
                                      "completed_at": "2026-05-20T11:58:00Z"}},
  "approvals": {"pending": [{"id": "ap-1", "command": "rm -rf /tmp/cache", "host": "gateway",
                             "cwd": "/home/u", "expires_at": "2026-05-20T12:05:00Z"}],
                "allowlist_summary": {"main_count": 3, "shared_count": 1},
                "device_pairing": {"paired": 2, "pending_repair_requests": 0,
                                   "scopes": ["chat", "files", 7]}},
  "chat": {"count": 57, "recent": [
    {"ts": "2026-05-20T11:59:30Z", "role": "user", "preview_120": "Can you build me a todo app?"},
    {"ts": "2026-05-20T11:59:41.120Z", "role": "assistant", "tid": "t-42",
     "preview_120": "On it — creating the app now."},
    {"ts": "2026-05-20", "role": "system", "preview_120": "daily reset"}]},
  "events": {"since_ts": "2026-05-20T11:00:00Z", "lines": [
    {"ts": "2026-05-20T11:59:30.512Z", "event": "msg_inbound", "tid": "t-42", "elapsed_ms": 0,
     "deliveries": 0},
    {"ts": "2026-05-20T11:59:41.900Z", "event": "dispatch_complete", "tid": "t-41",
     "elapsed_ms": 1234.50, "deliveries": 2},
    {"ts": "11:59", "event": "heartbeat"}]},
  "vm": {"available": true, "openclaw_version": "2026.4.2", "gateway_service": "active",
         "gateway_sub_state": "running", "gateway_started_at": "2026-05-19T08:00:00Z",
         "gateway_health": "ok 12ms", "cpu_pct": 12.50, "mem_pct": 48, "disk_pct": "30.0",
         "sessions": 3, "gateway_restarts_24h": 2, "ports_listening": [3080, 18789]},
  "apps": [
    {"name": "todo", "service": {"state": "active", "sub_state": "running", "port": 4001},
     "files": {"app.js": 2048, "index.html": 512}, "db": {"row_counts": {"users": 12, "orders": 3}},
     "dashboard_tile": {"count": 2}, "caddy_route_present": true},
    {"name": "notes", "service": {}, "files": {}, "db": {}, "dashboard_tile": {"count": 0},
     "caddy_route_present": false}]
})";

const std::string& snapshotView() {
  static const std::string view = fmt::format(
      "demo-bot  demo-bot.example.net\n"
      "Env:                 production\n"
      "Checked at:          2026-05-20T12:00:00Z\n"
      "\nAgent\n{rule}\n"
      "State:               thinking since 2026-05-20T11:59:40Z\n"
      "Pending dispatches:  1\n"
      "Current:             tid=t-42 since=2026-05-20T11:59:40Z tool=exec\n"
      "Last dispatch:       tid=t-41 deliveries=2 skips=0 errors=1 elapsed=1234.50ms "
      "dispatch_error=true @2026-05-20T11:58:00Z\n"
      "\nApprovals\n{rule}\n"
      "Pending:             1\n"
      "  ⚠ [ap-1] rm -rf /tmp/cache @gateway (cwd=/home/u, expires=2026-05-20T12:05:00Z)\n"
      "Allowlist:           main=3 shared=1\n"
      "Devices:             paired=2 repair_requests=0 scopes=chat,files\n"
      "\nChat (57 total, last 3)\n{rule}\n"
      "  11:59:30 user Can you build me a todo app?\n"
      "  11:59:41 assistant tid=t-42 On it — creating the app now.\n"
      "  2026-05-20 system daily reset\n"
      "\nVM\n{rule}\n"
      "OpenClaw:            2026.4.2\n"
      "Gateway:             active/running\n"
      "Started at:          2026-05-19T08:00:00Z\n"
      "Health pulse:        ok 12ms\n"
      "Restarts 24h:        2\n"
      "Sessions:            3\n"
      "Resources:           cpu=12.50% mem=48% disk=30.0%\n"
      "Ports:               3080, 18789\n"
      "\nEvents (3 lines) since 2026-05-20T11:00:00Z\n{rule}\n"
      "  11:59:30.512 msg_inbound            tid=t-42\n"
      "  11:59:41.900 dispatch_complete      tid=t-41 elapsed=1234.50ms deliveries=2\n"
      "  11:59 heartbeat              \n"
      "\nApps (2)\n{rule}\n"
      "NAME   SERVICE  PORT  TILES  FILES      DB ROWS                 CADDY  \n"
      "todo   active   4001  2      2 (2560B)  15 (orders=3,users=12)  ✓      \n"
      "notes  -        -     0      0 (0B)     -                       ✗      \n"
      "\n",
      fmt::arg("rule", kRule60));
  return view;
}

std::string agentStatePath() { return std::string("/api/v1/instances/") + kInstanceID + "/agent_state"; }

class AgentStateCommand : public ::testing::Test {
 protected:
  // The runner is constructed from the API object, and members are initialised in the order of
  // their declaration, so api has to stay declared before cli. A test may register another answer
  // for the same path later; the following runs then get the new one.
  AgentStateCommand() : cli(api) {
    testfix::answerAdminIdentity(api);
    testfix::quietBackgroundChecks(cli);
    api.on("GET", agentStatePath(), 200, kSnapshot);
  }
  bench::FakeAPI api;
  bench::CliRunner cli;
};

TEST_F(AgentStateCommand, HumanViewGolden) {
  auto r = cli.run({"instance", "agent-state", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, snapshotView());
  auto sent = api.last("GET", agentStatePath());
  // The whole raw query is compared, with the commas still percent-encoded. That pins the default
  // include list and also shows that no events_since parameter goes out when its option is not
  // given.
  EXPECT_EQ(sent.query, "include=apps%2Cevents%2Cvm");
}

TEST_F(AgentStateCommand, JsonPassesTheAnswerOn) {
  auto r = cli.run({"instance", "agent-state", kInstanceID, "-o", "json", "--include", " vm , apps ",
                    "--events-since", "2026-05-20T11:00:00Z"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Comparing parsed values ignores key order and white space, so this line checks that no field
  // is lost or added.
  EXPECT_EQ(r.json(), nlohmann::json::parse(kSnapshot));
  // Re-indented by two spaces with sorted keys.
  EXPECT_EQ(r.out.rfind("{\n  \"agent\": {\n    \"current_dispatch\": {\n", 0), 0u) << r.out;
  auto sent = api.last("GET", agentStatePath());
  EXPECT_EQ(sent.param("include"), "vm,apps");
  EXPECT_EQ(sent.param("events_since"), "2026-05-20T11:00:00Z");
}

TEST_F(AgentStateCommand, EmptyIncludeSendsNoParameterAndErrorsEndTheCommand) {
  // The option is given but holds no names, so the request has no include parameter at all. This
  // differs from leaving the option out, which sends the three default names.
  auto r = cli.run({"instance", "agent-state", kInstanceID, "--include", " , ", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_FALSE(api.last("GET", agentStatePath()).hasParam("include"));

  // The status is fine but count is a text where a number belongs, so the failure comes from
  // decoding and ends with exit code 1. The 404 below gets its own exit code, 3.
  api.on("GET", agentStatePath(), 200, R"({"chat":{"count":"many"}})");
  auto bad = cli.run({"instance", "agent-state", kInstanceID});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, HasSubstr("decoding agent_state response: "));

  api.on("GET", agentStatePath(), 404, R"({"error":"not found"})");
  auto missing = cli.run({"instance", "agent-state", kInstanceID});
  EXPECT_EQ(missing.exitCode, 3);
  // Standard error is compared whole, so the warning about plain HTTP has to come first and only
  // one error line may follow it.
  EXPECT_EQ(missing.err, testfix::kPlainHttpWarning + "HTTP 404: not found\n");
}

// ---- panels, in-process ---------------------------------------------------------------------

std::string render(const std::string& body, bool color = false) {
  output::CapturedIO cap("", {}, color);
  // Number texts are kept during decoding because panels print values such as 1234.50 exactly as
  // sent.
  renderAgentState(cap.io(), base::decodeJSON<api::AgentState>(body, {.keepNumberText = true}));
  return cap.out();
}

TEST(AgentStatePanels, OptionalPanelsFollowTheAnswer) {
  // The Agent and Approvals panels appear although the answer has neither key, and an absent agent
  // reads as idle. VM, Events and Apps depend on their keys being there.
  const std::string bare = render(R"({"instance":{"name":"n"},"chat":{"count":0}})");
  EXPECT_THAT(bare, HasSubstr("\nAgent\n"));
  EXPECT_THAT(bare, HasSubstr("State:               idle\n"));
  EXPECT_THAT(bare, HasSubstr("\nApprovals\n"));
  EXPECT_THAT(bare, HasSubstr("\nChat (0 total, last 0)\n"));
  for (const char* absent : {"\nVM\n", "\nEvents", "\nApps", "Current:", "Last dispatch:",
                             "Allowlist:", "Devices:"}) {
    EXPECT_THAT(bare, Not(HasSubstr(absent))) << absent;
  }

  // An empty list is not the same as an absent one: the key is present, so the panel is drawn with
  // a count of 0 and a line saying there are none.
  const std::string noApps = render(R"({"apps":[]})");
  EXPECT_THAT(noApps, HasSubstr("\nApps (0)\n" + kRule60 + "\n  (none)\n\n"));
}

TEST(AgentStatePanels, UnavailableVmShowsOnlyTheError) {
  // At 250 bytes the error exceeds the limit of 200, and the expected text is 197 letters plus
  // three dots. The version and the session count are in the answer on purpose: the expected panel
  // goes straight from the error to the empty line, so neither may be printed.
  const std::string error(250, 'e');
  const std::string out = render(nlohmann::json{{"vm", {{"available", false}, {"error", error},
                                                        {"openclaw_version", "2026.4.2"},
                                                        {"sessions", 3}}}}
                                     .dump());
  EXPECT_THAT(out, HasSubstr("\nVM\n" + kRule60 + "\nAvailable:           ✗ no\nError:               " +
                             std::string(197, 'e') + "...\n\n"));
}

TEST(AgentStatePanels, ColoursOfRestartsGatewayTilesAndEvents) {
  output::CapturedIO colourScope("", {}, true);  // styles below render with colour
  // Builds a coloured VM panel for a given number of restarts. The same answer carries a gateway
  // in the state activating/start, which the last of these checks uses.
  auto vm = [](int restarts) {
    return render(nlohmann::json{{"vm", {{"gateway_restarts_24h", restarts},
                                         {"gateway_service", "activating"},
                                         {"gateway_sub_state", "start"}}}}
                      .dump(),
                  true);
  };
  // KeyValue pads the bold key to 20 characters counting its escape codes: no padding is left.
  const std::string restartsKey = output::Bold.render("Restarts 24h:", output::io().color()) + " ";
  // No restarts stay uncoloured, 3 are yellow and 6 are red. The tests take one value from each
  // band and do not pin the exact limits between them.
  EXPECT_THAT(vm(0), HasSubstr(restartsKey + "0\n"));
  EXPECT_THAT(vm(3), HasSubstr(restartsKey + output::Yellow.render("3", output::io().color()) + "\n"));
  EXPECT_THAT(vm(6), HasSubstr(restartsKey + output::Red.render("6", output::io().color()) + "\n"));
  EXPECT_THAT(vm(0), HasSubstr(output::Yellow.render("activating/start", output::io().color())));

  // One dashboard tile is the good case and is green; none is yellow and two are red. App c has a
  // sub-state but no state, and its service cell then shows the sub-state. Apps a and b have no
  // service, which gives the gray dash.
  const std::string apps = render(
      R"({"apps":[{"name":"a","dashboard_tile":{"count":2}},{"name":"b","dashboard_tile":{"count":0}},
                  {"name":"c","dashboard_tile":{"count":1},"service":{"sub_state":"failed"}}]})",
      true);
  EXPECT_THAT(apps, HasSubstr(output::Red.render("2", output::io().color())));
  EXPECT_THAT(apps, HasSubstr(output::Yellow.render("0", output::io().color())));
  EXPECT_THAT(apps, HasSubstr(output::Green.render("1", output::io().color())));
  EXPECT_THAT(apps, HasSubstr(output::Red.render("failed", output::io().color())));
  EXPECT_THAT(apps, HasSubstr(output::Gray.render("-", output::io().color())));

  // The event name's padding counts the colour codes: the 11 letters and 9 bytes of escapes
  // leave 2 blanks to 22.
  const std::string events =
      render(R"({"events":{"lines":[{"ts":"2026-05-20T11:59:30.512Z","event":"msg_inbound"}]}})", true);
  // Three blanks follow the name: the two of the padding and one that separates it from the
  // details. The details are empty here but pass through the gray style all the same, so the
  // expectation has to render an empty text too.
  EXPECT_THAT(events, HasSubstr(output::Gray.render("11:59:30.512", output::io().color()) + " " +
                                output::Cyan.render("msg_inbound", output::io().color()) + "   " + output::Gray.render("", output::io().color()) +
                                "\n"));
}

TEST(AgentStatePanels, ApprovalLinesAreCutAt140Bytes) {
  // "[a] " + command + " @h (cwd=c, expires=e)" is 26 bytes besides the command.
  auto line = [](std::size_t commandBytes) {
    // The JSON is built around a command of the wanted length while the other fields stay one
    // letter each, so the length of the line depends on this argument alone: 114 + 26 = 140 and
    // 115 + 26 = 141.
    const std::string command(commandBytes, 'x');
    return render(nlohmann::json{{"approvals", {{"pending", {{{"id", "a"}, {"command", command},
                                                              {"host", "h"}, {"cwd", "c"},
                                                              {"expires_at", "e"}}}}}}}
                      .dump());
  };
  const std::string whole = line(114);  // exactly 140 bytes
  EXPECT_THAT(whole, HasSubstr("  ⚠ [a] " + std::string(114, 'x') + " @h (cwd=c, expires=e)\n"));
  // One byte over the limit costs more than one byte of text: 137 bytes are kept and three dots
  // bring the line back to 140. The indent and the warning sign before the bracket are not
  // counted.
  const std::string cut = line(115);  // 141 bytes
  EXPECT_THAT(cut, HasSubstr("  ⚠ [a] " + std::string(115, 'x') + " @h (cwd=c, expire...\n"));
}

TEST(AgentStatePanels, DbRowsAndEventDetails) {
  // Row counts are cut to whole numbers and then added, so 2.7 carts count as 2 and the sum is 12
  // + 3 + 2 = 17; the text "y" counts as 0. The four long names join to 51 bytes, of which 37 are
  // kept and followed by three dots, giving 40. The event has only zero values, which leaves its
  // details empty.
  const std::string out = render(R"({
    "apps":[{"name":"shop","db":{"row_counts":{"users":12,"orders":3,"carts":2.7}}},
            {"name":"odd","db":{"row_counts":{"x":"y"}}},
            {"name":"big","db":{"row_counts":{"aaaaaaaaaa":1,"bbbbbbbbbb":2,"cccccccccc":3,"dddddddddd":4}}}],
    "events":{"lines":[{"ts":"2026-05-20T11:59:30.512Z","event":"tick","elapsed_ms":0,"deliveries":0}]}})");
  EXPECT_THAT(out, HasSubstr("17 (carts=2,orders=3,users=12)"));
  EXPECT_THAT(out, HasSubstr("0 (x=0)"));
  // A cell wider than 30 columns wraps at its blank: the count, then the cut entries.
  EXPECT_THAT(out, HasSubstr("(aaaaaaaaaa=1,bbbbbbbbbb=2,cccccccccc=...)"));
  EXPECT_THAT(out, HasSubstr("  11:59:30.512 tick                   \n"));
}

// ---- the --watch loop -----------------------------------------------------------------------

// What ends the loop in these tests, as an interrupt ends the process.
struct Interrupted {};

// A run whose clock ends the watch loop, as an interrupt would, at the sleep after `sleeps`
// sleeps.
class WatchRun : public testfix::TestRun {
 public:
  explicit WatchRun(const bench::FakeAPI& api, int sleeps, testfix::Format format = testfix::Format::Table)
      : TestRun(api, format) {
    // The capture copies the previous sleep function before the assignment replaces it. The new
    // function therefore calls the fake clock's own sleep, which records the duration, and not
    // itself.
    ctx.clock.sleep = [this, sleeps, sleep = ctx.clock.sleep](std::chrono::milliseconds d) {
      // The check comes before the recording, so the sleep that ends the loop does not appear in
      // the list. With a limit of 2 the loop runs three steps and two sleeps are recorded.
      // Interrupted derives from no other type, so a handler for std::exception in the loop lets
      // it through.
      if (static_cast<int>(clock.sleeps.size()) == sleeps) throw Interrupted{};
      sleep(d);
    };
  }
};

TEST(AgentStateWatch, RefreshesOnEveryTickAndOutlivesFailures) {
  bench::FakeAPI api;
  // The failure sits between two good answers because a failure in the first step would end the
  // command, which a later test covers.
  api.onSequence("GET", agentStatePath(),
                 {bench::Reply::text(200, kSnapshot, "application/json"),
                  bench::Reply::json(502, {{"error", "instance unreachable"}}),
                  bench::Reply::text(200, kSnapshot, "application/json")});
  WatchRun run(api, 2);
  EXPECT_THROW(runInstanceAgentState(run.ctx, {.watch = true}, kInstanceID), Interrupted);
  const std::string clear(kClearScreen);
  // The second clear has no view after it: the screen is wiped before the request, and the 502
  // then goes to standard error only.
  EXPECT_EQ(run.out(), clear + snapshotView() + clear + clear + snapshotView());
  EXPECT_EQ(run.err(), "error: HTTP 502: instance unreachable\n");
  EXPECT_EQ(api.count("GET", agentStatePath()), 3u);
  EXPECT_EQ(run.clock.sleeps, (std::vector<long>{5000, 5000}));
}

TEST(AgentStateWatch, TicksKeepTheirRhythmFromTheStart) {
  bench::FakeAPI api;
  WatchRun run(api, 3);
  // After the first screen the steps take 1.5 s, 7 s and no time: a tick comes every 5 s however
  // long its step took, the one after the overlong step at once, and the next 5 s after that.
  const std::vector<long> stepTimes = {0, 1500, 7000, 0, 0};
  std::size_t steps = 0;
  // The bounds-checked access makes a sixth step throw instead of reading past the end of the
  // list.
  auto step = [&] { run.clock.advance(std::chrono::milliseconds(stepTimes.at(steps++))); };
  EXPECT_THROW(watchLoop(run.ctx, step, 5s), Interrupted);
  EXPECT_EQ(steps, 5u);
  EXPECT_EQ(run.clock.sleeps, (std::vector<long>{5000, 3500, 5000}));
  EXPECT_EQ(run.err(), "") << "no step failed";
}

TEST(AgentStateWatch, FirstFailureEndsTheCommandAndJsonStepsAreCleared) {
  bench::FakeAPI api;
  api.on("GET", agentStatePath(), 500, R"({"error":"boom"})");
  const std::string clear(kClearScreen);
  {
    // One sleep would be allowed, yet none happens: the first step throws out of the command
    // before the loop waits.
    WatchRun failed(api, 1);
    auto err = testfix::TestRun::failure([&] { runInstanceAgentState(failed.ctx, {.watch = true}, kInstanceID); });
    EXPECT_EQ(errorText(err), "HTTP 500: boom");
    EXPECT_EQ(exitCodeForError(err), 1);
    // Clearing comes before the request, so even a run that shows nothing has cleared the screen
    // once.
    EXPECT_EQ(failed.out(), clear);
    EXPECT_TRUE(failed.clock.sleeps.empty());
  }

  api.on("GET", agentStatePath(), 200, R"({"instance":{"name":"n"}})");
  // One permitted sleep means two steps, hence two documents, each behind its own clear. The
  // document holds just the key that was sent, with no defaults added.
  WatchRun json(api, 1, testfix::Format::JSON);
  EXPECT_THROW(runInstanceAgentState(json.ctx, {.watch = true}, kInstanceID), Interrupted);
  const std::string doc = "{\n  \"instance\": {\n    \"name\": \"n\"\n  }\n}\n";
  EXPECT_EQ(json.out(), clear + doc + clear + doc);
}

// The real binary in a pseudo-terminal with the real 5-second interval: the first screen at
// once, the second one tick later, then Ctrl-C ends the process.
TEST(AgentStateWatch, RealBinaryInTerminalUntilInterrupted) {
  bench::FakeAPI api;
  testfix::answerAdminIdentity(api);
  api.on("GET", agentStatePath(), 200, kSnapshot);
  bench::TempHome home;
  testfix::writeFreshWorkspaceCache(home.configDir());

  // Everything the child needs is built before fork: only exec runs in the child.
  std::vector<std::string> argStore = {VANDU_BIN, "instance", "agent-state", kInstanceID, "--watch"};
  std::vector<std::string> envStore = bench::withBenchEnvironment({
      "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.configDir(),
      "XDG_CACHE_HOME=" + home.cacheDir(), "PATH=/usr/bin:/bin", "TZ=UTC", "LANG=C.UTF-8",
      "VANDU_API_URL=" + api.url(), "VANDU_API_KEY=test-key"});
  // These arrays point into the strings above, so both stores must stay alive and unchanged until
  // exec. The closing null pointers are required by execve, which has no other way to find the
  // end.
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int master = -1;
  // The child gets the new terminal as its standard input, output and error, while the parent
  // reads what it prints from master. Both output streams thus arrive mixed in one text.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ctrl-C must reach the program even when the test runs from a shell that ignores or blocks
    // it (a background job): the ignored disposition and the mask would pass through exec.
    signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if exec fails. Leaving through _exit keeps the child from running the exit
    // handlers and flushing the buffers it inherited from the test process.
    _exit(127);
  }

  std::string screen;
  const auto start = std::chrono::steady_clock::now();
  // Collects terminal output until the condition holds, the time is up or the other end is closed.
  // The condition looks at all the text so far, so a view that arrives in several reads is still
  // found.
  auto readFor = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + bench::scaled(limit);
    while (!done() && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      // The short wait of 50 ms brings control back to the loop condition, so the deadline is
      // noticed even when the program prints nothing.
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      screen.append(buf, static_cast<std::size_t>(n));
    }
  };
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = screen.find(needle); pos != std::string::npos; pos = screen.find(needle, pos + 1)) ++n;
    return n;
  };
  // The view ends with the apps table's last row and an empty line.
  const std::string viewEnd = "notes  -        -     0      0 (0B)     -                       ✗      \r\n\r\n";
  // Waiting for the end of the view rather than for the clear code means the whole screen has
  // arrived before anything is counted.
  readFor(4s, [&] { return count(viewEnd) >= 1; });
  EXPECT_EQ(count(viewEnd), 1u) << screen;
  EXPECT_EQ(count(std::string(kClearScreen)), 1u);
  readFor(8s, [&] { return count(viewEnd) >= 2; });
  const auto secondScreen = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(count(viewEnd), 2u) << screen;
  EXPECT_EQ(count(std::string(kClearScreen)), 2u);
  // The start is taken after the fork, when the child may already be running, so the bound stays
  // half a second below the interval. It shows that the second screen waited for its tick.
  EXPECT_GE(secondScreen, 4500ms);

  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  pid_t ended = 0;
  // With WNOHANG, waitpid gives 0 while the child runs. A failure gives -1, which also ends the
  // polling, and the later comparison with pid tells the two apart.
  const bool endedByInterrupt = bench::pollUntil([&] { return (ended = waitpid(pid, &status, WNOHANG)) != 0; }, 10s);
  // Killing and reaping the child, and closing the terminal, come before the assertions, because a
  // failed ASSERT leaves the test at once and would skip them.
  if (!endedByInterrupt) {
    kill(pid, SIGKILL);
    ended = waitpid(pid, &status, 0);
  }
  close(master);
  ASSERT_TRUE(endedByInterrupt) << "the program did not end after SIGINT";
  ASSERT_EQ(ended, pid);
  // The process has to die from the signal itself; a program that caught it and exited with a code
  // of its own would not pass.
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(api.count("GET", agentStatePath()), 2u);

  // What the terminal got is the warning on standard error, then the screen-clear and the view,
  // twice (the terminal turns line breaks into CR LF).
  std::string plain;
  for (char c : screen) {
    if (c != '\r') plain += c;
  }
  const std::string clear(kClearScreen);
  EXPECT_EQ(plain, testfix::kPlainHttpWarning + clear + snapshotView() + clear + snapshotView());
}

}  // namespace
}  // namespace vandu::commands
