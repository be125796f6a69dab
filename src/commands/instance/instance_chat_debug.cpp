// `vandu instance chat-debug`: one request for the service's live diagnosis of an instance, then
// a report of every layer of the chat pipeline. The heart is the trace analysis: every chat
// message that reaches the web-chat plugin gets a trace id, and the report follows it through the
// chat-events log lines that the diagnosis passes on, with the time since the message's first
// event, and lists the user messages whose dispatch never ended.
#include "commands/instance/instance_chat_debug.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/instances.hpp"
#include "base/error.hpp"
#include "base/json_tree.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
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
using base::listAt;
using base::numberAt;
using base::objectAt;
using base::textAt;
using chatview::emit;
using output::Bold;
using output::Cyan;
using output::Gray;
using output::Green;
using output::Red;
using output::Yellow;

namespace {

// The HELP delimiter is needed: the text contains a closing parenthesis followed by a quote, in
// "Hook relay errors (401/404)", which would end a raw string without a delimiter. The trace
// labels described here repeat those of eventMark, and the five-minute limit repeats the 300
// seconds in renderChatRelay, so a change there has to be made here too.
constexpr const char* kChatDebugLong = R"HELP(Debug the full chat pipeline for an instance.

Checks every layer of the chat system and shows exactly where a message is
getting lost or stuck. No SSH required.

MESSAGE FLOW (what happens when a user sends a chat message):
  1. Browser POSTs to /chat_messages/send; the service saves the user message
  2. The service forwards it to the VanduChat plugin (port 42000)
  3. The plugin assigns a trace ID (tid) and logs msg_inbound
  4. The plugin dispatches to the AI agent (agent_reply_started)
  5. The agent works and the model answers (visible in the session transcript)
  6. The plugin delivers the response (msg_outbound)
  7. The plugin calls chat-relay, which relays the reply to the service
  8. The service's webhook saves the AI message (chat event hook_message_created)
  9. ActionCable broadcasts the message to the browser
  10. The server sends thinking_state=false and the thinking indicator clears

TRACE IDS (how to debug a specific message):
  Every inbound message gets a unique trace ID (tid=xxxxxxxx) that links
  msg_inbound, agent_reply_started, msg_outbound and dispatch_complete.
  A tid in msg_inbound but not in msg_outbound means the message was lost
  between the gateway and delivery.

