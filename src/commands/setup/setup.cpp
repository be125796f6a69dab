// `vandu setup`: a group with no action of its own (run bare, it prints its help).
#include "commands/setup/setup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/instances.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/root.hpp"

namespace vandu::commands {

// Assembles the `setup` command group and supplies two helpers to its subcommands: one settles
// which instance to act on, the other asks for a bot token. The group has no run action, so work
// happens only in the children added here. The chat child is built inline, since its action is a
// plain function that needs no flag storage.
cli::CommandPtr newSetupCmd() {
  auto cmd = cli::Command::make({.use = "setup",
                                 .short_ = "Set up integrations for your vandu",
                                 .long_ = "Set up integrations like Telegram for your vandu instance."});
  cmd->addCommand(newSetupTelegramCmd());
  cmd->addCommand(newSetupTelegramChannelCmd());
  cmd->addCommand(newSetupTranscriptionCmd());
  cmd->addCommand(cli::Command::make(
      {.use = "chat",
       .short_ = "Install VanduChat messaging infrastructure",
       .long_ = "Installs the VanduChat plugin and its chat-relay hook, patches the Caddyfile and configures the\n"
                "gateway's channel in openclaw.json. It restarts the services involved so that the service's web\n"
                "chat reaches this instance. It is safe to re-run: steps that are already complete are skipped.",
       .run = runSetupChat}));
  cmd->addCommand(newSetupVerifyChatCmd());
  cmd->addCommand(newSetupInstanceCmd());
  return cmd;
}

// Any argument count other than one falls through to the list, so commands cap their arguments
// before calling this.
std::string resolveSetupInstance(const RunContext& ctx, const cli::Args& args) {
  if (args.size() == 1) return resolveInstance(ctx, args[0]);
  std::vector<api::Instance> list;
  try {
    list = api::ListInstances(*ctx.client, "", 0, false);
  } catch (...) {
    wrapError("failed to list instances", std::current_exception());
  }
  if (list.empty()) throw Error("you don't have any instances yet");
  if (list.size() == 1) return list[0].ID;
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i.Name);
  // With instances named a and b the message ends in "a, b", and nothing is picked on the user's
  // behalf.
  throw Error(fmt::format("you have multiple instances — please specify one: {}", fmt::join(names, ", ")));
}

std::string promptForToken(const RunContext& ctx) {
  auto& out = ctx.io.out();
  out << "To connect Telegram, you need a bot token from @BotFather.\n"
      << "\n"
      << "Here's how to get one:\n"
      << "  1. Open Telegram and search for @BotFather (or visit https://t.me/BotFather)\n"
      << "  2. Send /newbot to create a new bot\n"
      << "  3. Choose a name and username for your bot\n"
      << "  4. Copy the bot token BotFather gives you\n"
      << "\n"
      << "The token looks like: " << kTelegramExampleToken << "\n"
      << "\n"
      << "Paste your bot token: ";
  // The prompt ends without a line break, so it is flushed before the read blocks.
  out.flush();
  std::string line;
  auto& in = ctx.io.in();
  char c;
  // Reading by character shows whether a line break really arrived: "123:abc" followed by end of
  // input is refused as EOF rather than taken as a token that may be cut short.
  while (in.get(c)) {
    line += c;
    if (c == '\n') return std::string(base::trimSpace(line));
  }
  if (in.bad()) throw Error("failed to read input: read error");
  throw Error("failed to read input: EOF");
}

}  // namespace vandu::commands
