// `vandu instance chat-timeline`: one request for the chat events of an instance's web chat
// (WebSocket connects and drops, tab visibility, messages sent, received and persisted,
// responses, syncs, orphans …), printed one line per event with an icon, the reporting side and
// the details, grouped under a heading per chat session.
#include "base/json.hpp"
#include "commands/instance/instance_chat_timeline.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "api/instances.hpp"
#include "base/error.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "gate/approval.hpp"
#include "commands/instance/chat_view_util.hpp"
#include "commands/context.hpp"
#include "commands/instance/instance.hpp"
#include "commands/root.hpp"
#include "output/status_icons.hpp"
#include "commands/instance/view_blocks.hpp"
#include "output/output.hpp"

namespace vandu::commands {

using base::boolAt;
using base::numberAt;
using base::textAt;
using chatview::emit;
using output::Bold;
using output::Gray;
using output::Green;
using output::Red;
using output::Style;
using output::Yellow;

namespace {

// Shows an instance's chat events in the order the service returned them. The command closure
// shares one options struct with the flags; the run function resolves the instance, fetches the
// events through the approval gate and either prints the answer raw or renders it. The renderer
// decodes the whole answer first, then writes a session heading when the session changes and one
// line per event, built from the time, icon, source and detail helpers. Those helpers keep no
// state between events, so the last session printed is the one thing carried along the loop.
struct timelineOptions {
  int hours = 24;
  std::string eventType;
};

void runInstanceChatTimeline(const RunContext& ctx, const std::string& nameOrID, const timelineOptions& opts) {
  std::string id = resolveInstance(ctx, nameOrID);
  std::string data = gate::withConfirmation(
      ctx.client, [&] { return api::GetChatTimeline(*ctx.client, id, opts.hours, opts.eventType); }, ctx.clock);
  // Raw output skips decoding, so fields that the rendered view leaves out remain visible there.
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, data);
    return;
  }
  renderChatTimeline(ctx.io, data);
}

// Pairs a mark with its colour. The pointer refers to a string literal, so copies of this struct
// can be returned freely without anyone owning the text.
struct iconStyle {
  const char* icon;
  Style style;
};

iconStyle iconFor(std::string_view type) {
  struct Entry {
    std::string_view type;
    iconStyle mark;
  };
  static const Entry kIcons[] = {
      {"ws_connected", {"●", Green}},
      {"ws_authenticated", {"●", Green}},
      {"ws_disconnected", {"●", Red}},
      {"ws_reconnecting", {"●", Yellow}},
      {"ws_reconnect_exhausted", {"✗", Red}},
      {"tab_hidden", {"⚠", Yellow}},
      {"tab_visible", {"◆", Green}},
      {"state_change", {"◇", Gray}},
      {"message_submitted", {"→", Green}},
      {"message_queued", {"→", Yellow}},
      {"message_gateway_sent", {"→", Green}},
      {"message_received", {"▼", Green}},
      {"message_persisted", {"✓", Green}},
      {"persist_failed", {"·", Gray}},
      {"response_started", {"←", Green}},
      {"response_completed", {"✓", Green}},
      {"response_aborted", {"■", Yellow}},
      {"response_error", {"✗", Red}},
      {"thinking_timeout", {"⏱", Red}},
      {"sync_completed", {"↻", Green}},
      {"sync_failed", {"↻", Red}},
      {"inline_sync_triggered", {"↻", Green}},
      {"orphan_detected", {"!", Red}},
      {"gateway_status_check", {"?", Green}},
  };
  // A plain scan in which the first match wins, so the table needs no sorting; a second entry for
  // the same type would have no effect.
  for (const auto& e : kIcons) {
    if (e.type == type) return e.mark;
  }
  // A type missing from the table still gets a mark, so new kinds of event from the service are
  // printed rather than dropped.
  return {"·", Gray};
}

// A metadata number as an integer, its fraction dropped.
std::string whole(double v) { return fmt::format("{}", static_cast<std::int64_t>(v)); }

}  // namespace

std::string timelineIcon(std::string_view eventType, bool color) {
  iconStyle m = iconFor(eventType);
  return m.style.render(m.icon, color);
}

// Any source other than "client", an empty one included, is tagged as server. Both tags are five
// columns wide, which keeps the event types aligned.
std::string sourceTag(std::string_view source, bool color) {
  return Gray.render(source == "client" ? "[clt]" : "[srv]", color);
}

