// `vandu log` and its three writing commands: `log write` (any prefix), `log chat-event` (the
// chat-events file) and `log health-pulse` (the gateway-health file). Each appends one entry to
// /tmp/openclaw/<prefix>-<UTC date>.log and prints nothing on success.
#include "commands/log/log.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "host/event_log.hpp"

namespace vandu::commands {

namespace {

// Builds the `log` command group and carries out its writing commands. Flags are parsed into an
// options struct that the command's closure shares; when the command runs, the closure hands the
// options to a run function, which checks them, gathers the details into a JSON object and builds
// an entry with a blank timestamp. All three run functions end in appendEntry, which stamps the
// entry and writes it to the day's file. The show and tail commands are only attached here.
struct LogWriteOptions {
  std::string file;
  std::string event;
  std::string level;
  std::string session;
  std::string data;
};

struct ChatEventOptions {
  std::string event;
  std::string session;
  std::string agentState;
  std::string error;
  std::string provider;
  std::string model;
  std::string stopReason;
  int tokens = 0;
  int messageLen = 0;
  int queueDepth = 0;
  std::int64_t duration = 0;
  bool delivered = false;
  // Set by the command's closure and not by a flag of its own. It tells an explicit
  // `--delivered=false`, which is recorded, from a missing flag, which is not.
  bool deliveredGiven = false;
};

// Zero has two meanings here. For uptime and rss it counts as not given, while the three fields
// with a "Given" twin can truly be zero, so the twin says whether the flag was there.
struct HealthPulseOptions {
  std::int64_t uptime = 0;
  int rss = 0;
  int eventLoopLag = 0;
  int sessions = 0;
  int wsConnections = 0;
  bool eventLoopLagGiven = false;
  bool sessionsGiven = false;
  bool wsConnectionsGiven = false;
  std::string lastMsgIn;
  std::string lastMsgOut;
  std::string vanduchatState;
};

// Declared ahead because the command builders below call these from their closures, while the
// definitions stand at the end of the file.
void runLogWrite(const RunContext& ctx, const LogWriteOptions& opts);
void runLogChatEvent(const RunContext& ctx, const ChatEventOptions& opts);
void runLogHealthPulse(const RunContext& ctx, const HealthPulseOptions& opts);
nlohmann::json parseDataFlag(const std::string& text);
void appendEntry(const RunContext& ctx, std::string_view prefix, host::logEntry entry);

}  // namespace

cli::CommandPtr newLogCmd() {
  auto cmd = cli::Command::make({
      .use = "log",
      .short_ = "Chat and gateway event logging to /tmp/openclaw/",
      .long_ = "Structured event logging for debugging chat and gateway issues.\n"
               "\n"
               "Entries are JSON lines in daily files under /tmp/openclaw/:\n"
               "  chat-events-YYYY-MM-DD.log      chat message flow (inbound, outbound, voice, STT, TTS)\n"
               "  gateway-health-YYYY-MM-DD.log   gateway health pulses\n"
               "  setup-events-YYYY-MM-DD.log     chat, Telegram and transcription set-up steps\n"
               "  repair-events-YYYY-MM-DD.log    magic-fix steps, automatic fixes and gateway restarts\n"
               "  openclaw-YYYY-MM-DD.log         OpenClaw's own log (read only)\n"
               "\n"
               "The older text log /tmp/chat-relay.log is listed by 'vandu log show' as well.",
  });
  // The group has no run step of its own; the work is in these five subcommands.
  cmd->addCommand(newLogWriteCmd());
  cmd->addCommand(newLogChatEventCmd());
  cmd->addCommand(newLogHealthPulseCmd());
  cmd->addCommand(newLogShowCmd());
  cmd->addCommand(newLogTailCmd());
  return cmd;
}

cli::CommandPtr newLogWriteCmd() {
  // The flags write through raw pointers into this struct after the function has returned. The
  // closure's copy of the shared pointer keeps it alive until the command runs, and the other
  // builders rely on the same arrangement.
  auto opts = std::make_shared<LogWriteOptions>();
  auto cmd = cli::Command::make({
      .use = "write",
      .short_ = "Write a structured log entry",
      .run = [opts](cli::Command&, const cli::Args&) { runLogWrite(runContext(), *opts); },
  });
  auto& f = cmd->flags();
  f.stringVar(&opts->file, "file", "", "", "Log file prefix (e.g. 'chat-events', 'gateway-health')");
  f.stringVar(&opts->event, "event", "", "", "Event name (e.g. msg_inbound, agent_turn_start)");
  f.stringVar(&opts->level, "level", "", "info", "Log level (debug, info, warn, error)");
  f.stringVar(&opts->session, "session", "", "", "Session key");
  f.stringVar(&opts->data, "data", "", "", "Additional data as JSON object");
  return cmd;
}

cli::CommandPtr newLogChatEventCmd() {
  auto opts = std::make_shared<ChatEventOptions>();
  auto cmd = cli::Command::make({
      .use = "chat-event",
      .short_ = "Log a chat message flow event",
      .long_ = "Log a chat message flow event to /tmp/openclaw/chat-events-YYYY-MM-DD.log.\n"
               "\n"
               "Events to log at each stage of a message:\n"
               "  msg_inbound        User message received by gateway\n"
               "  msg_queued         Message queued while agent is busy\n"
               "  msg_dropped        Message dropped (with reason)\n"
               "  agent_turn_start   Agent begins processing\n"
               "  model_call         API call to AI provider\n"
               "  model_response     Response from AI provider\n"
               "  agent_turn_end     Agent finishes processing\n"
               "  msg_outbound       Response delivered to user\n"
               "  msg_failed         Message delivery failed\n"
               "  ws_connect         WebSocket client connected\n"
               "  ws_disconnect      WebSocket client disconnected\n"
               "  state_change       VanduChat state transition (idle/processing)",
      .run =
          [opts](cli::Command& c, const cli::Args&) {
            // A copy, so that the field worked out below is set without changing the options the
            // flags point to.
            ChatEventOptions o = *opts;
            // The value alone cannot show this, since false is also the default. The name must
            // match the flag registered below.
            o.deliveredGiven = c.flagChanged("delivered");
            runLogChatEvent(runContext(), o);
          },
  });
  auto& f = cmd->flags();
  f.stringVar(&opts->event, "event", "", "", "Event type (msg_inbound, agent_turn_start, etc.)");
  f.stringVar(&opts->session, "session", "", "", "Session key (e.g. webchat, telegram)");
  f.stringVar(&opts->agentState, "agent-state", "", "", "Agent state (idle, busy, processing)");
  f.stringVar(&opts->error, "error", "", "", "Error message");
  f.stringVar(&opts->provider, "provider", "", "", "AI provider");
  f.stringVar(&opts->model, "model", "", "", "AI model");
  f.stringVar(&opts->stopReason, "stop-reason", "", "", "Model stop reason");
  f.intVar(&opts->tokens, "tokens", "", 0, "Token count");
  f.intVar(&opts->messageLen, "message-len", "", 0, "Message length in chars");
  f.intVar(&opts->queueDepth, "queue-depth", "", 0, "Message queue depth");
  f.int64Var(&opts->duration, "duration", "", 0, "Duration in milliseconds");
  f.boolVar(&opts->delivered, "delivered", "", false, "Whether message was delivered");
  return cmd;
}

cli::CommandPtr newLogHealthPulseCmd() {
  auto opts = std::make_shared<HealthPulseOptions>();
  auto cmd = cli::Command::make({
      .use = "health-pulse",
      .short_ = "Log a gateway health snapshot",
      .run =
          [opts](cli::Command& c, const cli::Args&) {
            HealthPulseOptions o = *opts;
            // Asked for each reading where zero is a real measurement: `--sessions 0` is recorded
            // as 0, and without the flag the key is left out.
            o.eventLoopLagGiven = c.flagChanged("event-loop-lag");
            o.sessionsGiven = c.flagChanged("sessions");
            o.wsConnectionsGiven = c.flagChanged("ws-connections");
            runLogHealthPulse(runContext(), o);
          },
  });
  auto& f = cmd->flags();
  f.int64Var(&opts->uptime, "uptime", "", 0, "Gateway uptime in seconds");
  f.intVar(&opts->rss, "rss", "", 0, "RSS memory in MB");
  f.intVar(&opts->eventLoopLag, "event-loop-lag", "", 0, "Event loop lag in ms");
  f.intVar(&opts->sessions, "sessions", "", 0, "Number of active sessions");
  f.intVar(&opts->wsConnections, "ws-connections", "", 0, "Number of WebSocket connections");
  f.stringVar(&opts->lastMsgIn, "last-msg-in", "", "", "Time since last inbound message");
  f.stringVar(&opts->lastMsgOut, "last-msg-out", "", "", "Time since last outbound message");
  f.stringVar(&opts->vanduchatState, "vanduchat-state", "", "", "VanduChat state (idle, processing)");
  return cmd;
}

namespace {

// Both checks come before the data is parsed, so a missing flag is reported ahead of malformed
// --data. They test for empty text, so `--file ""` fails just like no --file.
void runLogWrite(const RunContext& ctx, const LogWriteOptions& opts) {
  if (opts.file.empty()) throw Error("--file is required");
  if (opts.event.empty()) throw Error("--event is required");
  // Stays JSON null when --data is absent, the same value parseDataFlag gives for the text null.
  nlohmann::json data;
  if (!opts.data.empty()) data = parseDataFlag(opts.data);
  // The fields are filled by position: timestamp, event, session, level, data. The first four are
  // text, so two of them swapped would still compile. The timestamp is left blank for appendEntry.
  appendEntry(ctx, opts.file, host::logEntry{"", opts.event, opts.session, opts.level, std::move(data)});
}

// Only the event is required. Each detail is added when it carries something, so an entry with
// `--model x --tokens 0` holds the model and no token count.
void runLogChatEvent(const RunContext& ctx, const ChatEventOptions& opts) {
  if (opts.event.empty()) throw Error("--event is required");
  // Made an object from the start, so that an event without details carries an empty object and
  // not null.
  nlohmann::json data = nlohmann::json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) data[key] = v;
  };
  // Takes 64 bits so that the int counts and the 64-bit duration share one helper. Zero is the
  // flags' default and counts as not given; negative values are dropped too.
  auto positive = [&](const char* key, std::int64_t v) {
    if (v > 0) data[key] = v;
  };
  text("agent_state", opts.agentState);
  text("error", opts.error);
  text("provider", opts.provider);
  text("model", opts.model);
  text("stop_reason", opts.stopReason);
  positive("tokens", opts.tokens);
  positive("message_len", opts.messageLen);
  positive("queue_depth", opts.queueDepth);
  positive("duration_ms", opts.duration);
  // Tested by presence and not by value, because false is worth recording: it says that the
  // message was not delivered.
  if (opts.deliveredGiven) data["delivered"] = opts.delivered;
  // The level is derived from the event name, as this command has no --level flag.
  appendEntry(ctx, "chat-events",
              host::logEntry{"", opts.event, opts.session, host::chatEventLevel(opts.event), std::move(data)});
}

