/*
 * Lets an agent ask a human for approval before a risky action, and look up the answer later. A
 * request is created through the API client, its link is printed and, where Telegram is set up,
 * sent to the user's chat; the command then returns or, with --wait, polls until the request is
 * settled or time runs out. The result of a wait leaves as an ExitStatus exception whose code
 * scripts branch on, so nothing on that path may swallow it. Trouble with Telegram is only
 * reported on standard error, because the approval exists whether or not the chat message arrives.
 */
#include "commands/confirm/confirm.hpp"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/confirmation.hpp"
#include "base/error.hpp"
#include "base/http_get.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "buildinfo.hpp"
#include "commands/commands.hpp"
#include "commands/exit_status.hpp"
#include "commands/root.hpp"
#include "claude_code/claude_code.hpp"
#include "identity/files.hpp"
#include "openclaw/agent_files.hpp"
#include "openclaw/config_file.hpp"
#include "output/json.hpp"
#include "resolve/resolver.hpp"

namespace vandu::commands {

namespace {

// The exit codes promised here and in kRequestLong are the ones runConfirmRequest passes to
// finish(): 0, 1, 2, 3 and 5. Scripts depend on them, so texts and code have to change together.
const char* kConfirmLong =
    "AI-agent safety brake. Before an irreversible or costly action, ask a human for approval.\n\n"
    "WHY\n"
    "  Autonomy without surprises: `confirm request` creates a pending approval, posts its link into\n"
    "  the user's chat and returns at once. Tell the user, end your turn, and check the status with\n"
    "  `confirm status` before acting.\n\n"
    "WHEN TO CALL IT\n"
    "  - before deleting, overwriting or moving files the user did not name\n"
    "  - before sending messages the user did not draft\n"
    "  - before external calls that cost money, change outside state or cannot be undone\n"
    "  - before installing or removing system or global packages\n"
    "  - before pushing, deploying, publishing, releasing or tagging\n"
    "  - before long, costly research or scraping\n"
    "  - before anything one command cannot undo\n"
    "  - when in doubt\n\n"
    "PATTERNS\n"
    "  Asynchronous (default): take the id from `-o json` output, end the turn, and later branch on\n"
    "  `vandu confirm status <id>`.\n"
    "  Short block: `--wait 30s` only in the web chat while the user watches; never on Telegram.\n\n"
    "EXIT CODES\n"
    "  0 created (or, with --wait, approved)   1 denied   2 expired   3 error\n"
    "  5 still pending after the wait\n\n"
    "HARD RULES\n"
    "  - Never proceed on a non-zero exit code.\n"
    "  - Never ask for approval in chat text instead of this command.\n"
    "  - Do not invent slash commands for approving.\n"
    "  - When the command errs, stop.\n"
    "  - One request per action.\n\n"
    "TELEGRAM\n"
    "  When the Telegram channel is enabled the link is posted to the chat of $VANDU_TELEGRAM_CHAT_ID;\n"
    "  otherwise include the link in your reply yourself.\n\n"
    "NOTES\n"
    "  The approval card, the history of approvals and trusted windows are on the service's web pages.\n"
    "  The instance is --instance, else $VANDU_INSTANCE_ID, else ~/.vandu/instance-id.\n"
    "  Human operators: privileged vandu commands already ask for approval by themselves.";

const char* kRequestLong =
    "Creates a pending approval, posts its link into the user's chat (Telegram or VanduChat, detected\n"
    "automatically) and exits at once by default.\n\n"
    "Exit codes without --wait:\n"
    "  0  created: the link is live; end your turn and tell the user\n"
    "  3  error: could not create; do not assume approval\n\n"
    "Exit codes with --wait:\n"
    "  0  approved   1  denied   2  expired within the wait   3  error\n"
    "  5  still pending when the wait ends (the link stays live)\n\n"
    "With -o json standard output holds only JSON: the created request, or with --wait the last\n"
    "status record read when the wait ends; the link line goes to standard error.\n\n"
    "Channel detection: Telegram when channels.telegram.enabled is true in ~/.openclaw/openclaw.json;\n"
    "the OpenClaw tool runner sets $VANDU_TELEGRAM_CHAT_ID per call. Override with\n"
    "--channel telegram|vanduchat|none. Telegram send failures are logged on standard error and do not\n"
    "change the exit code.\n\n"
    "Instance: --instance, else $VANDU_INSTANCE_ID, else ~/.vandu/instance-id.";

// Declared ahead for the run lambda of `confirm status`; the definition follows in a later part of
// the same unnamed namespace.
void runConfirmStatus(RunContext& ctx, const std::string& id);

}  // namespace

cli::CommandPtr newConfirmCmd() {
  auto cmd = cli::Command::make({
      .use = "confirm",
      .short_ = "AI-agent safety brake: pause for human approval before risky actions",
      .long_ = kConfirmLong,
  });

  // The flags below store pointers into this object and are parsed after this function has
  // returned; the copy held by the run lambda keeps it alive until then.
  auto o = std::make_shared<confirmRequestOptions>();
  auto request = cli::Command::make({
      .use = "request <title> [description]",
      .short_ = "Create an approval request; returns immediately by default (use --wait to short-block)",
      .long_ = kRequestLong,
      .example = "  # Asynchronous: create, end the turn, check later\n"
                 "  id=$(vandu confirm request \"Delete old backups\" -o json | jq -r .id)\n"
                 "  vandu confirm status \"$id\" -o json | jq -r .status\n\n"
                 "  # Short block while the user watches the web chat\n"
                 "  vandu confirm request \"Deploy to production\" --wait 30s && ./deploy.sh\n\n"
                 "  # A script outside any chat\n"
                 "  vandu confirm request \"Rotate keys\" --channel none",
      .args = cli::RangeArgs(1, 2),
      .run = [o](cli::Command&, const cli::Args& args) {
        // Built when the command runs, not when it is registered, and kept as a named variable
        // because runConfirmRequest takes a non-const reference.
        RunContext ctx = runContext();
        runConfirmRequest(ctx, args[0], args.size() > 1 ? args[1] : "", *o);
      },
  });
  auto& f = request->flags();
  f.stringVar(&o->instance, "instance", "", "", "Instance name or ID (defaults to $VANDU_INSTANCE_ID or ~/.vandu/instance-id)");
  f.int64Var(&o->expiresIn, "expires-in", "", 1800, "Seconds before auto-expire (clamped server-side to [30, 86400])");
  f.durationVar(&o->poll, "poll", "", std::chrono::seconds(2), "Polling interval when --wait is set");
  // The default of zero is what selects the asynchronous mode: runConfirmRequest starts polling
  // only for a positive duration.
  f.durationVar(&o->wait, "wait", "", std::chrono::nanoseconds(0),
                "Block up to this duration waiting for resolution. 0 (default) returns immediately. Exit 5 if "
                "duration elapses while still pending.");
  f.stringVar(&o->channel, "channel", "", "",
              "Force channel: telegram | vanduchat | none. Default: auto-detect from openclaw.json.");
  f.boolVar(&o->quiet, "quiet", "", false, "Suppress human-readable progress on stderr");
  cmd->addCommand(request);

  cmd->addCommand(cli::Command::make({
      .use = "status <id>",
      .short_ = "One-shot, non-blocking status check for an existing confirmation",
      .long_ = "Fetches the current status of a confirmation without blocking. Returns the same JSON shape as\n"
               "GET /api/v1/confirmations/:id (id, status, resolved_at, resolved_by, denial_reason, expires_at);\n"
               "status is one of pending, approved, denied, expired. This is the second half of the\n"
               "asynchronous pattern.",
      .example = "  vandu confirm status cf_abc123\n"
                 "  vandu confirm status cf_abc123 -o json | jq -r .status",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runConfirmStatus(ctx, args[0]);
      },
  }));
  return cmd;
}

