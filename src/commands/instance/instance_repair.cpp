// The repair, reconfiguration and update triggers of `instance`: magic-fix (and its old name
// fix), fix-telegram and update-openclaw, which follow the service's phase log until the job
// ends; configure, regenerate-caddy and sync-gateway-token, which send one request; and fix-log,
// which shows the log of the last self-repair. A triggered job ends the command with exit code 0
// whatever its outcome; the outcome is printed.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>

#include "api/instances.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "gate/approval.hpp"
#include "commands/context.hpp"
#include "commands/instance/instance.hpp"
#include "commands/instance/phase_follower.hpp"
#include "commands/root.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Builds the commands that start repair, update and configuration work on an instance, and one
// that reads back an earlier repair log. Each run function resolves its argument to an id first
// and uses that id for the API call. The magic-fix, Telegram and update commands pass the id to a
// follower, which sends the trigger and prints progress until an end line or the timeout. The
// configure, Caddy and token commands send one request under gate::withConfirmation and print
// either the raw reply for JSON or a success line. Flag values live in shared pointers held by
// both the command's closure and its setup code.
const char* const kMagicFixLong =
    "Diagnose and repair the most common reasons for chat, Telegram or the gateway to stop\n"
    "working, without harming user content.\n"
    "\n"
    "Steps run on the VM:\n"
    "  1. Check/update OpenClaw version\n"
    "  2. Run openclaw doctor --fix (strip unrecognized config keys)\n"
    "  3. Fix openclaw.json config (port, bind, trustedProxies, etc.)\n"
    "  4. Fix local Caddyfile\n"
    "  5. Clear stale Telegram offset files\n"
    "  6. Reset bloated agent session (>1MB)\n"
    "  7. Fix/reinstall gateway service file\n"
    "  8. Restart gateway and verify (systemctl + HTTP + chat route)\n"
    "  9. Clear Telegram webhook\n"
    "  10. Approve pending device pairings\n"
    "\n"
    "Then on the server:\n"
    "  - Sync gateway token from VM to DB\n"
    "  - Re-open Telegram auto-approve pairing\n"
    "\n"
    "Progress is streamed via instance logs (polled every 2s, 5 min timeout).";

// Declared ahead because the run closure in magicFixCmd calls it before its definition.
void runInstanceMagicFix(const RunContext& ctx, const std::string& nameOrID, bool withHint);

// Gives both names of the command the same argument check, group and run function. These three
// fields are overwritten whatever the caller put in the spec, so callers supply only names, texts
// and visibility.
cli::CommandPtr magicFixCmd(cli::CommandSpec spec, bool withHint) {
  spec.args = cli::ExactArgs(1);
  spec.groupID = "troubleshoot";
  // withHint is copied into the closure, which runs long after this function has returned.
  spec.run = [withHint](cli::Command&, const cli::Args& args) {
    runInstanceMagicFix(runContext(), args[0], withHint);
  };
  return cli::Command::make(std::move(spec));
}

void runInstanceMagicFix(const RunContext& ctx, const std::string& nameOrID, bool withHint) {
  // The hint goes to standard error, so standard output still holds nothing but the reply under -o
  // json. It is written and flushed before the lookup, and therefore appears even when the name
  // cannot be resolved.
  if (withHint) {
    auto& err = ctx.io.err();
    err << output::Gray.render("Hint: \"fix\" has been renamed to \"magic-fix\"", ctx.io.color()) << "\n\n";
    err.flush();
  }
  // The returned outcome is dropped on purpose of the exit code: a repair that failed or timed out
  // has been reported as text and does not raise an error here.
  runRemoteMagicFix(ctx, resolveInstance(ctx, nameOrID));
}

// Walks the reply backwards, so its last element is printed first, the same direction in which the
// follower prints new entries. Unlike the live output, each row carries its timestamp, as the run
// being shown may be long over.
void printLogEntries(const base::IO& io, std::ostream& out, const std::vector<api::InstanceLog>& logs) {
  out << output::Cyan.render("Magic Fix repair logs", io.color()) << "\n\n";
  for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
    // Only the exact type "error" gets the cross; every other type, known or not, gets the tick.
    std::string icon = it->LogType == "error" ? output::Red.render("✗", io.color()) : output::Green.render("✓", io.color());
    std::string message = output::OutsideText(io, it->Message);
    std::string stamp = output::OutsideText(io, it->CreatedAt);
    out << fmt::format("  {} {} {}\n", output::Gray.render(stamp, io.color()), icon, message);
  }
}

}  // namespace