  msg_inbound          message reached the gateway plugin
  agent_started        the AI agent began working on the reply
  msg_outbound         a reply was delivered (#n counts deliveries)
  dispatch_done        the dispatch ended (deliveries=n)
  msg_outbound_FAILED  delivering a reply to the service failed
  dispatch_FAILED      the dispatch ended with an error

WHAT THIS COMMAND CHECKS:
  Gateway Service    systemd unit state, enabled, listening ports
  WebSocket Probe    the service's WebSocket connection to the gateway
  Chat Relay Hook    hook installed, API URL
  Message Trace      Last 30 chat events with trace IDs (the key section)
  Chat Relay Log     hook relay results (OK / errors)
  Thinking State     whether the thinking indicator is stuck
  Audio Features     speech-to-text (Whisper) and text-to-speech
  Recent Messages    Last 5 messages with source (browser/hook) and timing
  Gateway Journal    Last 10 lines of systemd journal

DEBUGGING LOST MESSAGES:
  1. Run: vandu instance chat-debug <name>
  2. Find the user's message in the Message Trace by its time
  3. Note its tid
  4. Follow the tid:
     - only in msg_inbound: the gateway never dispatched it
     - agent_started but no msg_outbound: the AI never responded
     - msg_outbound_FAILED: delivery to the service failed
     - dispatch_complete: delivered; look at the service's side
  5. Check the Chat Relay Hook Log for lines like "Deliver AI → Rails: OK tid=xxx"
  6. A thinking state older than 5 minutes means the gateway likely crashed

COMMON ISSUES:
  "User sends message but AI never responds"
    → look for msg_inbound without dispatch_complete; check the gateway journal
  "Thinking dots stuck / spinning"
    → a thinking state older than 300s is stale; a page refresh clears it
  "Voice messages not working"
    → STT and TTS must both be enabled, else: vandu setup transcription enable <name>
  "Hook relay errors (401/404)"
    → 401: API key mismatch; 404: wrong API URL or domain

SSH DEBUG (for deeper investigation):
  vandu log show --file chat-events
  vandu log show --file chat-events --level error
  grep "tid=XXXXXXXX" /tmp/openclaw/chat-events-*.log
  cat /tmp/chat-relay.log
  journalctl --user -u openclaw-gateway.service -n 50)HELP";

// Resolves the name, fetches the diagnosis under the confirmation, then prints it. With JSON
// output the service's document is handed on before renderChatDebug, so the report's choice of
// fields and its layout do not touch it.
void runInstanceChatDebug(const RunContext& ctx, const std::string& nameOrID) {
  std::string id = resolveInstance(ctx, nameOrID);
  std::string data = gate::withConfirmation(
      ctx.client, [&] { return api::DiagnoseInstanceLive(*ctx.client, id); }, ctx.clock);
  if (ctx.json) {
    output::PrintRawJSON(ctx.io, data);
    return;
  }
  renderChatDebug(ctx.io, data);
}

// JSON numbers arrive as doubles; this prints them without fraction or exponent, rounded to the
// nearest whole: 1234.6 gives "1235".
std::string fmtWhole(double v) { return fmt::format("{:.0f}", v); }

// The clock time of an event line: characters 12 to 23 of its time text, when it is that long.
std::string timeColumn(std::string_view ts) {
  // Ten characters of date, the "T" and a time such as "12:34:56.789" make 23, so the column shows
  // just that time. A text without milliseconds, 20 characters with its "Z", is too short and
  // leaves the column empty.
  if (base::runeCount(ts) < 23) return "";
  return chatview::runeSlice(ts, 11, 12);
}

void renderHeader(const base::IO& io, const nlohmann::json& inst) {
  std::string name = textAt(inst, "name").value_or("");
  std::string status = textAt(inst, "status").value_or("");
  // The owner's part of the title needs a user object; without one the title has just name and
  // status. A user object without a username still prints the longer form, with an empty name.
  if (const auto* user = objectAt(inst, "user")) {
    emit(io, fmt::format("{} ({}) — {}\n", Bold.render(name, io.color()), textAt(*user, "username").value_or(""),
                     output::StatusIcon(status, io.color())));
  } else {
    emit(io, fmt::format("{} ({})\n", Bold.render(name, io.color()), output::StatusIcon(status, io.color())));
  }
  std::string domain = textAt(inst, "domain").value_or("");
  if (!domain.empty()) output::KeyValue(io, "Domain", "https://" + domain);
  std::string server = textAt(inst, "server").value_or("");
  if (!server.empty()) output::KeyValue(io, "Server", server);
}

void renderChatStatus(const base::IO& io, const nlohmann::json& chat) {
  printBlockTitle(io, "Chat Status");
  std::string status = textAt(chat, "chat_status").value_or("");
  emit(io, fmt::format("  Status:     {} {}\n", output::statusIcon(status, io.color()), status));
  // A missing latency and a latency of 0 are treated alike: no row. The same rule holds in
  // renderWebSocketProbe.
  if (auto ms = numberAt(chat, "chat_latency_ms"); ms && *ms > 0) {
    emit(io, fmt::format("  Latency:    {}ms\n", fmtWhole(*ms)));
  }
  if (auto err = textAt(chat, "chat_error"); err && !err->empty()) {
    emit(io, fmt::format("  Error:      {}\n", Red.render(*err, io.color())));
  }
  if (auto at = textAt(chat, "chat_checked_at"); at && !at->empty()) {
    emit(io, fmt::format("  Checked:    {}\n", *at));
  }
}

void renderConnectivity(const base::IO& io, const nlohmann::json& conn) {
  printBlockTitle(io, "Connectivity");
  // A missing flag counts as false here, so this row is printed either way. renderGatewayService
  // and renderOpenClawConfig instead leave out the row of a flag that is missing.
  emit(io, fmt::format("  Gateway token:  {}\n", output::boolIcon(boolAt(conn, "has_gateway_token").value_or(false), io.color())));
  bool hasKeys = false;
  // The field is accepted in two forms. A boolean is taken as it is; a text counts as true when it
  // is not empty, so "" shows as no keys. With a missing field or another type, hasKeys stays
  // false.
  if (auto b = boolAt(conn, "has_api_keys")) {
    hasKeys = *b;
  } else if (auto t = textAt(conn, "has_api_keys")) {
    hasKeys = !t->empty();
  }
  emit(io, fmt::format("  API keys:       {}\n", output::boolIcon(hasKeys, io.color())));
  if (auto ssh = textAt(conn, "ssh_command"); ssh && !ssh->empty()) {
    emit(io, fmt::format("  SSH:            {}\n", Gray.render(*ssh, io.color())));
  }
}

// Takes the whole live object, because its fields lie directly in it. Each row depends on its own
// field, so a partial diagnosis still prints the rows it can fill under the title.
void renderGatewayService(const base::IO& io, const nlohmann::json& live) {
  printBlockTitle(io, "Gateway Service");
  if (auto svc = textAt(live, "gateway_service")) {
    emit(io, fmt::format("  Service:    {} {}\n", output::statusIcon(*svc, io.color()), *svc));
  }
  if (auto enabled = boolAt(live, "gateway_enabled")) {
    emit(io, fmt::format("  Enabled:    {}\n", output::boolIcon(*enabled, io.color())));
  }
  if (const auto* ports = listAt(live, "listening_ports"); ports && !ports->empty()) {
    std::vector<std::string> parts;
    for (const auto& p : *ports) {
      // Entries that are not numbers are skipped, and the rest are joined: 3000 and 42000 become
      // "3000, 42000".
      if (auto n = base::jsonNumber(&p)) parts.push_back(fmtWhole(*n));
    }
    emit(io, fmt::format("  Ports:      {}\n", fmt::join(parts, ", ")));
  }
  if (auto tg = textAt(live, "telegram_process")) {
    emit(io, fmt::format("  Telegram:   {} {}\n", output::statusIcon(*tg, io.color()), *tg));
  }
}

void renderWebSocketProbe(const base::IO& io, const nlohmann::json& ws) {
  printBlockTitle(io, "WebSocket Probe");
  // Success needs an explicit true. A missing "ok" takes the failure branch, where the error text
  // may then be empty.
  if (boolAt(ws, "ok").value_or(false)) {
    emit(io, fmt::format("  Result:     {} connected\n", Green.render("✓", io.color())));
  } else {
    emit(io, fmt::format("  Result:     {} {}\n", Red.render("✗", io.color()), textAt(ws, "error").value_or("")));
  }
  if (auto ms = numberAt(ws, "latency_ms"); ms && *ms > 0) {
    emit(io, fmt::format("  Latency:    {}ms\n", fmtWhole(*ms)));
  }
}

void renderOpenClawConfig(const base::IO& io, const nlohmann::json& cfg) {
  printBlockTitle(io, "OpenClaw Config");
  if (auto port = numberAt(cfg, "gateway_port")) {
    std::string text = fmtWhole(*port);
    // The comparison uses the number itself, not the rounded text. A port of 8080 is shown in red
    // as "8080 (expected 3000)", while 3000 stays plain.
    if (*port != 3000) text = Red.render(text + " (expected 3000)", io.color());
    emit(io, fmt::format("  Gateway port:        {}\n", text));
  }
  if (auto bind = textAt(cfg, "gateway_bind"); bind && !bind->empty()) {
    emit(io, fmt::format("  Gateway bind:        {}\n", *bind));
  }
  if (auto b = boolAt(cfg, "telegram_enabled")) {
    emit(io, fmt::format("  Telegram enabled:    {}\n", output::boolIcon(*b, io.color())));
  }
  if (auto b = boolAt(cfg, "has_gateway_token")) {
    emit(io, fmt::format("  Has gateway token:   {}\n", output::boolIcon(*b, io.color())));
  }
  if (auto b = boolAt(cfg, "has_claude_credentials")) {
    emit(io, fmt::format("  Claude credentials:  {}\n", output::boolIcon(*b, io.color())));
  }
  if (const auto* origins = listAt(cfg, "allowed_origins"); origins && !origins->empty()) {
    std::vector<std::string> texts;
    for (const auto& o : *origins) {
      if (o.is_string()) texts.push_back(output::OutsideText(io, o.get<std::string>()));
    }
    emit(io, fmt::format("  Allowed origins:     {}\n", fmt::join(texts, ", ")));
  }
}

// Like the gateway block, this reads directly from the live object and prints its title even when
// neither field is present.
void renderServer(const base::IO& io, const nlohmann::json& live) {
  printBlockTitle(io, "Hetzner Server");
  if (auto status = textAt(live, "server_status")) {
    emit(io, fmt::format("  Status:     {}\n", *status));
  }
  if (auto ssh = boolAt(live, "ssh_reachable")) {
    emit(io, fmt::format("  SSH:        {}\n", output::boolIcon(*ssh, io.color())));
  }
}

void renderChatRelay(const base::IO& io, const nlohmann::json& live) {
  printBlockTitle(io, "Chat Relay");
  if (auto hook = textAt(live, "chat_relay_hook")) {
    // The word "installed" gets its tick here; other hook states go through the general status
    // icon.
    std::string icon = *hook == "installed" ? Green.render("✓", io.color()) : output::statusIcon(*hook, io.color());
    emit(io, fmt::format("  Hook:       {} {}\n", icon, *hook));
  }
  if (auto url = textAt(live, "chat_relay_api_url")) {
    emit(io, fmt::format("  API URL:    {}\n", *url));
  }
  // Three cases: without the object there is no row at all, with an object that is not active the
  // row says idle, and an active one shows its start and age.
  if (const auto* thinking = objectAt(live, "agent_thinking")) {
    if (boolAt(*thinking, "active").value_or(false)) {
      double age = numberAt(*thinking, "age_seconds").value_or(0);
      std::string ageText = fmt::format("{}s", fmtWhole(age));
      // The larger limit has to be tested first, or the 60-second test would catch stale states
      // too. An age of 45 stays plain, 120 is yellow, exactly 300 is still yellow, and 301 is red
      // with the stale note.
      if (age > 300) {
        ageText = Red.render(ageText + " (STALE — will clear on next page load)", io.color());
      } else if (age > 60) {
        ageText = Yellow.render(ageText, io.color());
      }
      emit(io, fmt::format("  Thinking:   {} active since {} ({} ago)\n", Yellow.render("⏳", io.color()),
                       textAt(*thinking, "since").value_or(""), ageText));
    } else {
      emit(io, fmt::format("  Thinking:   {} idle\n", Green.render("✓", io.color())));
    }
  }
  // Inside the object a missing flag reads as off; without the object both rows are left out.
  if (const auto* audio = objectAt(live, "audio_features")) {
    emit(io, fmt::format("  STT:        {}\n", output::boolIcon(boolAt(*audio, "stt_enabled").value_or(false), io.color())));
    emit(io, fmt::format("  TTS:        {}\n", output::boolIcon(boolAt(*audio, "tts_enabled").value_or(false), io.color())));
  }
}

void renderRecentMessages(const base::IO& io, const nlohmann::json& messages) {
  printBlockTitle(io, "Recent Messages");
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    std::string source = textAt(m, "source").value_or("");
    // A missing source and an empty one both become "?", so the parentheses in the row are not
    // left empty.
    if (source.empty()) source = "?";
    emit(io, fmt::format("  [{}] {} ({}): {}\n", textAt(m, "at").value_or(""),
                     textAt(m, "role").value_or(""), source,
                     textAt(m, "content_preview").value_or("")));
  }
}