// First match wins: the flag, the environment variable, then the identity file. Only the flag goes
// through resolveInstance, as it may hold a name; the other two are taken as IDs.
std::string resolveConfirmInstance(const RunContext& ctx, const std::string& flag) {
  if (!flag.empty()) return resolveInstance(ctx, flag);
  if (const char* v = std::getenv("VANDU_INSTANCE_ID")) {
    // A variable that is set but blank counts as unset, so the search goes on to the file.
    if (auto id = base::trimSpace(v); !id.empty()) return std::string(id);
  }
  // Without a home folder there is no identity file to look for, and the search ends in the error
  // below.
  if (!ctx.home.empty()) {
    if (auto id = identity::readIdentityFileAt(ctx.home, identity::kInstanceIDFile); !id.empty()) return id;
  }
  throw Error("no instance — pass --instance, or set $VANDU_INSTANCE_ID, or write the id to ~/.vandu/instance-id");
}

std::string telegramLinkText(const std::string& title, const std::string& url) {
  // Telegram's legacy Markdown ends an entity at the next _, *, ` or [; an unpaired one in the
  // title would make Telegram refuse the whole message, so they are escaped.
  std::string safe;
  // Each special character gets a backslash of its own: "Drop old_logs [prod]" becomes "Drop
  // old\_logs \[prod]". The closing bracket needs none, since only an opening one starts an
  // entity.
  for (char c : title) {
    if (c == '_' || c == '*' || c == '`' || c == '[') safe += '\\';
    safe += c;
  }
  return fmt::format("🔐 *Approval needed*\n{}\n\n{}\n\n_Tap the link to approve or deny._", safe, url);
}

