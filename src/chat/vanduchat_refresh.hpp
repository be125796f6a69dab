// The refresh of the installed web-chat plugin and chat-relay hook files by the update run: every
// file that differs from the copy this executable carries is rewritten, and the caller learns
// whether a file the gateway loads at run time changed (then the gateway must restart).
//
// The installation itself (`setup chat`) owns these files; this is only the keep-current half.
#pragma once

#include <functional>
#include <string>

namespace vandu::chat {

struct ChatRefreshOutput {
  std::function<void(const std::string&)> log{};      // update-log lines (without the prefix)
  std::function<void(const std::string&)> success{};  // "✓ …" lines (manual mode)
  std::function<void(const std::string&)> warn{};     // "! …" lines (manual mode)
};

// On an instance where ~/.openclaw/extensions/vanduchat/index.ts exists: rewrites the plugin
// files (and, when ~/.openclaw/hooks/chat-relay exists, the hook files) that differ from the
// embedded ones, logs "VanduChat files updated count=… files=[…] runtime_changed=[…]", renews
// the plugin's node_modules/openclaw link, and returns whether dist/index.js, client.ts or
// handler.ts was written. Never fails.
bool updateVanduchatFiles(const std::string& home, bool autoMode, const ChatRefreshOutput& out);

// OpenClaw's installed package folder: ~/.npm-global/lib/node_modules/openclaw, then
// /usr/local/lib/node_modules/openclaw, then the resolved folder of `openclaw` on PATH. Throws
// "no openclaw install found (checked ~/.npm-global, /usr/local, $PATH)".
std::string locateOpenclawInstall(const std::string& home);
// <pluginDir>/node_modules/openclaw → the located package, made or renewed when it differs.
void ensureOpenclawSymlink(const std::string& pluginDir, const std::string& home);

}  // namespace vandu::chat