// No flag is required: a pulse without any is still written, with an empty object as its data.
void runLogHealthPulse(const RunContext& ctx, const HealthPulseOptions& opts) {
  nlohmann::json data = nlohmann::json::object();
  if (opts.uptime > 0) data["uptime_s"] = opts.uptime;
  if (opts.rss > 0) data["rss_mb"] = opts.rss;
  // Both conditions are needed. Without the first, a missing flag would be recorded as 0; without
  // the second, a negative number would be recorded as a reading. So 0 is kept, and -1 is left
  // out.
  if (opts.eventLoopLagGiven && opts.eventLoopLag >= 0) data["event_loop_lag_ms"] = opts.eventLoopLag;
  if (opts.sessionsGiven && opts.sessions >= 0) data["sessions"] = opts.sessions;
  if (opts.wsConnectionsGiven && opts.wsConnections >= 0) data["ws_connections"] = opts.wsConnections;
  // These times are free text, stored as given and not parsed.
  if (!opts.lastMsgIn.empty()) data["last_msg_in"] = opts.lastMsgIn;
  if (!opts.lastMsgOut.empty()) data["last_msg_out"] = opts.lastMsgOut;
  if (!opts.vanduchatState.empty()) data["vanduchat_state"] = opts.vanduchatState;
  // The event name and level are fixed, and the session stays empty because a pulse describes the
  // gateway and not one conversation.
  appendEntry(ctx, "gateway-health", host::logEntry{"", "health_pulse", "", "info", std::move(data)});
}