namespace {

// What is needed to post into the chat. The token and chat ID can be empty even when enabled is
// true, so deliverToChannel tests each of them.
struct telegramConfig {
  bool enabled = false;
  std::string token;
  std::string chatID;
};

// Reads the token and the chat ID only when the config has Telegram switched on. An unreadable
// config, a missing key and an explicit false all return the empty defaults.
telegramConfig detectTelegram(const std::string& home) {
  telegramConfig cfg;
  auto tree = openclaw::tryReadOpenclawJson(home);
  if (!tree) return cfg;
  auto enabled = base::jsonBool(base::jsonFind(*tree, {"channels", "telegram", "enabled"}));
  if (!enabled || !*enabled) return cfg;
  cfg.enabled = true;
  cfg.token = openclaw::readBotToken(home);
  if (const char* v = std::getenv("VANDU_TELEGRAM_CHAT_ID")) cfg.chatID = std::string(base::trimSpace(v));
  return cfg;
}

// Posts the link through the Bot API and throws on a failed transfer or an HTTP error. The token
// is part of the URL, so no exception may leave here with the endpoint in its text.
void sendTelegramLink(const std::string& token, const std::string& chatID, const std::string& title,
                      const std::string& url) {
  // parse_mode has to match the escaping in telegramLinkText. MarkdownV2 reserves more characters,
  // such as the full stop, and would refuse texts that are valid here.
  const nlohmann::json body = {{"chat_id", chatID}, {"parse_mode", "Markdown"}, {"text", telegramLinkText(title, url)}};
  const std::string endpoint = claude_code::telegramAPIBase() + "/bot" + token + "/sendMessage";
  base::HttpResponse resp;
  try {
    // The short timeout bounds how long a stalled Telegram connection can hold up the command.
    resp = base::httpPost(endpoint, base::toJSONText(body), {"Content-Type: application/json"},
                          {.timeout = std::chrono::seconds(5)});
  } catch (const std::exception& e) {
    // The client names the URL, which carries the token: keep only the reason.
    std::string msg = e.what();
    const std::string head = "Post \"" + endpoint + "\": ";
    if (msg.rfind(head, 0) == 0) msg = msg.substr(head.size());
    // Replaces whatever copies of the token remain after the prefix is gone. The token must not be
    // empty: find("") matches at once every time and the loop would never end. deliverToChannel
    // returns early in that case.
    for (std::size_t at; (at = msg.find(token)) != std::string::npos;) msg.replace(at, token.size(), "<token>");
    throw Error("sendMessage: " + msg);
  }
  // Statuses below 400 count as sent. For the rest, the first 200 bytes of the answer are enough
  // to show Telegram's reason without flooding the terminal.
  if (resp.status < 400) return;
  throw Error(fmt::format("HTTP {}: {}", resp.status, base::trimSpace(base::cutBytes(resp.body, 200))));
}

// Decides whether the link goes to Telegram and never lets a standard exception from the sending
// reach the caller. With no channel forced, the config decides; "none" or any value other than
// "telegram" sends nothing.
void deliverToChannel(RunContext& ctx, const std::string& forced, const std::string& url, const std::string& title,
                      bool quiet) {
  if (forced == "none") return;
  if (ctx.home.empty()) return;
  auto cfg = detectTelegram(ctx.home);
  if (!(forced == "telegram" || (forced.empty() && cfg.enabled))) return;
  auto& err = ctx.io.err();
  // A missing token or chat ID ends the delivery with a hint, not an error, since the link has
  // already been printed and can be passed on by hand.
  if (cfg.token.empty()) {
    if (!quiet)
      err << "ℹ telegram is enabled but TELEGRAM_BOT_TOKEN was not readable — agent must include the URL above in "
             "chat manually\n";
    return;
  }
  if (cfg.chatID.empty()) {
    if (!quiet)
      err << "ℹ telegram is enabled but $VANDU_TELEGRAM_CHAT_ID is not set — agent must include the URL above in "
             "chat manually (or update OpenClaw to set this var per tool call)\n";
    return;
  }
  // The approval has already been created, so a failed message must not turn the command into an
  // error. Otherwise a caller might create a second request for the same action.
  try {
    sendTelegramLink(cfg.token, cfg.chatID, title, url);
    if (!quiet) err << "✓ approval link posted to Telegram chat\n";
  } catch (const std::exception& e) {
    if (!quiet) err << "⚠ telegram send failed (non-fatal): " << e.what() << "\n";
  }
}

// The fields of the creation answer used later; one missing from the answer becomes an empty
// string.
struct createdConfirmation {
  std::string id, status, url, expiresAt;
};

// Passes on the record as the API returned it, without interpreting the status. Unlike a wait, it
// sets no exit code for a denied or expired request, so callers must read the status field.
void runConfirmStatus(RunContext& ctx, const std::string& id) {
  output::PrintRawJSON(ctx.io, ctx.client->GetConfirmation(id));
}

}  // namespace

