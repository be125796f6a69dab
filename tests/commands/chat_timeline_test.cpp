// `instance chat-timeline`: a realistic timeline over several sessions (golden, plain), its JSON
// form and request, and the detail rules of the event types.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/instance/instance_chat_timeline.hpp"
#include "output/io.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Drives the timeline command in two ways: one test runs the whole CLI against a fake API, and the
// others call the renderer and its formatting helpers directly for rules a full run would hide.
// The `ev` helper builds every event as JSON. The large fixture serves both the plain-text golden
// and the JSON run, so editing one of its events changes the text to expect as well. The direct
// tests capture output through `CapturedIO`, which has to exist before the renderer writes to it.
constexpr const char* kTimelineID = "5b0c1a7e-2f4d-4c3b-9e8a-1d2c3b4a5f60";
const char* kTimelineMe = R"({"user":{"role":"admin"},"api_key":{"permission":"full","scopes":["*"]}})";

// Null metadata leaves the key out, whereas an empty object is kept as `"metadata": {}`; the
// fixture uses both forms. The id is derived from the type alone, so events of the same type in
// one answer share an id.
nlohmann::json ev(const std::string& type, const std::string& source, const std::string& session,
                  const std::string& at, nlohmann::json metadata = nullptr) {
  nlohmann::json e = {{"id", "ev-" + type}, {"event_type", type}, {"source", source},
                      {"session_id", session}, {"created_at", at}};
  if (!metadata.is_null()) e["metadata"] = metadata;
  return e;
}

nlohmann::json realisticTimeline() {
  // The total is deliberately not the number of events listed: 742 against 20. The golden heading
  // therefore shows which of the two is printed.
  return {
      {"total", 742},
      {"events",
       {
           ev("ws_connected", "client", "a1b2c3d4e5f6", "2024-05-14T09:40:58.112Z"),
           ev("ws_authenticated", "server", "a1b2c3d4e5f6", "2024-05-14T09:40:58.301Z", nlohmann::json::object()),
           ev("message_submitted", "client", "a1b2c3d4e5f6", "2024-05-14T09:41:00Z", {{"content_length", 36.0}}),
           ev("message_gateway_sent", "server", "", "2024-05-14T09:41:00.090Z"),
           ev("response_started", "server", "a1b2c3d4e5f6", "2024-05-14T09:41:00.640Z", {{"elapsed_ms", 548.7}}),
           ev("response_completed", "server", "a1b2c3d4e5f6", "2024-05-14T09:41:03.020Z",
              {{"content_length", 310}, {"streaming_duration_ms", 2380}}),
           ev("message_persisted", "server", "a1b2c3d4e5f6", "2024-05-14T09:41:03.100Z", {{"role", "ai"}}),
           ev("tab_hidden", "client", "a1b2c3d4e5f6", "2024-05-14T09:45:00Z",
              {{"chat_state", "idle"}, {"ws_ready", false}}),
           ev("tab_visible", "client", "a1b2c3d4e5f6", "2024-05-14T10:47:05Z", {{"hidden_duration_ms", 3725000}}),
           ev("ws_disconnected", "client", "b7", "2024-05-14T11:52:00+02:00",
              {{"code", 1006}, {"reason", "Verbindung verloren ⚡"}, {"was_active", true}}),
           ev("ws_reconnecting", "client", "b7", "2024-05-14T11:52:01+02:00", {{"attempt", 2}, {"delay_ms", 1500}}),
           ev("message_received", "server", "b7", "2024-05-14T09:52:03Z", {{"role", "user"}, {"deduplicated", true}}),
           ev("persist_failed", "server", "b7", "2024-05-14T09:52:04Z", {{"error", "PG::UniqueViolation"}}),
           ev("response_error", "server", "b7", "2024-05-14T09:52:05Z", {{"error_message", "Modell überlastet"}}),
           ev("thinking_timeout", "server", "b7", "2024-05-14T09:57:05Z"),
           ev("orphan_detected", "server", "b7", "yesterday at noon, roughly",
              {{"content_digest", "9f2c"}, {"user_message_at", "2024-05-14T09:52:00Z"}}),
           ev("sync_completed", "client", "a1b2c3d4e5f6", "2024-05-14T10:00:00Z", {{"created", 2}}),
           ev("gateway_status_check", "server", "a1b2c3d4e5f6", "2024-05-14T10:00:01Z",
              {{"gateway_active", false}, {"ai_process_running", true}}),
           ev("state_change", "client", "a1b2c3d4e5f6", "2024-05-14T10:00:02Z", {{"from", "idle"}, {"to", "thinking"}}),
           ev("something_new", "client", "a1b2c3d4e5f6", "2024-05-14T10:00:03Z", {{"x", 1}}),
       }},
  };
}