std::string formatEventTime(std::string_view isoTime, bool color) {
  // Text that does not parse as a time is shown rather than hidden, cut to 19 characters: the
  // length of a date and time down to the second, as in 2024-05-01T12:34:56.
  if (auto t = base::tryParseRFC3339(isoTime)) {
    return Gray.render(base::formatClock(*t, "%H:%M:%S"), color);
  }
  return Gray.render(base::cutRunes(isoTime, 19), color);
}

// Picks the metadata worth showing by event type and collects it as separate parts, joined by
// blanks at the end. Lookups give optionals, so a missing field just leaves its part out. A
// ws_disconnected event with code 1006, reason "timeout" and was_active true becomes "— code=1006
// timeout (was active!)".
std::string formatEventDetail(const api::ChatEvent& event, bool color) {
  if (event.Metadata.empty()) return "";
  // The parentheses matter: with braces, nlohmann::json can take the value as an initializer list
  // and wrap it in an array, where lookups by key would find nothing.
  nlohmann::json md(event.Metadata);
  const std::string& type = event.EventType;
  std::vector<std::string> parts;

  if (type == "ws_disconnected") {
    if (auto code = numberAt(md, "code")) parts.push_back("code=" + whole(*code));
    if (auto reason = textAt(md, "reason"); reason && !reason->empty()) parts.push_back(*reason);
    if (boolAt(md, "was_active").value_or(false)) parts.push_back(Red.render("(was active!)", color));
  } else if (type == "ws_reconnecting") {
    if (auto n = numberAt(md, "attempt")) parts.push_back("attempt=" + whole(*n));
    if (auto n = numberAt(md, "delay_ms")) parts.push_back("delay=" + whole(*n) + "ms");
  } else if (type == "tab_hidden") {
    if (auto state = textAt(md, "chat_state")) parts.push_back("state=" + *state);
    // The warning needs an explicit false; when ws_ready is absent, nothing is claimed about the
    // socket.
    if (auto ready = boolAt(md, "ws_ready"); ready && !*ready) parts.push_back(Yellow.render("ws=closed", color));
  } else if (type == "tab_visible") {
    if (auto ms = numberAt(md, "hidden_duration_ms")) {
      // The fraction is dropped before the choice of format, so 59999 ms shows as 59s and 125000
      // ms as 2m5s. Minutes are not carried into hours: 3700000 ms shows as 61m40s.
      auto secs = static_cast<std::int64_t>(*ms / 1000);
      if (secs < 60) {
        parts.push_back(fmt::format("hidden={}s", secs));
      } else {
        parts.push_back(fmt::format("hidden={}m{}s", secs / 60, secs % 60));
      }
    }
  } else if (type == "state_change") {
    // The old state is required for this part; a missing new state leaves the arrow with nothing
    // after it.
    if (auto from = textAt(md, "from")) {
      parts.push_back(*from + "→" + textAt(md, "to").value_or(""));
    }
  } else if (type == "message_submitted") {
    if (auto n = numberAt(md, "content_length")) parts.push_back(whole(*n) + " chars");
  } else if (type == "message_received") {
    if (auto role = textAt(md, "role")) parts.push_back("role=" + *role);
    if (boolAt(md, "deduplicated").value_or(false)) parts.push_back(Yellow.render("(dedup)", color));
  } else if (type == "message_persisted") {
    if (auto role = textAt(md, "role")) parts.push_back("role=" + *role);
  } else if (type == "persist_failed") {
    if (auto err = textAt(md, "error")) parts.push_back(Red.render(*err, color));
  } else if (type == "response_started") {
    if (auto n = numberAt(md, "elapsed_ms")) parts.push_back("latency=" + whole(*n) + "ms");
  } else if (type == "response_completed") {
    if (auto n = numberAt(md, "content_length")) parts.push_back(whole(*n) + " chars");
    // A zero or negative duration is left out. The value stays a floating-point number here, so
    // 2340 ms gives 2.3s.
    if (auto ms = numberAt(md, "streaming_duration_ms"); ms && *ms > 0) {
      parts.push_back(fmt::format("duration={:.1f}s", *ms / 1000));
    }
  } else if (type == "response_error") {
    if (auto err = textAt(md, "error_message")) parts.push_back(Red.render(*err, color));
  } else if (type == "sync_completed") {
    // A sync that created nothing adds no detail; its line then ends after the event type.
    if (auto n = numberAt(md, "created"); n && *n > 0) {
      parts.push_back(Green.render("+" + whole(*n) + " messages", color));
    }
  } else if (type == "orphan_detected") {
    if (auto digest = textAt(md, "content_digest")) parts.push_back("digest=" + *digest);
    if (auto at = textAt(md, "user_message_at")) parts.push_back("at=" + formatEventTime(*at, color));
  } else if (type == "gateway_status_check") {
    // The if tests whether the field is present, not its value, so an inactive gateway is shown as
    // well. The AI process below is mentioned just when it is running.
    if (auto gw = boolAt(md, "gateway_active")) parts.push_back("gw=" + output::boolIcon(*gw, color));
    if (boolAt(md, "ai_process_running").value_or(false)) parts.push_back(Green.render("ai=running", color));
  }

  // Reached with no parts for types that have no branch above, such as message_queued, and for
  // events lacking the expected fields; returning here avoids a dash with nothing behind it.
  if (parts.empty()) return "";
  return Gray.render("— ", color) + fmt::format("{}", fmt::join(parts, " "));
}

