// Which web-chat session a command the agent runs belongs to: the explicit --session value, else
// $VANDU_SESSION_KEY, else the project whose workspace folder (~/.openclaw/workspace-p_<slug>/)
// holds the working folder. The file, image and voice senders use it so that what the agent sends
// lands in the chat of the project it works in.
#pragma once

#include <string>
#include <string_view>

namespace vandu::chat {

// The trimmed explicit value when not blank, else the trimmed $VANDU_SESSION_KEY when not blank,
// else sessionFromWorkspaceCwd() (possibly empty: the caller then uses its own default).
std::string resolveVanduChatSession(std::string_view explicitKey);

// "p_<slug>" of the nearest folder named "workspace-p_<slug>" (slug of lowercase letters and
// digits) at or above the working folder; empty when the walk meets a folder named exactly
// "workspace" first, reaches the root, or the working folder cannot be read.
std::string sessionFromWorkspaceCwd();

// The same walk from a given absolute folder.
std::string sessionFromWorkspaceDir(const std::string& dir);

}  // namespace vandu::chat
