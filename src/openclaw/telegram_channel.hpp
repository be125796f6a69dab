// The customer's own Telegram bot as an OpenClaw channel on the instance: the steps of connecting
// it (allow the plugin, add the channel through OpenClaw's command line, turn off raw tool
// progress, start the pairing watcher) and of disconnecting it (remove the channel, drop the
// token lines of ~/.openclaw/.env). Each step reports one chatSetupStep and never throws.
//
// The bot token never goes on a command line: OpenClaw gets it from a 0600 token file
// (~/.openclaw/credentials/telegram-bot-token, removed again by the disconnect) and the watcher
// from its environment.
#pragma once

#include <string>

#include "caddy/caddy.hpp"

namespace vandu::openclaw {

using caddy::chatSetupStep;

// The first of ~/.npm-global/bin/openclaw, /usr/local/bin/openclaw, /usr/bin/openclaw that
// exists, else `openclaw` on the search path, else "".
std::string findOpenclawBin(const std::string& home);

std::string telegramTokenFilePath(const std::string& home);
std::string pairingWatcherScriptPath(const std::string& home);

// plugins_allow: "telegram" appended to plugins.allow (a non-list counts as empty).
chatSetupStep ensureTelegramPluginAllowed(const std::string& configPath);
// channels_add: writes the token file, then `<openclaw> channels add --channel telegram
// --token-file <file>`.
chatSetupStep addTelegramChannel(const std::string& openclawBin, const std::string& home, const std::string& token);
// disable_tool_progress: channels.telegram.streaming.preview.toolProgress = false unless set.
chatSetupStep ensureTelegramToolProgressFalse(const std::string& configPath);
// pairing_watcher: writes the watcher script (0700) and starts it detached with the token in
// its environment.
chatSetupStep spawnPairingWatcher(const std::string& home, const std::string& token, const std::string& openclawBin);
// channels_remove: `<openclaw> channels remove --channel telegram`; the token file goes too.
chatSetupStep removeTelegramChannel(const std::string& openclawBin, const std::string& home);
// clear_env: drops every line that begins with "TELEGRAM_BOT_TOKEN=" from ~/.openclaw/.env.
chatSetupStep clearTelegramEnv(const std::string& home);

// The watcher script for `openclawBin`: approves the first pairing request within its window
// (600 s, polled every 2 s; VANDU_PAIRING_WINDOW_SECONDS and VANDU_PAIRING_POLL_SECONDS change
// them for tests) and tells the chat it is linked.
std::string pairingWatcherScript(const std::string& openclawBin);

// The name of the environment variable that carries the bot token to the watcher.
inline constexpr const char* kWatcherTokenEnv = "VANDU_PAIRING_BOT_TOKEN";

}  // namespace vandu::openclaw
