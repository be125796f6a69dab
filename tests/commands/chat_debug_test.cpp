// `instance chat-debug`: the report of a realistic live diagnosis (golden, plain), its JSON form,
// the trace analysis' edge cases and the colours of the status marks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/instance/instance_chat_debug.hpp"
#include "output/status_icons.hpp"
#include "operator_view_fixtures.hpp"
#include "output/io.hpp"
#include "output/style.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

// The same text goes into the faked route and onto the command line. The fake answers are
// registered per path, so a run with another id would not meet the canned diagnosis.
constexpr const char* kID = "5b0c1a7e-2f4d-4c3b-9e8a-1d2c3b4a5f60";

// A chat-events log line as the web-chat plugin writes it.
std::string eventLine(const std::string& ts, const std::string& event, const nlohmann::json& data,
                      const std::string& session = "") {
  // The level is the same on every line. What an event carries beyond its time and name sits under
  // "data", so trace_id, role and reason have to be looked up there and not at the top of the
  // line.
  nlohmann::json line = {{"ts", ts}, {"event", event}, {"level", "info"}, {"data", data}};
  // Without a session the key is left out instead of being written as an empty text. The short
  // trace tests further down build their lines that way, so they also show that a trace needs no
  // session.
  if (!session.empty()) line["session"] = session;
  // The result is text, not an object: a log line travels as a JSON string inside the JSON answer
  // and has to be parsed a second time. That is what lets a raw line such as "chat-events: log
  // rotated" stand in the same array.
  return line.dump();
}

