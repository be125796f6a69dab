// `vandu chat-relay`: posts one chat message or chat event to the service's chat webhook. Started
// once per message by the OpenClaw hook (raw event on standard input) and by the web-chat plugin
// (replies on standard input, typed control events as flags). Four modes, chosen in this order:
// --typing, --hook-event, --event-type, else a direct relay.
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "api/chat_relay.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "chat/chat_relay.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "identity/files.hpp"
#include "output/print.hpp"

namespace vandu::commands {

namespace {

// One set of values for all four modes. --session, --channel and --trace-id are stored in `direct`
// alone, even when a typed event is sent, and runChatRelay copies them across. A new flag shared
// by the modes needs the same copy.
struct chatRelayOptions {
  chat::directRelayParams direct;
  chat::typedEventParams typed;
  bool silent = false;
  bool hookEvent = false;
  bool typing = false;
  std::string activity;
  // The integer flags (Go's int), copied into `typed` when the command runs.
  int outputTokens = 0;
  int maxTokens = 0;
  // Starts at -1 because 0 is a real count: a dispatch that delivered no message must stay
  // distinct from one that did not report.
  int deliveryCount = -1;
  int skipCount = 0;
  int errorCount = 0;
  int elapsedMs = 0;
};

// Declared ahead for the lambda in newChatRelayCmd; the definition is the last function of the
// file, after the mode functions it calls.
void runChatRelay(RunContext& ctx, const chatRelayOptions& opts);

}  // namespace

cli::CommandPtr newChatRelayCmd() {
  // The flags below write into this object through raw pointers when the command line is parsed,
  // and the lambda's copy keeps it alive until then.
  auto o = std::make_shared<chatRelayOptions>();
  auto cmd = cli::Command::make({
      .use = "chat-relay",
      .short_ = "Relay a chat message to the vandu API",
      .long_ = "Posts a chat message to the vandu webhook endpoint.\n\n"
               "Used by OpenClaw hooks and plugins to deliver messages to vandu. Reads the API key\n"
               "from ~/.vandu/api-key and the instance domain from ~/.vandu/domain.\n\n"
               "Content comes from --content, from standard input, or as a raw OpenClaw hook event\n"
               "with --hook-event.",
      .example = "  # AI reply from the plugin's deliver callback\n"
                 "  vandu chat-relay --role ai --content \"Hello!\" --channel vanduchat\n\n"
                 "  # Raw hook event piped in\n"
                 "  echo '{\"type\":\"message\",\"action\":\"sent\",...}' | vandu chat-relay --hook-event --silent",
      .run = [o](cli::Command&, const cli::Args&) {
        // Needs a named variable because runChatRelay takes a non-const reference, which cannot
        // bind to a temporary.
        RunContext ctx = runContext();
        runChatRelay(ctx, *o);
      },
  });
  auto& f = cmd->flags();
  f.stringVar(&o->direct.role, "role", "", "", "Message role: user, ai, voice, image");
  f.stringVar(&o->direct.content, "content", "", "", "Message content (or pipe via stdin)");
  f.stringVar(&o->direct.channel, "channel", "", "", "Channel ID (e.g. vanduchat, telegram)");
  f.stringVar(&o->direct.session, "session", "", "", "Session key");
  f.stringVar(&o->direct.messageID, "message-id", "", "", "Idempotency key (auto-generated if empty)");
  f.stringVar(&o->direct.traceID, "trace-id", "", "", "Trace ID for message flow correlation");
  f.stringVar(&o->direct.from, "from", "", "", "Sender identifier");
  f.stringVar(&o->direct.to, "to", "", "", "Recipient identifier");
  f.boolVar(&o->silent, "silent", "", false, "Don't fail on errors (fire-and-forget mode)");
  f.boolVar(&o->hookEvent, "hook-event", "", false, "Read raw OpenClaw hook event from stdin");
  f.boolVar(&o->typing, "typing", "", false, "Send a lightweight typing signal (no message)");
  f.stringVar(&o->activity, "activity", "", "", "Activity label for typing signal (e.g. 'Writing code')");
  // The empty default doubles as "not this mode". The name is not checked against the listed kinds
  // here; any non-empty value goes on to handleTypedEventRelay.
  f.stringVar(&o->typed.eventType, "event-type", "", "",
              "Typed event kind (stream_delta, stream_reset, reasoning_delta, reasoning_end, agent_activity, "
              "dispatch_end, voice_transcribed). When set, posts with X-Vandu-Event header.");
  f.stringVar(&o->typed.text, "text", "", "", "Event text payload (stream_delta, reasoning_delta, voice_transcribed)");
  f.stringVar(&o->typed.label, "label", "", "", "Activity label (agent_activity)");
  f.boolVar(&o->typed.truncated, "truncated", "", false, "Dispatch ended at the maxTokens cap (dispatch_end)");
  f.intVar(&o->outputTokens, "output-tokens", "", 0, "Output token count (dispatch_end with truncated=true)");
  f.intVar(&o->maxTokens, "max-tokens", "", 0, "Model's per-turn output cap (dispatch_end with truncated=true)");
  f.stringVar(&o->typed.targetMessageID, "target-message-id", "", "", "Target ChatMessage uuid (voice_transcribed)");
  f.intVar(&o->deliveryCount, "delivery-count", "", -1,
             "Number of AI messages delivered this dispatch (dispatch_end). -1 = not reported");
  f.intVar(&o->skipCount, "skip-count", "", 0, "Number of plugin-side skips this dispatch (dispatch_end)");
  f.intVar(&o->errorCount, "error-count", "", 0, "Number of plugin-side errors this dispatch (dispatch_end)");
  f.intVar(&o->elapsedMs, "elapsed-ms", "", 0, "Wall-clock duration of the dispatch in ms (dispatch_end)");
  f.boolVar(&o->typed.hadError, "had-error", "", false, "Dispatch terminated with an error (dispatch_end)");
  return cmd;
}

namespace {

// All of the command's standard input, or nothing with the reason when reading failed.
std::optional<std::string> readAll(std::istream& in, std::string& error) {
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    // Reported through the out parameter and not thrown, because the callers differ:
    // runDirectRelay turns it into an Error, while the hook mode hands it to handleHookEvent.
    error = "read error";
    return std::nullopt;
  }
  // Empty input gives a present but empty string, so a caller can tell it from a failed read.
  return buf.str();
}

// Takes the options by value because content from standard input is written into them, and the
// command's shared options stay as parsed. `silent` covers the post alone: a failed read, missing
// content or a missing role still throws.
void runDirectRelay(RunContext& ctx, chatRelayOptions opts, const chat::RelayEnv& env) {
  auto& p = opts.direct;
  // Reads the pipe when --content is exactly empty; a blank value such as " " is kept and sent as
  // it is. Piped text is trimmed first, so a pipe of blanks becomes empty and is refused by the
  // next check.
  if (p.content.empty() && stdinIsPiped()) {
    std::string err;
    auto data = readAll(ctx.io.in(), err);
    if (!data) throw Error("read stdin: " + err);
    p.content = std::string(base::trimSpace(*data));
  }
  if (p.content.empty()) throw Error("content is required (use --content or pipe via stdin)");
  if (p.role.empty()) throw Error("--role is required (user or ai)");

  std::string answer;
  try {
    answer = chat::postDirectRelay(p, env);
  } catch (const std::exception& e) {
    // Returning normally lets the command end without an error, so a hook or plugin that started
    // it is not failed by a lost message. The reason still goes to the error stream.
    if (opts.silent) {
      ctx.io.err() << "chat-relay: " << e.what() << "\n";
      return;
    }
    // Must stay inside the handler, since std::current_exception is null once the catch block has
    // ended.
    wrapError("relay failed", std::current_exception());
  }
  if (opts.silent) return;
  // directRelaySuccessLine may give no line for this role and answer, and then nothing is printed
  // even though the post went through.
  if (auto line = chat::directRelaySuccessLine(p.role, answer)) output::Success(ctx.io, *line);
}

// Needs neither content nor --role and does not read standard input, so it can be sent while a
// reply is still being written.
void runTypingSignal(RunContext& ctx, const chatRelayOptions& opts, const chat::RelayEnv& env) {
  api::ChatTypingPayload body;
  body.ChannelID = opts.direct.channel;
  body.SessionKey = opts.direct.session;
  body.TraceID = opts.direct.traceID;
  body.InstanceDomain = env.instanceDomain;
  // Fixed, so a --role given along with --typing has no effect.
  body.Role = "ai";
  body.Activity = opts.activity;
  try {
    api::PostChatTyping(*ctx.client, body);
  } catch (...) {
    // Drops the error without a line on the error stream, unlike runDirectRelay: no message text
    // is lost with a typing signal.
    if (opts.silent) return;
    wrapError("typing signal failed", std::current_exception());
  }
}

// Picks one mode and returns after it. With both --typing and --hook-event the typing signal is
// sent and the piped event is left unread, so the order of these tests is part of the behaviour.
void runChatRelay(RunContext& ctx, const chatRelayOptions& opts) {
  // Comes before any mode and ignores --silent. runTypingSignal relies on it, as it dereferences
  // the client without a test.
  if (ctx.client == nullptr) throw Error("no API client");
  const chat::RelayEnv env = chat::defaultRelayEnv(ctx.client, ctx.domain);
  if (opts.typing) {
    runTypingSignal(ctx, opts, env);
    return;
  }
  if (opts.hookEvent) {
    std::string err;
    // Reads without asking stdinIsPiped, so on a terminal it waits for end of input. An empty
    // `input` with the reason in `err` is passed on, and handleHookEvent gets `silent` along with
    // them.
    auto input = readAll(ctx.io.in(), err);
    chat::handleHookEvent(input, err, opts.silent, env);
    return;
  }
  if (!opts.typed.eventType.empty()) {
    // Works on a copy because opts is const here; the copy already holds the event type, text,
    // label and the other fields bound straight to `typed`.
    chat::typedEventParams p = opts.typed;
    // These three come from the shared flags in `direct`. Without the copies the event would lose
    // the session, channel and trace ID given on the command line.
    p.session = opts.direct.session;
    p.channel = opts.direct.channel;
    p.traceID = opts.direct.traceID;
    p.silent = opts.silent;
    // Overwrites the numbers in the copy even when a flag was not given, so the defaults in
    // chatRelayOptions decide: an absent --delivery-count goes on as -1, an absent --skip-count as
    // 0.
    p.outputTokens = opts.outputTokens;
    p.maxTokens = opts.maxTokens;
    p.deliveryCount = opts.deliveryCount;
    p.skipCount = opts.skipCount;
    p.errorCount = opts.errorCount;
    p.elapsedMs = opts.elapsedMs;
    chat::handleTypedEventRelay(p, env);
    return;
  }
  runDirectRelay(ctx, opts, env);
}

}  // namespace

}  // namespace vandu::commands
