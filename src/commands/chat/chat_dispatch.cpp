// `vandu chat-dispatch` and `vandu compact`: a user message (or OpenClaw's "/compact") posted to
// the web-chat plugin's local webhook, as the service posts a message typed in the browser, so
// that the agent runs a turn. Both end as soon as the plugin has accepted the message; the reply
// reaches the chat the usual way.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "chat/local_webhook.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"

namespace vandu::commands {

namespace {

// Filled by the flags and read when the command runs. The "vanduchat" session default is set at
// flag registration, so a struct built without the flags has an empty session.
struct chatDispatchOptions {
  std::string content;
  std::string session;
  int port = chat::kVanduChatPort;
};

// Has the same session rule as chatDispatchOptions. An empty focus is valid and means a plain
// "/compact".
struct compactOptions {
  std::string session;
  std::string focus;
  int port = chat::kVanduChatPort;
};

// Declared ahead because the lambdas in the two command builders call them. The definitions
// further down sit in the same unnamed namespace, so they match these declarations.
void runChatDispatch(const RunContext& ctx, const chatDispatchOptions& opts);
void runCompact(const RunContext& ctx, const compactOptions& opts);

}  // namespace

cli::CommandPtr newChatDispatchCmd() {
  // Shared with the run lambda, since parsing writes through the raw field pointers below after
  // this function has returned.
  auto o = std::make_shared<chatDispatchOptions>();
  auto cmd = cli::Command::make({
      .use = "chat-dispatch",
      .short_ = "Send a user message to the local VanduChat session and trigger AI dispatch",
      .long_ = "Sends a USER message into the active VanduChat session and makes the AI respond, along the same\n"
               "path as a message typed in the browser.\n\n"
               "Reads the webhook token from ~/.openclaw/openclaw.json and posts to the local VanduChat plugin\n"
               "(port 42000 by default). Content comes from --content or standard input.\n\n"
               "Unlike chat-relay, this wakes the AI up: the dispatch runs in the background; use\n"
               "`vandu chat-tail` to read the reply.",
      .example = "  vandu chat-dispatch --content \"Set up Claude Code on this vandu\"\n"
                 "  echo \"What's on my calendar?\" | vandu chat-dispatch\n"
                 "  vandu chat-dispatch --content \"/help\" --session vanduchat",
      .run = [o](cli::Command&, const cli::Args&) { runChatDispatch(runContext(), *o); },
  });
  auto& f = cmd->flags();
  f.stringVar(&o->content, "content", "", "", "User message content (or pipe via stdin)");
  f.stringVar(&o->session, "session", "", "vanduchat", "VanduChat session key");
  // The port default is given here and in the struct, both from kVanduChatPort, so one constant
  // changes both.
  f.intVar(&o->port, "port", "", chat::kVanduChatPort, "Local VanduChat plugin port");
  return cmd;
}

cli::CommandPtr newCompactCmd() {
  auto o = std::make_shared<compactOptions>();
  auto cmd = cli::Command::make({
      .use = "compact",
      .short_ = "Trigger conversation compaction for the active VanduChat session",
      .long_ = "Triggers OpenClaw's /compact command for the active VanduChat session: older turns are\n"
               "summarised into a compact entry and recent messages are kept verbatim. Useful when the\n"
               "context window grows large.\n\n"
               "Reads the webhook token and posts to the local VanduChat plugin like chat-dispatch.",
      .example = "  vandu compact\n"
                 "  vandu compact --focus \"API design decisions\"\n"
                 "  vandu compact --session vanduchat",
      .run = [o](cli::Command&, const cli::Args&) { runCompact(runContext(), *o); },
  });
  auto& f = cmd->flags();
  f.stringVar(&o->session, "session", "", "vanduchat", "VanduChat session key");
  f.stringVar(&o->focus, "focus", "", "", "Optional guidance for the summary (passed as /compact <focus>)");
  f.intVar(&o->port, "port", "", chat::kVanduChatPort, "Local VanduChat plugin port");
  return cmd;
}

namespace {

// Adds "home dir" to whatever requireHome throws. The catch branch returns no string, so this
// function relies on wrapError to throw and not come back.
std::string homeOrFail(const RunContext& ctx) {
  try {
    return ctx.requireHome();
  } catch (...) {
    wrapError("home dir", std::current_exception());
  }
}

// Settles the content before it looks at the home folder, the token or the network, so an empty
// message fails without touching any of them.
void runChatDispatch(const RunContext& ctx, const chatDispatchOptions& opts) {
  std::string content = opts.content;
  // --content wins over standard input, and blank content counts as absent: `--content "  "` with
  // "hi" piped in sends "hi". Without a pipe nothing is read, so the command does not sit waiting
  // for someone to type.
  if (base::trimSpace(content).empty() && stdinIsPiped()) {
    std::ostringstream buf;
    buf << ctx.io.in().rdbuf();
    if (ctx.io.in().bad()) throw Error("read stdin: read error");
    content = buf.str();
  }
  // Trims both sources alike, so the line break that `echo` adds is not part of the message. A
  // pipe that holds nothing but blanks ends in the error below.
  content = std::string(base::trimSpace(content));
  if (content.empty()) throw Error("content is required (use --content or pipe via stdin)");

  const std::string home = homeOrFail(ctx);
  const std::string token = chat::readVanduChatWebhookToken(home);
  chat::WebhookAnswer answer = chat::postLocalWebhook(opts.port, token, content, opts.session);
  // A completed request can still be a refusal. Status 202 passes, while 302 and 500 both fail,
  // and the body goes into the error because it may hold the plugin's reason.
  if (answer.status >= 300) {
    throw Error(fmt::format("dispatch webhook returned HTTP {}: {}", answer.status, answer.body));
  }
  // Reached once the webhook has accepted the message. Nothing here waits for the agent, so
  // success says nothing about the reply.
  ctx.io.out() << fmt::format(
      "Dispatched to session={}. Use `vandu chat-tail` to read the AI's reply once it arrives.\n", opts.session);
}

// Compaction has no endpoint of its own here: the command text goes through the same
// postLocalWebhook call as a chat message, with the same token and session handling as
// runChatDispatch.
void runCompact(const RunContext& ctx, const compactOptions& opts) {
  const std::string home = homeOrFail(ctx);
  const std::string token = chat::readVanduChatWebhookToken(home);
  std::string message = "/compact";
  // The focus " API design " gives "/compact API design", and a blank one leaves "/compact" with
  // no trailing space. The view points into opts.focus, which outlives it.
  if (std::string_view focus = base::trimSpace(opts.focus); !focus.empty()) message += " " + std::string(focus);
  chat::WebhookAnswer answer = chat::postLocalWebhook(opts.port, token, message, opts.session);
  // Uses the same limit as runChatDispatch: any status from 300 up is an error.
  if (answer.status >= 300) {
    throw Error(fmt::format("compaction webhook returned HTTP {}: {}", answer.status, answer.body));
  }
  ctx.io.out() << fmt::format(
      "Compaction queued for session={}. Summary may take 15-60s; watch /tmp/openclaw/openclaw-*.log for "
      "'Auto-compaction complete'.\n",
      opts.session);
}

}  // namespace

}  // namespace vandu::commands