// Four traces with different ends: 3fa1c2d4 runs through to dispatch_complete, c0ffee01 is a voice
// message whose reply is suppressed, 77ab0e19 fails, and 9d2e5b60 starts the agent and then goes
// silent. Only the last may appear in the golden report's warning, so adding or dropping an event
// here can change that count as well as the trace rows.
nlohmann::json realisticDiagnosis() {
  // The order of the entries is the order of the printed rows, and the line that is not JSON sits
  // between two traces to show that it keeps its place and does not disturb the trace after it.
  nlohmann::json events = nlohmann::json::array({
      eventLine("2024-05-14T09:41:00.120Z", "msg_inbound",
                {{"channel", "web"}, {"role", "user"}, {"message_len", 36}, {"trace_id", "3fa1c2d4"},
                 {"preview", "Schreib ein Gedicht über Äpfel 🍎"}},
                "web:jonas:a1"),
      eventLine("2024-05-14T09:41:00.620Z", "agent_reply_started", {{"channel", "web"}, {"trace_id", "3fa1c2d4"}},
                "web:jonas:a1"),
      eventLine("2024-05-14T09:41:03.020Z", "msg_outbound",
                {{"channel", "web"}, {"role", "ai"}, {"message_len", 310}, {"trace_id", "3fa1c2d4"},
                 {"delivery_num", 1}, {"preview", "Klar! 🎉 Hier ist der Entwurf"}},
                "web:jonas:a1"),
      eventLine("2024-05-14T09:41:03.120Z", "dispatch_complete",
                {{"channel", "web"}, {"trace_id", "3fa1c2d4"}, {"delivery_count", 1}, {"skip_count", 0},
                 {"error_count", 0}, {"had_error", false}},
                "web:jonas:a1"),
      eventLine("2024-05-14T09:50:10.000Z", "msg_inbound",
                {{"channel", "web"}, {"role", "voice"}, {"message_len", 16}, {"trace_id", "c0ffee01"},
                 {"preview", "Wie spät ist es?"}},
                "web:jonas:b7"),
      eventLine("2024-05-14T09:50:14.250Z", "msg_outbound_suppressed",
                {{"channel", "web"}, {"role", "ai"}, {"reason", "agent_aborted"}, {"trace_id", "c0ffee01"}},
                "web:jonas:b7"),
      eventLine("2024-05-14T09:52:00.000Z", "msg_inbound",
                {{"channel", "web"}, {"role", "user"}, {"message_len", 30}, {"trace_id", "77ab0e19"},
                 {"preview", "Fasse die Datei zusammen"}},
                "web:jonas:b7"),
      eventLine("2024-05-14T09:52:05.500Z", "msg_outbound_failed",
                {{"channel", "web"}, {"role", "ai"}, {"trace_id", "77ab0e19"}, {"source", "relay"}},
                "web:jonas:b7"),
      eventLine("2024-05-14T09:52:05.600Z", "dispatch_failed",
                {{"channel", "web"}, {"trace_id", "77ab0e19"}, {"error", "relay HTTP 502: Bad Gateway"}},
                "web:jonas:b7"),
      "chat-events: log rotated",
      eventLine("2024-05-14T09:56:27.310Z", "msg_inbound",
                {{"channel", "web"}, {"role", "user"}, {"message_len", 48}, {"trace_id", "9d2e5b60"},
                 {"preview", "Können wir das Angebot für Müller prüfen?"}},
                "web:jonas:c3"),
      eventLine("2024-05-14T09:56:27.900Z", "agent_reply_started", {{"channel", "web"}, {"trace_id", "9d2e5b60"}},
                "web:jonas:c3"),
  });
  // Several values are chosen for how they print: 184.6 becomes 185ms, the text "2 keys" becomes a
  // plain yes, an empty message source becomes "?", and the entry "not an object" among the
  // messages gives no row. The age of 95 seconds would be coloured, but appears as plain "95s" in
  // the golden text.
  return {
      {"instance",
       {{"name", "atlas"},
        {"status", "running"},
        {"user", {{"username", "jonas"}}},
        {"domain", "atlas.vandu.app"},
        {"server", "fsn1-07"}}},
      {"chat", {{"chat_status", "ok"}, {"chat_latency_ms", 184.6}, {"chat_checked_at", "2024-05-14T09:58:02Z"}}},
      {"connectivity",
       {{"has_gateway_token", true}, {"has_api_keys", "2 keys"}, {"ssh_command", "ssh root@atlas.vandu.app"}}},
      {"live",
       {{"gateway_service", "active"},
        {"gateway_enabled", true},
        {"listening_ports", {3000, 42000}},
        {"telegram_process", "inactive"},
        {"gateway_websocket", {{"ok", true}, {"latency_ms", 41}}},
        {"openclaw_config",
         {{"gateway_port", 3000},
          {"gateway_bind", "loopback"},
          {"telegram_enabled", false},
          {"has_gateway_token", true},
          {"has_claude_credentials", true},
          {"allowed_origins", {"https://atlas.vandu.app", "https://vandu.app"}}}},
        {"server_status", "running"},
        {"ssh_reachable", true},
        {"chat_relay_hook", "installed"},
        {"chat_relay_api_url", "https://api.vandu.app"},
        {"agent_thinking", {{"active", true}, {"age_seconds", 95}, {"since", "2024-05-14T09:56:27Z"}}},
        {"audio_features", {{"stt_enabled", true}, {"tts_enabled", false}}},
        {"recent_messages",
         {{{"role", "user"}, {"source", "browser"}, {"at", "09:56:27"}, {"content_preview", "Können wir das Angebot …"}},
          {{"role", "ai"}, {"source", ""}, {"at", "09:41:03"}, {"content_preview", "Klar! 🎉 Hier ist der Entwurf"}},
          "not an object"}},
        {"chat_events_log", events},
        {"gateway_health_log", {"2024-05-14T09:55:00Z ok rss=412MB"}},
        {"chat_relay_log", {"Deliver AI → Rails: OK tid=3fa1c2d4", "Deliver AI → Rails: 502 tid=77ab0e19"}},
        {"gateway_journal", {"May 14 09:56:31 atlas openclaw-gateway[812]: dispatch error: model timeout"}}}},
  };
}