// Input is checked and the instance resolved before the API call, so a blank title or unknown
// instance creates nothing. From CreateConfirmation on, the request exists on the server, and each
// later exit leaves it there.
void runConfirmRequest(RunContext& ctx, const std::string& titleArg, const std::string& descriptionArg,
                       const confirmRequestOptions& o) {
  const std::string title(base::trimSpace(titleArg));
  if (title.empty()) throw Error("title cannot be empty");
  const std::string description(base::trimSpace(descriptionArg));
  const std::string instanceID = resolveConfirmInstance(ctx, o.instance);

  api::CreateConfirmationParams params;
  params.Title = title;
  params.Description = description;
  // The outcome reaches this command by polling GetConfirmation, not through the callback, so both
  // callback values are fixed.
  params.CallbackURL = std::string(buildinfo::ServiceOrigin) + "/noop";
  params.CallbackToken = "cli-poll";
  params.ExpiresIn = o.expiresIn;
  const std::string raw = ctx.client->CreateConfirmation(instanceID, params);

  createdConfirmation c;
  {
    auto tree = base::tryParseJSON(raw);
    if (!tree || !tree->is_object()) throw Error("parse response: " + base::jsonSyntaxError(raw));
    auto text = [&](const char* key) { return base::textAt(*tree, key).value_or(""); };
    c = {text("id"), text("status"), text("url"), text("expires_at")};
  }
  // Without an ID there is nothing to poll or to look up later, so this is an error even though
  // the request was answered.
  if (c.id.empty()) throw Error("no id in response: " + raw);

  auto& err = ctx.io.err();
  // Under -o json standard output carries the JSON alone, so that `… -o json | jq -r .id` reads it.
  if (!o.quiet) (ctx.json ? err : ctx.io.out()) << "Approval link: " << c.url << "\n";
  // Done before any waiting, so the user has the link while the command blocks. The deadline is
  // set afterwards, and time spent on delivery does not shorten the wait.
  deliverToChannel(ctx, o.channel, c.url, title, o.quiet);
  if (o.wait.count() <= 0) {
    if (ctx.json) {
      output::PrintRawJSON(ctx.io, raw);
      return;
    }
    if (!o.quiet) {
      err << "→ approval requested: " << c.url << "\n";
      err << "  end your turn and check status with: vandu confirm status " << c.id << "\n";
    }
    return;
  }

  // A caller of --wait takes exit code 0 for "approved", so the wait is kept in every output mode;
  // under -o json its end prints the last status record read (the creation answer when no poll
  // was answered) before the exit code.
  std::string lastRecord = raw;
  // Ends the wait by throwing, so control does not return to the loop. The JSON has to be printed
  // first, because nothing after the throw runs.
  auto finish = [&](int code) {
    if (ctx.json) output::PrintRawJSON(ctx.io, lastRecord);
    throw ExitStatus(code);
  };
  const std::string waitText = base::formatDuration(o.wait);
  // Taken from the steady clock, so setting the system time does not stretch or cut the wait.
  const auto deadline = ctx.clock.now() + std::chrono::duration_cast<base::Clock::Steady::duration>(o.wait);
  if (!o.quiet) {
    err << "→ approval requested: " << c.url << "\n";
    err << "  waiting up to " << waitText << " for resolution…\n";
  }
  // The deadline is tested before each sleep. With --wait 30s and a poll of 2s, and requests that
  // take no time, the status is read at 2, 4, up to 30 seconds, which is 15 reads, before the loop
  // gives up.
  for (;;) {
    if (ctx.clock.now() >= deadline) {
      if (!o.quiet) err << "⏳ still pending after " << waitText << " — link still valid: " << c.url << "\n";
      finish(5);
    }
    ctx.clock.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(o.poll));
    std::string status, reason;
    // A failed request or unparsable answer counts as no news: the loop tries again until the
    // deadline. The status is judged after this block because finish() throws, and a throw inside
    // could be caught here as one more failed poll.
    try {
      std::string record = ctx.client->GetConfirmation(c.id);
      auto tree = base::tryParseJSON(record);
      if (!tree || !tree->is_object()) continue;
      status = base::textAt(*tree, "status").value_or("");
      reason = base::textAt(*tree, "denial_reason").value_or("");
      // Stored only once the record has parsed as an object, so the JSON printed at the end is
      // never a broken answer. It is moved last, after the fields have been read.
      lastRecord = std::move(record);
    } catch (const std::exception&) {
      continue;
    }
    // Comes ahead of the final states, as everything below this line ends the wait.
    if (status == "pending") continue;
    if (status == "approved") {
      if (!o.quiet) err << "✓ approved\n";
      finish(0);
    }
    if (status == "denied") {
      if (!o.quiet) err << (reason.empty() ? std::string("✗ denied") : "✗ denied: " + reason) << "\n";
      finish(1);
    }
    if (status == "expired") {
      if (!o.quiet) err << "⏰ expired\n";
      finish(2);
    }
    // A status that is not recognised, including an empty one from a record without the field,
    // ends with the error code and so is never taken for approval.
    if (!o.quiet) err << "unknown status: " << status << "\n";
    finish(3);
  }
}

}  // namespace vandu::commands