// Events keep the order of the answer and the clock time of their own offset, so 11:52:00+02:00
// stays 11:52:00 and stands before 09:52:03. The event with an empty session id stays under the
// current heading. Lines without detail end in a space after the type, so an editor that strips
// trailing blanks breaks this text. An unreadable time is cut to 19 characters, here ending in a
// space, which with the separator gives two spaces before the icon.
constexpr const char* kTimelineGolden = R"GOLD(Chat Timeline (742 events)
─────────────────────────────────────────────────────

  ── session a1b2c3d4
  09:40:58 ● [clt] ws_connected 
  09:40:58 ● [srv] ws_authenticated 
  09:41:00 → [clt] message_submitted — 36 chars
  09:41:00 → [srv] message_gateway_sent 
  09:41:00 ← [srv] response_started — latency=548ms
  09:41:03 ✓ [srv] response_completed — 310 chars duration=2.4s
  09:41:03 ✓ [srv] message_persisted — role=ai
  09:45:00 ⚠ [clt] tab_hidden — state=idle ws=closed
  10:47:05 ◆ [clt] tab_visible — hidden=62m5s

  ── session b7
  11:52:00 ● [clt] ws_disconnected — code=1006 Verbindung verloren ⚡ (was active!)
  11:52:01 ● [clt] ws_reconnecting — attempt=2 delay=1500ms
  09:52:03 ▼ [srv] message_received — role=user (dedup)
  09:52:04 · [srv] persist_failed — PG::UniqueViolation
  09:52:05 ✗ [srv] response_error — Modell überlastet
  09:57:05 ⏱ [srv] thinking_timeout 
  yesterday at noon,  ! [srv] orphan_detected — digest=9f2c at=09:52:00

  ── session a1b2c3d4
  10:00:00 ↻ [clt] sync_completed — +2 messages
  10:00:01 ? [srv] gateway_status_check — gw=✗ no ai=running
  10:00:02 ◇ [clt] state_change — idle→thinking
  10:00:03 · [clt] something_new 

)GOLD";