cli::CommandPtr newInstanceMagicFixCmd() {
  return magicFixCmd({.use = "magic-fix <name-or-id>",
                      .short_ = "Magic fix — auto-diagnose and repair common issues (chat, Telegram, gateway)",
                      .long_ = kMagicFixLong,
                      .example = "  vandu instance magic-fix my-instance\n"
                                 "  vandu instance magic-fix my-instance -o json"},
                     false);
}

// Keeps the former name working: it is hidden from the command listing and passes true so that
// each use prints the hint about the new name.
cli::CommandPtr newInstanceSelfRepairCmd() {
  auto cmd = magicFixCmd({.use = "fix <name-or-id>",
                          .short_ = "Alias for magic-fix (auto-diagnose and repair common issues)",
                          .hidden = true},
                         true);
  return cmd;
}

// No withConfirmation appears here because runRemoteFollow wraps the trigger in it.
cli::CommandPtr newInstanceFixTelegramCmd() {
  return cli::Command::make({
      .use = "fix-telegram <name-or-id>",
      .short_ = "Diagnose and fix Telegram issues on an instance",
      .groupID = "troubleshoot",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        const RunContext ctx = runContext();
        std::string id = resolveInstance(ctx, args[0]);
        // The closure captures ctx and id by reference, which is valid because runRemoteFollow
        // calls the trigger before it returns and does not keep it.
        runRemoteFollow(ctx, id, kFixTelegramFollow, [&] { return api::FixTelegram(*ctx.client, id); });
      },
  });
}

// Same flow as the Telegram fix with another trigger and another PhaseFollow; that description
// also makes the follower judge all entries of a poll together instead of stopping at the first
// end line.
cli::CommandPtr newInstanceUpdateOpenClawCmd() {
  return cli::Command::make({
      .use = "update-openclaw <name-or-id>",
      .short_ = "Update OpenClaw on an instance",
      .long_ = "Update OpenClaw on the instance to the pinned release managed by the service, by\n"
               "enqueuing a background job of the service.\n"
               "\n"
               "The job installs the release archive from a URL configured on the service and\n"
               "pinned to one release tag (tar extraction), reinstalls the daemon service and\n"
               "restarts the gateway. Moving to another tag is a change on the service's side,\n"
               "not a choice made at download time.\n"
               "\n"
               "Progress is streamed through instance logs; the command polls until the update\n"
               "completes or fails (5-minute timeout).",
      .groupID = "troubleshoot",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        const RunContext ctx = runContext();
        std::string id = resolveInstance(ctx, args[0]);
        runRemoteFollow(ctx, id, kUpdateOpenClawFollow,
                        [&] { return api::UpdateOpenClaw(*ctx.client, id); });
      },
  });
}

// Sends the request and returns without following a log. The success line therefore says that the
// job was started; it tells nothing about how the job ends.
cli::CommandPtr newInstanceConfigureCmd() {
  auto telegram = std::make_shared<std::string>();
  auto cmd = cli::Command::make({
      .use = "configure <name-or-id>",
      .short_ = "Configure an instance (Vandu AI + optional Telegram)",
      .long_ = "Configure the instance's AI provider and an optional Telegram bot, asynchronously.\n"
               "\n"
               "The service enqueues a job that runs OpenClaw's onboarding, pins the gateway port,\n"
               "writes the credentials and starts the gateway. Every instance uses Vandu AI.\n"
               "--telegram also sets up a Telegram bot. Support operators are asked to approve in\n"
               "the browser.",
      .groupID = "troubleshoot",
      .args = cli::ExactArgs(1),
      .run = [telegram](cli::Command&, const cli::Args& args) {
        const RunContext ctx = runContext();
        std::string id = resolveInstance(ctx, args[0]);
        // When --telegram is not given the token is an empty string, and it is sent along as such.
        std::string reply = gate::withConfirmation(ctx.client, [&] {
          return api::ConfigureInstance(*ctx.client, id, {.TelegramBotToken = *telegram});
        }, ctx.clock);
        // JSON callers get the service's reply; the text form ignores its content and relies on
        // the call having returned without an exception.
        if (ctx.json) {
          output::PrintRawJSON(ctx.io, reply);
        } else {
          output::Success(ctx.io, fmt::format("Instance {} configuration started (Vandu AI)",
                                      output::OutsideText(ctx.io, output::ShortID(id))));
        }
      },
  });
  cmd->flags().stringVar(telegram.get(), "telegram", "", "", "Telegram bot token (optional)");
  return cmd;
}