// Icon and label of a chat event, coloured as the trace shows them.
std::pair<std::string, std::string> eventMark(const std::string& event, bool color) {
  if (event == "msg_inbound") return {Cyan.render("→", color), Cyan.render("msg_inbound", color)};
  if (event == "agent_reply_started") return {Yellow.render("⚡", color), "agent_started"};
  if (event == "msg_outbound") return {Green.render("←", color), Green.render("msg_outbound", color)};
  if (event == "msg_outbound_failed") return {Red.render("✗", color), Red.render("msg_outbound_FAILED", color)};
  if (event == "msg_outbound_suppressed") return {Yellow.render("~", color), Yellow.render("msg_suppressed", color)};
  if (event == "dispatch_complete") return {Green.render("✓", color), Green.render("dispatch_done", color)};
  if (event == "dispatch_failed") return {Red.render("✗", color), Red.render("dispatch_FAILED", color)};
  // An event name not listed above is shown as it came, with a blank for the icon, so new kinds of
  // events still appear in the trace. Names are compared exactly.
  return {" ", event};
}

// One pass over the lines prints each readable event at once and collects what the closing summary
// needs. Elapsed times count from the first line that carries a trace id, so the lines have to
// arrive in log order, oldest first. The summary can only be made after the pass, since the end of
// a dispatch may stand in a later line.
void renderTrace(const base::IO& io, const nlohmann::json& lines) {
  printBlockTitle(io, "Message Trace (chat-events log)", 57);
  emit(io, Gray.render("  Each message has a trace ID (tid) linking inbound → agent → outbound → delivery.", io.color()) + "\n");
  emit(io, Gray.render("  If a tid appears in msg_inbound but NOT in msg_outbound, the message was lost.", io.color()) + "\n");
  emit(io, "\n");

  // Time text of the first line with each trace id, whatever its event. It is kept as text and
  // parsed when an elapsed time is needed, so an unreadable time costs that detail and not the
  // line.
  std::map<std::string, std::string> firstSeen;
  // Time text of the latest user inbound of each trace id. The map sorts by id, which is why the
  // order of arrival is kept separately in inboundOrder.
  std::map<std::string, std::string> inbound;
  std::vector<std::string> inboundOrder;  // trace ids in the order of their first user inbound
  // These two sets hold the ids whose dispatch ended, well or badly. They are filled for any id,
  // also for one whose inbound line is not in the list.
  std::set<std::string> completed;
  std::set<std::string> failed;

  for (const auto& entry : lines) {
    if (!entry.is_string()) continue;
    const std::string raw = entry.get<std::string>();
    auto parsed = base::tryParseJSON(raw);
    // A line that is not a JSON object is still shown, in gray, but adds nothing to the maps and
    // sets, so it cannot start or finish a message.
    if (!parsed || !parsed->is_object()) {
      emit(io, "  " + Gray.render(output::OutsideText(io, raw), io.color()) + "\n");
      continue;
    }
    output::OutsideTextIn(io, *parsed);  // a log line written on the VM: its texts are cleaned too
    const nlohmann::json& line = *parsed;
    std::string ts = textAt(line, "ts").value_or("");
    std::string event = textAt(line, "event").value_or("");
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json* dataPtr = objectAt(line, "data");
    const nlohmann::json& data = dataPtr ? *dataPtr : kEmpty;
    std::string role = textAt(data, "role").value_or("");
    std::string tid = textAt(data, "trace_id").value_or("");
    std::string preview = textAt(data, "preview").value_or("");

    if (!tid.empty()) {
      // emplace leaves an existing entry alone, so the first time stays the zero point for all
      // later lines of the same id.
      firstSeen.emplace(tid, ts);
      // Only messages from the user take part in the unfinished check; an inbound line with
      // another role is printed but not tracked.
      if (event == "msg_inbound" && role == "user") {
        // This test must come before the assignment below, which creates the key. In the other
        // order no id would ever enter inboundOrder. A repeated inbound updates the time but keeps
        // the id's place.
        if (!inbound.count(tid)) inboundOrder.push_back(tid);
        inbound[tid] = ts;
      }
      if (event == "dispatch_failed") failed.insert(tid);
      if (event == "dispatch_complete") completed.insert(tid);
    }

    std::optional<std::string> elapsed;
    // An inbound line shows no elapsed time, as it normally starts the count. If the list begins
    // in the middle of a message, the first line seen is the zero point instead and reads "+0.0s".
    if (!tid.empty() && event != "msg_inbound") {
      // The emplace above has already stored this id, so the lookup does not insert an empty
      // entry.
      const std::string& first = firstSeen[tid];
      // The same 23-character minimum as in timeColumn: a time without milliseconds gets neither a
      // clock column nor an elapsed time.
      if (base::runeCount(first) >= 23 && base::runeCount(ts) >= 23) {
        try {
          auto t0 = parseTraceTimestamp(first);
          auto t1 = parseTraceTimestamp(ts);
          auto diff = base::sub(t1, t0);
          // A line older than the first one seen would give a negative time; the detail is left
          // out then.
          if (diff.count() >= 0) {
            // Seconds with one decimal: from 12:00:00.000 to 12:00:02.540 gives "+2.5s".
            elapsed = fmt::format("+{:.1f}s", std::chrono::duration<double>(diff).count());
          }
        } catch (const std::exception&) {
          // A time that does not parse only leaves the elapsed time out.
        }
      }
    }

    auto [icon, label] = eventMark(event, io.color());

    std::vector<std::string> details;
    if (!role.empty()) details.push_back("role=" + role);
    if (!tid.empty()) details.push_back("tid=" + Bold.render(tid, io.color()));
    if (elapsed) details.push_back(Gray.render(*elapsed, io.color()));
    // These numbers are shown whenever they are present, 0 included, unlike the latency rows. A
    // delivery total reads "deliveries=2", while the number of a single delivery reads "#1".
    if (auto n = numberAt(data, "message_len")) details.push_back("len=" + fmtWhole(*n));
    if (auto n = numberAt(data, "delivery_count")) details.push_back("deliveries=" + fmtWhole(*n));
    if (auto n = numberAt(data, "delivery_num")) details.push_back("#" + fmtWhole(*n));
    if (!preview.empty()) details.push_back(Gray.render("\"" + preview + "\"", io.color()));
    if (auto reason = textAt(data, "reason")) details.push_back("reason=" + *reason);
    if (auto error = textAt(data, "error")) details.push_back("error=" + Red.render(*error, io.color()));

    emit(io, fmt::format("  {} {} {} {}\n", timeColumn(ts), icon, base::padRight(label, 20),
                     fmt::join(details, " ")));
  }

  std::vector<std::string> unfinished;
  for (const auto& tid : inboundOrder) {
    // Either kind of ending takes a message off this list. With a, b and c received, a completed
    // and b failed, just c is reported.
    if (completed.count(tid) || failed.count(tid)) continue;
    // The time is that of the latest inbound line of the id, cut as in the trace above so the two
    // can be matched by eye; it is empty when the time text is too short.
    unfinished.push_back(fmt::format("tid={} (at {})", tid, timeColumn(inbound[tid])));
  }
  if (!unfinished.empty()) {
    emit(io, "\n");
    emit(io, fmt::format("  {} {}\n", Red.render("WARNING:", io.color()),
                     fmt::format("{} message(s) sent but never completed:", unfinished.size())));
    for (const auto& u : unfinished) emit(io, fmt::format("    {} {}\n", Red.render("•", io.color()), u));
    emit(io, Gray.render("    These messages were received by the gateway but the AI never delivered a response.", io.color()) + "\n");
    emit(io, Gray.render("    Check gateway journal for errors around these timestamps.", io.color()) + "\n");
  } else if (!inbound.empty()) {
    emit(io, fmt::format("\n  {} All {} traced message(s) completed successfully.\n", Green.render("✓", io.color()),
                     inbound.size()));
  }
}