// Compared byte for byte, including the empty line at the end, so an editor that strips trailing
// lines or changes spaces breaks the test. Event labels fill 20 columns plus one space. Elapsed
// times count from the first line of the same trace: 09:41:00.120 to 09:41:03.020 gives +2.9s, and
// 09:41:03.120 gives +3.0s. The skip and error counts of zero leave no text after deliveries=1.
constexpr const char* kGolden = R"GOLD(atlas (jonas) — running
Domain:              https://atlas.vandu.app
Server:              fsn1-07

Chat Status
─────────────────────────────────
  Status:     ✓ ok
  Latency:    185ms
  Checked:    2024-05-14T09:58:02Z

Connectivity
─────────────────────────────────
  Gateway token:  ✓ yes
  API keys:       ✓ yes
  SSH:            ssh root@atlas.vandu.app

Gateway Service
─────────────────────────────────
  Service:    ✓ active
  Enabled:    ✓ yes
  Ports:      3000, 42000
  Telegram:   ✗ inactive

WebSocket Probe
─────────────────────────────────
  Result:     ✓ connected
  Latency:    41ms

OpenClaw Config
─────────────────────────────────
  Gateway port:        3000
  Gateway bind:        loopback
  Telegram enabled:    ✗ no
  Has gateway token:   ✓ yes
  Claude credentials:  ✓ yes
  Allowed origins:     https://atlas.vandu.app, https://vandu.app

Hetzner Server
─────────────────────────────────
  Status:     running
  SSH:        ✓ yes

Chat Relay
─────────────────────────────────
  Hook:       ✓ installed
  API URL:    https://api.vandu.app
  Thinking:   ⏳ active since 2024-05-14T09:56:27Z (95s ago)
  STT:        ✓ yes
  TTS:        ✗ no

Recent Messages
─────────────────────────────────
  [09:56:27] user (browser): Können wir das Angebot …
  [09:41:03] ai (?): Klar! 🎉 Hier ist der Entwurf

Message Trace (chat-events log)
─────────────────────────────────────────────────────────
  Each message has a trace ID (tid) linking inbound → agent → outbound → delivery.
  If a tid appears in msg_inbound but NOT in msg_outbound, the message was lost.

  09:41:00.120 → msg_inbound          role=user tid=3fa1c2d4 len=36 "Schreib ein Gedicht über Äpfel 🍎"
  09:41:00.620 ⚡ agent_started        tid=3fa1c2d4 +0.5s
  09:41:03.020 ← msg_outbound         role=ai tid=3fa1c2d4 +2.9s len=310 #1 "Klar! 🎉 Hier ist der Entwurf"
  09:41:03.120 ✓ dispatch_done        tid=3fa1c2d4 +3.0s deliveries=1
  09:50:10.000 → msg_inbound          role=voice tid=c0ffee01 len=16 "Wie spät ist es?"
  09:50:14.250 ~ msg_suppressed       role=ai tid=c0ffee01 +4.2s reason=agent_aborted
  09:52:00.000 → msg_inbound          role=user tid=77ab0e19 len=30 "Fasse die Datei zusammen"
  09:52:05.500 ✗ msg_outbound_FAILED  role=ai tid=77ab0e19 +5.5s
  09:52:05.600 ✗ dispatch_FAILED      tid=77ab0e19 +5.6s error=relay HTTP 502: Bad Gateway
  chat-events: log rotated
  09:56:27.310 → msg_inbound          role=user tid=9d2e5b60 len=48 "Können wir das Angebot für Müller prüfen?"
  09:56:27.900 ⚡ agent_started        tid=9d2e5b60 +0.6s

  WARNING: 1 message(s) sent but never completed:
    • tid=9d2e5b60 (at 09:56:27.310)
    These messages were received by the gateway but the AI never delivered a response.
    Check gateway journal for errors around these timestamps.

Gateway Health (last 5)
─────────────────────────────────
  2024-05-14T09:55:00Z ok rss=412MB

Chat Relay Hook Log (last 10)
─────────────────────────────────
  Deliver AI → Rails: OK tid=3fa1c2d4
  Deliver AI → Rails: 502 tid=77ab0e19