void renderChatTimeline(const base::IO& io, std::string_view data) {
  api::ChatTimeline answer;
  // Nothing is printed inside this block, so a failure in parsing, cleaning or decoding leads to
  // the raw answer alone.
  try {
    // Every text shown comes from the service: cleaned once for the terminal.
    nlohmann::json tree = base::parseJSON(data, base::JsonNumbers::Exact);
    output::OutsideTextIn(io, tree);
    answer = api::decodeChatTimeline(tree);
  } catch (const std::exception&) {
    output::PrintRawJSON(io, data);
    return;
  }
  // Tests the events received, not the total the service reports; the heading below prints that
  // total, which is a separate field of the answer.
  if (answer.Events.empty()) {
    emit(io, Gray.render("No chat events found in the specified time range.", io.color()) + "\n");
    return;
  }
  emit(io, fmt::format("{} ({} events)\n", Bold.render("Chat Timeline", io.color()), answer.Total));
  emit(io, Gray.render(ruleLine(53), io.color()) + "\n");

  // Session of the latest heading. Events for sessions A, B, A get three headings, since events
  // are not regrouped.
  std::string lastSession;
  for (const auto& ev : answer.Events) {
    // An event without a session id stays under the current heading and does not reset it, so A,
    // none, A prints one heading. The full ids are compared although eight characters are shown,
    // so two sessions with the same beginning still get separate headings.
    if (!ev.SessionID.empty() && ev.SessionID != lastSession) {
      emit(io, fmt::format("\n  {} session {}\n", Gray.render("──", io.color()),
                       Gray.render(base::cutRunes(ev.SessionID, 8), io.color())));
      lastSession = ev.SessionID;
    }
    emit(io, fmt::format("  {} {} {} {} {}\n", formatEventTime(ev.CreatedAt, io.color()), timelineIcon(ev.EventType, io.color()),
                     sourceTag(ev.Source, io.color()), ev.EventType, formatEventDetail(ev, io.color())));
  }
  emit(io, "\n");
}

cli::CommandPtr newInstanceChatTimelineCmd() {
  // Shared ownership lets the options outlive this function: the flags write through plain
  // pointers and the run closure reads the same struct later.
  auto opts = std::make_shared<timelineOptions>();
  auto cmd = cli::Command::make({
      .use = "chat-timeline <name-or-id>",
      .short_ = "Show chronological timeline of chat events for debugging",
      .long_ = "Display a timeline of chat lifecycle events (WebSocket connects/disconnects,\n"
               "messages sent/received, tab visibility changes, etc.) for investigating\n"
               "chat issues like dropped messages or stale connections.",
      .example = "  vandu instance chat-timeline my-instance\n"
                 "  vandu instance chat-timeline my-instance --hours 1\n"
                 "  vandu instance chat-timeline my-instance --type ws_disconnected\n"
                 "  vandu instance chat-timeline my-instance -o json",
      .groupID = "debug",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) { runInstanceChatTimeline(runContext(), args[0], *opts); },
  });
  // Keep this default equal to the one in the options struct and to the number in the help text.
  cmd->flags().intVar(&opts->hours, "hours", "", 24, "How many hours of events to show (default 24)");
  // The type is passed to the service as typed, without a check against the icon table, so types
  // unknown here can be asked for too. Left empty, it is sent on as an empty string.
  cmd->flags().stringVar(&opts->eventType, "type", "", "",
                         "Filter by event type (e.g. ws_disconnected, tab_hidden)");
  return cmd;
}

}  // namespace vandu::commands