// The flag's default of 0 stands for "not given", which lets a plain int serve as an optional
// value.
cli::CommandPtr newInstanceRegenerateCaddyCmd() {
  auto webPort = std::make_shared<int>(0);
  auto cmd = cli::Command::make({
      .use = "regenerate-caddy <name-or-id>",
      .short_ = "Regenerate host Caddy config for an instance",
      .groupID = "troubleshoot",
      .args = cli::ExactArgs(1),
      .run = [webPort](cli::Command&, const cli::Args& args) {
        const RunContext ctx = runContext();
        std::string id = resolveInstance(ctx, args[0]);
        std::map<std::string, nlohmann::json> params;
        // Only a positive port enters the request: --web-port 3080 sends web_port 3080, while 0 or
        // no flag leaves the map empty.
        if (*webPort > 0) params["web_port"] = *webPort;
        std::string reply = gate::withConfirmation(ctx.client, [&] {
          // SpinWhile sits inside the confirmation wrapper, so its progress text covers the
          // request alone and not whatever the wrapper does around it.
          return output::SpinWhile(ctx.io, "Regenerating Caddy config",
                                   [&] { return api::RegenerateCaddy(*ctx.client, id, params); });
        }, ctx.clock);
        if (ctx.json) {
          output::PrintRawJSON(ctx.io, reply);
        } else {
          output::Success(ctx.io, fmt::format("Caddy config regenerated for instance {}", output::OutsideText(ctx.io, output::ShortID(id))));
        }
      },
  });
  cmd->flags().intVar(webPort.get(), "web-port", "", 0, "Set web port before regenerating (3000 or 3080)");
  return cmd;
}

// Reports three results: token replaced, token already the same, or synced without further detail
// when the reply cannot be decoded.
cli::CommandPtr newInstanceSyncGatewayTokenCmd() {
  return cli::Command::make({
      .use = "sync-gateway-token <name-or-id>",
      .short_ = "Sync gateway auth token from VM to database",
      .long_ = "Read the gateway auth token from the VM's openclaw.json and update the service's\n"
               "database to match.\n"
               "\n"
               "This fixes web-chat \"missing scope\" errors caused by a token mismatch, for example\n"
               "after a manual reconfiguration or a configure run that failed part way.",
      .groupID = "troubleshoot",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        const RunContext ctx = runContext();
        std::string id = resolveInstance(ctx, args[0]);
        std::string reply = gate::withConfirmation(ctx.client, [&] {
          return output::SpinWhile(ctx.io, "Syncing gateway token from VM",
                                   [&] { return api::SyncGatewayToken(*ctx.client, id); });
        }, ctx.clock);
        // The raw reply is printed before any decoding, so JSON output does not depend on the
        // reply having the expected fields.
        if (ctx.json) {
          output::PrintRawJSON(ctx.io, reply);
          return;
        }
        std::string shortID = output::OutsideText(ctx.io, output::ShortID(id));
        api::GatewayTokenSync r;
        try {
          // By this point the request has succeeded. A reply that cannot be decoded is therefore
          // still reported as a success, only without saying whether the token had changed.
          r = api::decodeGatewayTokenSync(reply);
        } catch (const std::exception&) {
          output::Success(ctx.io, fmt::format("Gateway token synced for instance {}", shortID));
          return;
        }
        if (r.Changed) {
          output::Success(ctx.io, fmt::format("Gateway token synced for instance {} (token was out of date)", shortID));
        } else {
          output::Success(ctx.io, fmt::format("Gateway token already in sync for instance {}", shortID));
        }
      },
  });
}

cli::CommandPtr newInstanceFixLogCmd() {
  return cli::Command::make({
      .use = "fix-log <name-or-id>",
      .short_ = "Show logs from the last Magic Fix repair run",
      .groupID = "debug",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) {
        const RunContext ctx = runContext();
        std::string id = resolveInstance(ctx, args[0]);
        // The phase name has to equal the one in kMagicFixFollow, since that is the log a
        // magic-fix run is followed by.
        std::vector<api::InstanceLog> logs = api::GetInstanceLogsByPhase(*ctx.client, id, "self_repair");
        // JSON keeps the entries in the order of the reply, whereas the text form below prints
        // them reversed; an empty result also stays JSON instead of turning into the notice.
        if (ctx.json) {
          output::PrintRawJSON(ctx.io, base::toJSONText(logs));
          return;
        }
        if (logs.empty()) {
          output::Warn(ctx.io, "No repair logs found");
          return;
        }
        printLogEntries(ctx.io, ctx.io.out(), logs);
      },
  });
}

}  // namespace vandu::commands