TEST(ChatTimeline, RealisticTimelineGoldenJSONAndRequest) {
  FakeAPI api;
  api.on("GET", "/api/v1/me", 200, kTimelineMe);
  nlohmann::json answer = realisticTimeline();
  const std::string path = std::string("/api/v1/instances/") + kTimelineID + "/chat_events";
  api.on("GET", path, 200, answer);
  CliRunner cli(api);

  RunResult r = cli.run({"instance", "chat-timeline", kTimelineID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, kTimelineGolden);
  // Without flags the request still carries both defaults, a 24-hour window and a limit of 500.
  EXPECT_EQ(api.last("GET", path).query, "hours=24&limit=500");

  RunResult j = cli.run({"instance", "chat-timeline", kTimelineID, "--hours", "2", "--type", "ws disconnected&x", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  // Compared as values, so this line says nothing about layout; the next two checks pin the text:
  // two-space indent and keys in alphabetical order, `events` before `total`.
  EXPECT_EQ(j.json(), answer);
  EXPECT_THAT(j.out, StartsWith("{\n  \"events\": [\n    {\n      \"created_at\": \"2024-05-14T09:40:58.112Z\",\n"));
  EXPECT_THAT(j.out, EndsWith("\n  ],\n  \"total\": 742\n}\n"));
  // The type is form-encoded: the space becomes `+` and `&` becomes `%26`, which keeps `x` inside
  // the value instead of starting a new parameter.
  EXPECT_EQ(api.last("GET", path).query, "hours=2&limit=500&event_type=ws+disconnected%26x");
}

TEST(ChatTimeline, EmptyAndUndecodableAnswers) {
  {
    output::CapturedIO cap;
    // The empty list decides the message, even though the total claims 12 events.
    renderChatTimeline(cap.io(), R"({"events":[],"total":12})");
    EXPECT_EQ(cap.out(), "No chat events found in the specified time range.\n");
  }
  {
    output::CapturedIO cap;
    // Valid JSON whose `events` has the wrong type is printed as indented JSON instead of failing
    // or showing an empty timeline.
    renderChatTimeline(cap.io(), R"({"events":"soon","total":1})");
    EXPECT_EQ(cap.out(), "{\n  \"events\": \"soon\",\n  \"total\": 1\n}\n");
  }
}

// A heading appears when a non-empty session id differs from the last one shown. The second event
// has no session, so the third, again from A, gets no new heading; after B, returning to A does.
// Ids are cut to eight characters, and the five of `BBBBB` are printed whole.
TEST(ChatTimeline, SessionHeadings) {
  output::CapturedIO cap;
  nlohmann::json answer = {{"total", 5},
                           {"events",
                            {ev("ws_connected", "client", "AAAAAAAAAA", "2024-05-14T10:00:00Z"),
                             ev("ws_connected", "client", "", "2024-05-14T10:00:01Z"),
                             ev("ws_connected", "client", "AAAAAAAAAA", "2024-05-14T10:00:02Z"),
                             ev("ws_connected", "client", "BBBBB", "2024-05-14T10:00:03Z"),
                             ev("ws_connected", "client", "AAAAAAAAAA", "2024-05-14T10:00:04Z")}}};
  renderChatTimeline(cap.io(), answer.dump());
  EXPECT_EQ(cap.out(),
            "Chat Timeline (5 events)\n"
            "─────────────────────────────────────────────────────\n"
            "\n  ── session AAAAAAAA\n"
            "  10:00:00 ● [clt] ws_connected \n"
            "  10:00:01 ● [clt] ws_connected \n"
            "  10:00:02 ● [clt] ws_connected \n"
            "\n  ── session BBBBB\n"
            "  10:00:03 ● [clt] ws_connected \n"
            "\n  ── session AAAAAAAA\n"
            "  10:00:04 ● [clt] ws_connected \n"
            "\n");
}

TEST(ChatTimeline, EventDetails) {
  struct Case {
    const char* type;
    nlohmann::json metadata;
    // Includes the leading dash and space; an empty string means that no detail is printed at all.
    std::string want;
  };
  // Durations are cut to whole seconds, so 59999 ms gives 59s, and minutes never roll into hours:
  // 3725 s is 62m5s. Only an explicit false `ws_ready` adds `ws=closed`, so true and absent read
  // alike. A zero streaming duration or created count is dropped, while an empty error still
  // leaves the bare dash. 1250 ms is an exact tie at one decimal and prints as 1.2s. A non-string
  // `to` becomes empty text, and metadata that a type does not use is ignored.
  const Case cases[] = {
      {"tab_visible", {{"hidden_duration_ms", 59999}}, "— hidden=59s"},
      {"tab_visible", {{"hidden_duration_ms", 60000}}, "— hidden=1m0s"},
      {"tab_visible", {{"hidden_duration_ms", 3725000}}, "— hidden=62m5s"},
      {"tab_hidden", {{"chat_state", "idle"}, {"ws_ready", true}}, "— state=idle"},
      {"tab_hidden", {{"chat_state", "idle"}}, "— state=idle"},
      {"ws_disconnected", {{"code", 1000.9}, {"reason", ""}, {"was_active", false}}, "— code=1000"},
      {"response_completed", {{"content_length", 12}, {"streaming_duration_ms", 0}}, "— 12 chars"},
      {"response_completed", {{"streaming_duration_ms", 1250}}, "— duration=1.2s"},
      {"persist_failed", {{"error", ""}}, "— "},
      {"sync_completed", {{"created", 0}}, ""},
      {"state_change", {{"from", "idle"}, {"to", 3}}, "— idle→"},
      {"orphan_detected", {{"user_message_at", "2024-05-14T09:52:00+02:00"}}, "— at=09:52:00"},
      {"ws_connected", {{"code", 1}}, ""},
      {"message_received", nlohmann::json::object(), ""},
      {"unknown_type", {{"role", "ai"}}, ""},
  };
  output::CapturedIO cap;  // plain boolean marks
  for (const auto& c : cases) {
    api::ChatEvent e;
    e.EventType = c.type;
    // Copied key by key into the event's own map; an empty object leaves that map empty, the same
    // as an event without metadata.
    for (const auto& [k, v] : c.metadata.items()) e.Metadata[k] = v;
    EXPECT_EQ(formatEventDetail(e, false), c.want) << c.type << " " << c.metadata.dump();
  }
}

TEST(ChatTimeline, TimesTagsAndIcons) {
  // The colour decision is the one passed in, whatever the process-wide IO says.
  output::CapturedIO colourTerminal("", {}, true);
  // The fraction is dropped and the offset is not applied; in UTC this would read 21:59:58.
  EXPECT_EQ(formatEventTime("2024-05-14T23:59:58.5+02:00", false), "23:59:58");
  EXPECT_EQ(formatEventTime("2024-05-14T07:01:02Z", false), "07:01:02");
  EXPECT_EQ(formatEventTime("not a time but a long sentence", false), "not a time but a lo");
  // `ä` and `ß` take two bytes each in UTF-8, so cutting at 19 bytes would already stop after
  // `Mäß`.
  EXPECT_EQ(formatEventTime("Dienstag, 14. Mäßig spät", false), "Dienstag, 14. Mäßig");  // cut by characters
  EXPECT_EQ(sourceTag("client", false), "[clt]");
  // Only the exact lower-case `client` gets the client tag; an empty or differently cased source
  // falls through to the server tag.
  for (const char* other : {"server", "", "Client"}) EXPECT_EQ(sourceTag(other, false), "[srv]") << other;
  EXPECT_EQ(timelineIcon("ws_disconnected", false), "●");

  // The reverse of the check above: this IO is not set up as a colour terminal, yet passing true
  // must still produce the escape codes.
  output::CapturedIO pipe;
  EXPECT_EQ(timelineIcon("ws_disconnected", true), "\x1b[91m●\x1b[0m");
  // Shares the grey dot with the unknown type on the next line, so a failed persist does not stand
  // out by its icon.
  EXPECT_EQ(timelineIcon("persist_failed", true), "\x1b[90m·\x1b[0m");
  EXPECT_EQ(timelineIcon("never_heard_of", true), "\x1b[90m·\x1b[0m");
  EXPECT_EQ(sourceTag("client", true), "\x1b[90m[clt]\x1b[0m");
  EXPECT_EQ(formatEventTime("2024-05-14T07:01:02Z", true), "\x1b[90m07:01:02\x1b[0m");
}

}  // namespace
}  // namespace vandu::commands