Gateway Journal (last 10 lines)
─────────────────────────────────
  May 14 09:56:31 atlas openclaw-gateway[812]: dispatch error: model timeout

)GOLD";

// One canned diagnosis serves both output forms, so the test shows that the report is derived from
// the answer while the JSON form hands the answer on unchanged.
TEST(ChatDebug, RealisticReportGoldenAndJSON) {
  FakeAPI api;
  testfix::answerAdminIdentity(api);
  nlohmann::json diag = realisticDiagnosis();
  // The path is registered without a query; the query that the command adds is checked separately
  // below.
  api.on("GET", std::string("/api/v1/instances/") + kID + "/diagnose", 200, diag);
  CliRunner cli(api);

  // The flag turns colour off explicitly, because the golden text holds no escape sequences.
  RunResult r = cli.run({"instance", "chat-debug", kID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, kGolden);
  auto sent = api.last("GET", std::string("/api/v1/instances/") + kID + "/diagnose");
  // No option on the command line asks for live data, so the command has to add this itself. The
  // request is fetched before the JSON run, which makes it the one sent for the plain report.
  EXPECT_EQ(sent.query, "live=true");

  RunResult j = cli.run({"instance", "chat-debug", kID, "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  // Compares the parsed values first, so a failure here means changed data, while a failure of the
  // next check alone means changed formatting.
  EXPECT_EQ(j.json(), diag);
  EXPECT_EQ(j.out, diag.dump(2) + "\n");  // keys sorted, two-space indentation, no analysis
}

// The 404 comes with a valid JSON body, which must not be taken for a diagnosis: standard output
// stays empty and the exit code is 3, not a general 1.
TEST(ChatDebug, ErrorsEndTheCommandWithoutAReport) {
  FakeAPI api;
  testfix::answerAdminIdentity(api);
  api.on("GET", std::string("/api/v1/instances/") + kID + "/diagnose", 404, R"({"error":"not found"})");
  CliRunner cli(api);
  RunResult r = cli.run({"instance", "chat-debug", kID});
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_EQ(r.out, "");
}

// ---- renderChatDebug in-process ----

std::string render(const nlohmann::json& answer, bool color = false) {
  // Colour is off unless the caller asks for it, so the expected texts of most tests can be
  // written without escape sequences.
  output::CapturedIO cap("", {}, color);
  // A JSON string is handed over as its bare text, since dump() would put quotes around it; any
  // other value is serialised as the API would send it.
  renderChatDebug(cap.io(), answer.is_string() ? answer.get<std::string>() : answer.dump());
  return cap.out();
}

// With neither "instance" nor "live" in the answer there is no header and no live section. The
// missing latency and check time drop their rows instead of printing empty ones, and the output
// then ends with the notice.
TEST(ChatDebugRender, WithoutLiveStopsAfterConnectivity) {
  std::string out = render({{"chat", {{"chat_status", "unchecked"}}}});
  std::string expected = "\nChat Status\n";
  // The rule character takes several bytes in UTF-8, so it is appended 33 times as a string;
  // std::string's count-and-char constructor could not build it.
  for (int i = 0; i < 33; ++i) expected += "─";
  expected += "\n  Status:     ? unchecked\n\n! Instance not running — no live checks available\n";
  EXPECT_EQ(out, expected);
}

// An answer that cannot be parsed is passed through with a newline added, so the operator still
// sees what the server said.
TEST(ChatDebugRender, NotJSONIsPrintedAsItCame) {
  output::CapturedIO cap;
  renderChatDebug(cap.io(), "upstream timeout");
  EXPECT_EQ(cap.out(), "upstream timeout\n");
}

// Each case renders a "live" object with a single key, so a row has to come out right even when
// everything else in the diagnosis is absent.
TEST(ChatDebugRender, ValueRulesOfTheLiveSections) {
  struct Case {
    const char* name;
    nlohmann::json live;
    std::string want;
    // A text that must not appear; empty means there is nothing to rule out.
    std::string notWant;
  };
  // The terminal's bright colours. The expected texts place them around the value or the mark
  // alone, so labels and punctuation stay uncoloured.
  const std::string red = "\x1b[91m", yellow = "\x1b[93m", green = "\x1b[92m", reset = "\x1b[0m";
  // The ages sit on both sides of each limit: 60 is plain, 61 to 300 yellow, and from 301 red with
  // the STALE note. Ports given as texts are dropped, leaving the bare label, while a reason that
  // is present but empty still prints "reason=".
  const Case cases[] = {
      {"port 3000 plain", {{"openclaw_config", {{"gateway_port", 3000}}}}, "  Gateway port:        3000\n", "expected"},
      {"other port red", {{"openclaw_config", {{"gateway_port", 8080}}}},
       "  Gateway port:        " + red + "8080 (expected 3000)" + reset + "\n", ""},
      {"age 60 plain", {{"agent_thinking", {{"active", true}, {"age_seconds", 60}, {"since", "t"}}}}, "(60s ago)", ""},
      {"age 61 yellow", {{"agent_thinking", {{"active", true}, {"age_seconds", 61}, {"since", "t"}}}},
       "(" + yellow + "61s" + reset + " ago)", ""},
      {"age 300 yellow", {{"agent_thinking", {{"active", true}, {"age_seconds", 300}, {"since", "t"}}}},
       "(" + yellow + "300s" + reset + " ago)", "STALE"},
      {"age 301 red stale", {{"agent_thinking", {{"active", true}, {"age_seconds", 301}, {"since", "t"}}}},
       "(" + red + "301s (STALE — will clear on next page load)" + reset + " ago)", ""},
      {"idle", {{"agent_thinking", {{"active", false}}}}, "  Thinking:   " + green + "✓" + reset + " idle\n", ""},
      {"hook installed", {{"chat_relay_hook", "installed"}}, "  Hook:       " + green + "✓" + reset + " installed\n", ""},
      {"hook running", {{"chat_relay_hook", "running"}}, "  Hook:       " + green + "✓" + reset + " running\n", ""},
      {"hook unknown", {{"chat_relay_hook", "missing"}}, "  Hook:       " + yellow + "!" + reset + " missing\n", ""},
      {"two ports", {{"listening_ports", {22, 3000}}}, "  Ports:      22, 3000\n", ""},
      {"ports of texts", {{"listening_ports", {"22", "x"}}}, "  Ports:      \n", ""},
      {"empty reason", {{"chat_events_log", {eventLine("2024-05-14T09:00:00.000Z", "msg_outbound_suppressed",
                                                      {{"trace_id", "aa"}, {"reason", ""}})}}},
       " reason=\n", ""},
  };
  for (const auto& c : cases) {
    std::string out = render({{"live", c.live}}, true);
    EXPECT_THAT(out, HasSubstr(c.want)) << c.name;
    // The empty text is contained in every string, so without this guard each case that rules
    // nothing out would fail.
    if (!c.notWant.empty()) {
      EXPECT_THAT(out, Not(HasSubstr(c.notWant))) << c.name;
    }
  }
}

// The field may hold a text instead of a boolean. Its wording does not matter: a text with content
// counts as yes, an empty one as no.
TEST(ChatDebugRender, ApiKeysAsText) {
  EXPECT_THAT(render({{"connectivity", {{"has_api_keys", "yes please"}}}}), HasSubstr("  API keys:       ✓ yes\n"));
  EXPECT_THAT(render({{"connectivity", {{"has_api_keys", ""}}}}), HasSubstr("  API keys:       ✗ no\n"));
}

// The trace section of a render of these event lines (from the line after the two gray notes).
std::string traceOf(const nlohmann::json& lines) {
  std::string out = render({{"live", {{"chat_events_log", lines}}}});
  // The search text is the end of the second note plus the empty line after it, so rewording that
  // note in the report means changing it here and in the golden text too.
  auto start = out.find("the message was lost.\n\n");
  EXPECT_NE(start, std::string::npos) << out;
  out = out.substr(start + std::string("the message was lost.\n\n").size());
  // Drop the empty line that ends the report.
  if (out.size() >= 1 && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ChatDebugRender, TraceElapsedTimesAndCompletion) {
  nlohmann::json lines = {
      eventLine("2024-05-14T10:00:00.000Z", "msg_inbound", {{"role", "user"}, {"trace_id", "ab12cd34"}}),
      eventLine("2024-05-14T10:00:00.500Z", "agent_reply_started", {{"trace_id", "ab12cd34"}}),
      eventLine("2024-05-14T10:00:03.000Z", "dispatch_complete", {{"trace_id", "ab12cd34"}, {"delivery_count", 1}}),
  };
  EXPECT_EQ(traceOf(lines),
            "  10:00:00.000 → msg_inbound          role=user tid=ab12cd34\n"
            "  10:00:00.500 ⚡ agent_started        tid=ab12cd34 +0.5s\n"
            "  10:00:03.000 ✓ dispatch_done        tid=ab12cd34 +3.0s deliveries=1\n"
            "\n  ✓ All 1 traced message(s) completed successfully.\n");

  // Removes the dispatch_complete event at index 2. An agent that has started does not finish a
  // trace, so the same message moves from the success line to the warning.
  lines.erase(2);
  EXPECT_EQ(traceOf(lines),
            "  10:00:00.000 → msg_inbound          role=user tid=ab12cd34\n"
            "  10:00:00.500 ⚡ agent_started        tid=ab12cd34 +0.5s\n"
            "\n  WARNING: 1 message(s) sent but never completed:\n"
            "    • tid=ab12cd34 (at 10:00:00.000)\n"
            "    These messages were received by the gateway but the AI never delivered a response.\n"
            "    Check gateway journal for errors around these timestamps.\n");
}

TEST(ChatDebugRender, TraceEdgeCases) {
  // A voice message is followed but never counted; a failed dispatch is finished; the first line
  // of a trace that is not inbound shows +0.0s; a short time has no column and no elapsed time;
  // a line that is not JSON is shown raw and changes nothing.
  nlohmann::json lines = {
      eventLine("2024-05-14T10:00:00.000Z", "msg_inbound", {{"role", "voice"}, {"trace_id", "v1"}}),
      eventLine("2024-05-14T10:00:01.250Z", "msg_outbound", {{"role", "ai"}, {"trace_id", "v1"}, {"delivery_num", 1}}),
      eventLine("2024-05-14T10:01:00.000Z", "msg_outbound", {{"trace_id", "o1"}}),
      eventLine("2024-05-14T10:02:00.000Z", "msg_inbound", {{"role", "user"}, {"trace_id", "f1"}}),
      eventLine("2024-05-14T10:02:01.000Z", "dispatch_failed", {{"trace_id", "f1"}, {"error", "boom"}}),
      "{not json",
      eventLine("10:03", "msg_inbound", {{"role", "user"}, {"trace_id", "s1"}}),
      eventLine("10:04", "custom_event", {{"trace_id", "s1"}}),
  };
  // 1.250 seconds prints as +1.2s, not +1.3s. Trace o1 has no inbound line and f1 ended in a
  // failure, so only s1 is reported as open. Its time "10:03" is too short for the column, which
  // leaves the place before the arrow and the "(at )" empty. The unknown custom_event keeps its
  // own name and gets a blank where the mark would be.
  EXPECT_EQ(traceOf(lines),
            "  10:00:00.000 → msg_inbound          role=voice tid=v1\n"
            "  10:00:01.250 ← msg_outbound         role=ai tid=v1 +1.2s #1\n"
            "  10:01:00.000 ← msg_outbound         tid=o1 +0.0s\n"
            "  10:02:00.000 → msg_inbound          role=user tid=f1\n"
            "  10:02:01.000 ✗ dispatch_FAILED      tid=f1 +1.0s error=boom\n"
            "  {not json\n"
            "   → msg_inbound          role=user tid=s1\n"
            "     custom_event         tid=s1\n"
            "\n  WARNING: 1 message(s) sent but never completed:\n"
            "    • tid=s1 (at )\n"
            "    These messages were received by the gateway but the AI never delivered a response.\n"
            "    Check gateway journal for errors around these timestamps.\n");
}

// In plain output this label is followed by ten spaces; in colour a single space follows the reset
// sequence. The escape sequences bring the coloured label to 5 + 11 + 4 = 20 characters.
TEST(ChatDebugRender, ColouredLabelsAreNotPadded) {
  std::string out = render({{"live", {{"chat_events_log", {eventLine("2024-05-14T10:00:00.000Z", "msg_inbound",
                                                                      {{"role", "user"}, {"trace_id", "t"}})}}}}},
                           true);
  EXPECT_THAT(out, HasSubstr("  10:00:00.000 \x1b[96m→\x1b[0m \x1b[96mmsg_inbound\x1b[0m role=user tid=\x1b[1mt\x1b[0m\n"));
}

TEST(ParseTraceTimestamp, AcceptsZuluAndOffsets) {
  // 1715680800000 is 10:00 UTC on that day in milliseconds, and the cases below are all offsets
  // from it.
  EXPECT_EQ(base::unixMillis(parseTraceTimestamp("2024-05-14T10:00:00Z")), 1715680800000);
  EXPECT_EQ(base::unixMillis(parseTraceTimestamp("2024-05-14T10:00:00.5Z")), 1715680800500);
  // 12:00 at +02:00 is the same instant as 10:00Z, and of the nine fraction digits only the 123
  // milliseconds show in the comparison.
  EXPECT_EQ(base::unixMillis(parseTraceTimestamp("2024-05-14T12:00:00.123456789+02:00")), 1715680800123);
  // A blank in place of the "T" and no zone at all: such a time is refused with an exception
  // instead of being read as local time or UTC.
  EXPECT_THROW(parseTraceTimestamp("2024-05-14 10:00:00"), std::exception);
}

TEST(StatusIcons, MarksAndColours) {
  struct Case {
    const char* status;
    std::string plain, coloured;
  };
  // The comparison is case-sensitive, so "Running" does not count as "running" and gets the same
  // "!" as an empty or unknown status. "unchecked" has a gray mark of its own, which keeps it
  // apart from a failure.
  const Case cases[] = {
      {"ok", "✓", "\x1b[92m✓\x1b[0m"},       {"active", "✓", "\x1b[92m✓\x1b[0m"},
      {"running", "✓", "\x1b[92m✓\x1b[0m"},  {"error", "✗", "\x1b[91m✗\x1b[0m"},
      {"failed", "✗", "\x1b[91m✗\x1b[0m"},   {"inactive", "✗", "\x1b[91m✗\x1b[0m"},
      {"unchecked", "?", "\x1b[90m?\x1b[0m"}, {"Running", "!", "\x1b[93m!\x1b[0m"},
      {"", "!", "\x1b[93m!\x1b[0m"},
  };
  for (const auto& c : cases) {
    {
      // The inner block ends this capture before the coloured one opens, as both checks read the
      // colour setting through output::io() and not through the capture object.
      output::CapturedIO plain("", {}, false);
      EXPECT_EQ(output::statusIcon(c.status, output::io().color()), c.plain) << c.status;
    }
    output::CapturedIO colour("", {}, true);
    EXPECT_EQ(output::statusIcon(c.status, output::io().color()), c.coloured) << c.status;
  }
  output::CapturedIO colour("", {}, true);
  // Here the colour spans the mark and the word together, whereas statusIcon returns a coloured
  // mark and leaves the text after it to the caller.
  EXPECT_EQ(output::boolIcon(true, output::io().color()), "\x1b[92m✓ yes\x1b[0m");
  EXPECT_EQ(output::boolIcon(false, output::io().color()), "\x1b[91m✗ no\x1b[0m");
}

}  // namespace
}  // namespace vandu::commands