// The --data text as an object; the text null gives no data.
nlohmann::json parseDataFlag(const std::string& text) {
  try {
    nlohmann::json tree = base::parseJSON(text);
    // Handled before the conversion below, which is for objects.
    if (tree.is_null()) return nullptr;
    // Reading into a map with text keys is what holds the data to an object; no other step here
    // checks the type of, say, `[1,2]`. The map sorts its keys, so the order typed on the command
    // line is not kept.
    auto object = base::fromJSON<std::map<std::string, nlohmann::json>>(tree);
    return nlohmann::json(object);
  } catch (...) {
    // Covers text that does not parse as well as a failed conversion, so both errors open with the
    // same words. It has to throw, since no return follows.
    wrapError("--data must be valid JSON object", std::current_exception());
  }
}

// Stamps the entry now and appends it to today's file of `prefix`.
void appendEntry(const RunContext& ctx, std::string_view prefix, host::logEntry entry) {
  // Overwrites whatever timestamp the caller passed; the entry is taken by value for this. The
  // clock is read again for the file, so an entry stamped just before midnight UTC can land in the
  // next day's file.
  entry.Timestamp = host::logTimestamp(base::fromTimePoint(ctx.clock.wallNow()));
  // The file's date is taken at the moment of writing, after the entry was built.
  host::writeLogEntryTo(std::string(host::kEventLogDir), prefix, entry, base::fromTimePoint(ctx.clock.wallNow()));
}

}  // namespace

}  // namespace vandu::commands