// Prints one list of plain log lines under a title. A missing or empty list prints nothing, not
// even the title, and entries that are not strings are skipped.
void renderLogBlock(const base::IO& io, const nlohmann::json& root, std::string_view key, std::string_view title) {
  const auto* lines = listAt(root, key);
  if (!lines || lines->empty()) return;
  printBlockTitle(io, title);
  for (const auto& l : *lines) {
    if (l.is_string()) emit(io, "  " + Gray.render(output::OutsideText(io, l.get<std::string>()), io.color()) + "\n");
  }
}

}  // namespace

// Prints the sections from general to detailed: first what is known without a running instance,
// then the live checks, and last the raw logs. A section whose object is missing is left out.
void renderChatDebug(const base::IO& io, std::string_view data) {
  auto parsed = base::tryParseJSON(data);
  // An answer that is not a JSON object has no fields to pick from, so it is handed to the raw
  // printer instead of being dropped.
  if (!parsed || !parsed->is_object()) {
    output::PrintRawJSON(io, data);
    return;
  }
  // This has to happen before the section functions run, since most of them print the texts they
  // read without cleaning them again. It changes the parsed tree in place; the original data stays
  // as it was.
  output::OutsideTextIn(io, *parsed);  // every text shown is the service's
  const nlohmann::json& root = *parsed;

  if (const auto* inst = objectAt(root, "instance")) renderHeader(io, *inst);
  if (const auto* chat = objectAt(root, "chat")) renderChatStatus(io, *chat);
  if (const auto* conn = objectAt(root, "connectivity")) renderConnectivity(io, *conn);

  const auto* livePtr = objectAt(root, "live");
  // Without a live object the report ends here, after the sections that do not depend on it, and
  // says why the rest is absent.
  if (!livePtr) {
    emit(io, "\n" + Yellow.render("! Instance not running — no live checks available", io.color()) + "\n");
    return;
  }
  const nlohmann::json& live = *livePtr;

  renderGatewayService(io, live);
  if (const auto* ws = objectAt(live, "gateway_websocket")) renderWebSocketProbe(io, *ws);
  if (const auto* cfg = objectAt(live, "openclaw_config")) renderOpenClawConfig(io, *cfg);
  renderServer(io, live);
  renderChatRelay(io, live);
  // The list is checked here because renderRecentMessages prints its title before it looks at any
  // entry; the check for the trace below has the same reason.
  if (const auto* msgs = listAt(live, "recent_messages"); msgs && !msgs->empty()) {
    renderRecentMessages(io, *msgs);
  }
  if (const auto* lines = listAt(live, "chat_events_log"); lines && !lines->empty()) {
    renderTrace(io, *lines);
  }
  // The counts in these titles are fixed text. renderLogBlock prints all the lines it gets and
  // does not shorten the list.
  renderLogBlock(io, live, "gateway_health_log", "Gateway Health (last 5)");
  renderLogBlock(io, live, "chat_relay_log", "Chat Relay Hook Log (last 10)");
  renderLogBlock(io, live, "gateway_journal", "Gateway Journal (last 10 lines)");
  emit(io, "\n");
}

// A text that cannot be parsed raises an exception, and renderTrace relies on that: it catches the
// exception around both of its calls and prints the line without an elapsed time.
base::Time parseTraceTimestamp(std::string_view text) {
  // A literal "Z" (with or without a fraction) and any numeric offset with up to nine fraction
  // digits are both RFC 3339, which the parser reads in one pass.
  return base::parseRFC3339(text);
}

// ExactArgs(1) is what lets the handler read args[0] without a check. The context is built when
// the command runs, not when it is registered.
cli::CommandPtr newInstanceChatDebugCmd() {
  return cli::Command::make({
      .use = "chat-debug <name-or-id>",
      .short_ = "Debug chat/gateway connectivity for an instance",
      .long_ = kChatDebugLong,
      .groupID = "debug",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) { runInstanceChatDebug(runContext(), args[0]); },
  });
}

}  // namespace vandu::commands
